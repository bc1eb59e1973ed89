#include "sim/motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvo::sim {

namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
// Relative slack for comparisons of distances and speeds computed along different float paths.
constexpr double kSlack = 1e-9;

double signOf(double x) {
    return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}

}  // namespace

void MotionAxis::rotate(double speed) {
    m_positioning = false;
    m_targetSpeed = speed;
    m_searching = false;
}

void MotionAxis::moveTo(double target) {
    m_positioning = true;
    m_target = target;
    m_searching = false;
}

void MotionAxis::stop() {
    haltAt(m_position);
    m_searching = false;
}

void MotionAxis::startReferenceSearch(bool leftFirst, double speed) {
    m_positioning = false;
    m_targetSpeed = (leftFirst ? -1.0 : 1.0) * std::abs(speed);
    m_searching = true;
    m_searchReversed = false;
    m_homed = false;
}

void MotionAxis::stopReferenceSearch() {
    if (m_searching) stop();
}

bool MotionAxis::takeHomed() {
    const bool homed = m_homed;
    m_homed = false;
    return homed;
}

void MotionAxis::haltAt(double position) {
    m_position = position;
    m_speed = 0;
    m_acceleration = 0;
    m_positioning = false;
    m_targetSpeed = 0;
}

MotionAxis::Segment MotionAxis::nextSegment(const MotionLimits& limits) const {
    if (m_positioning) return positioningSegment(limits);
    const double a = limits.maxAcceleration;
    if (m_speed == m_targetSpeed) return {0, kForever, Segment::End::None};
    // Pass through standstill as its own segment so that every segment moves one way only.
    if (m_speed != 0 && signOf(m_speed) != signOf(m_targetSpeed))
        return {-signOf(m_speed) * a, std::abs(m_speed) / a, Segment::End::SpeedToZero};
    return {signOf(m_targetSpeed - m_speed) * a, std::abs(m_targetSpeed - m_speed) / a,
            Segment::End::SpeedToTarget};
}

MotionAxis::Segment MotionAxis::positioningSegment(const MotionLimits& limits) const {
    const double a = limits.maxAcceleration;
    const double cruise = limits.maxSpeed;
    const double offset = m_target - m_position;
    if (m_speed != 0 && (offset == 0 || signOf(m_speed) != signOf(offset)))
        return {-signOf(m_speed) * a, std::abs(m_speed) / a, Segment::End::SpeedToZero};

    const double dir = signOf(offset);
    const double v = std::abs(m_speed);
    const double distance = std::abs(offset);
    const double brakeDistance = v * v / (2 * a);
    if (v > 0 && brakeDistance >= distance - kSlack * std::max(distance, 1.0)) {
        const double needed = v * v / (2 * distance);
        if (needed <= a * (1 + 1e-6)) return {-dir * needed, v / needed, Segment::End::AtTarget};
        // Too fast to stop in time (the target moved closer): stop and come back.
        return {-dir * a, v / a, Segment::End::SpeedToZero};
    }
    if (v > cruise * (1 + kSlack)) return {-dir * a, (v - cruise) / a, Segment::End::SpeedToCruise};
    if (v < cruise * (1 - kSlack)) {
        // Speed at which accelerating must turn into braking to stop on the target.
        const double peak = std::sqrt(a * distance + v * v / 2);
        if (peak <= cruise) return {dir * a, (peak - v) / a, Segment::End::None};
        return {dir * a, (cruise - v) / a, Segment::End::SpeedToCruise};
    }
    return {0, std::max(0.0, (distance - brakeDistance) / v), Segment::End::None};
}

void MotionAxis::advance(double dt, const MotionLimits& limits, const SwitchLayout& switches) {
    // Each pass ends at a change of the profile or at a switch; a bound keeps float corner cases from
    // looping.
    for (int pass = 0; dt > 0 && pass < 64; ++pass) {
        if (m_positioning && m_speed == 0 && std::abs(m_target - m_position) <= kSlack) {
            m_position = m_target;
            m_acceleration = 0;
            return;
        }
        const Segment segment = nextSegment(limits);
        const double duration = std::max(0.0, segment.duration);
        const double t = std::min(dt, duration);
        const double from = m_position;
        const double startSpeed = m_speed;
        double to = from + m_speed * t + 0.5 * segment.acceleration * t * t;
        double speed = m_speed + segment.acceleration * t;
        if (t >= duration) {
            switch (segment.end) {
                case Segment::End::None:
                    break;
                case Segment::End::SpeedToZero:
                    speed = 0;
                    break;
                case Segment::End::SpeedToTarget:
                    speed = m_targetSpeed;
                    break;
                case Segment::End::AtTarget:
                    to = m_target;
                    speed = 0;
                    break;
                case Segment::End::SpeedToCruise:
                    speed = signOf(speed) * limits.maxSpeed;
                    break;
            }
        }
        m_acceleration = segment.acceleration;
        m_position = to;
        m_speed = speed;
        dt -= t;
        // A switch cuts the segment short; the time after the hit is still to be run.
        if (const auto hitAfter = checkSwitches(from, to, startSpeed, segment.acceleration, switches))
            dt += t - std::min(t, *hitAfter);
    }
}

std::optional<double> MotionAxis::checkSwitches(double from, double to, double startSpeed,
                                                double acceleration, const SwitchLayout& switches) {
    if (to == from) return std::nullopt;
    const bool up = to > from;
    // The first switch on the way wins: collect the candidates as distances from the start.
    double homeAt = kForever;
    if (m_searching && switches.home) {
        const double home = *switches.home;
        if (std::min(from, to) <= home && home <= std::max(from, to)) homeAt = std::abs(home - from);
    }
    double limitAt = kForever;
    double limitPosition = 0;
    if (up && switches.right && !switches.rightStopDisabled && to >= *switches.right) {
        limitPosition = std::max(from, *switches.right);
        limitAt = limitPosition - from;
    }
    if (!up && switches.left && !switches.leftStopDisabled && to <= *switches.left) {
        limitPosition = std::min(from, *switches.left);
        limitAt = from - limitPosition;
    }
    if (homeAt == kForever && limitAt == kForever) return std::nullopt;

    // Time into the segment at which the motor got there: the first root of
    // from + startSpeed * t + acceleration * t^2 / 2 = from + distance, in a form stable for small terms.
    const double distance = (up ? 1.0 : -1.0) * std::min(homeAt, limitAt);
    const double root = std::sqrt(std::max(0.0, startSpeed * startSpeed + 2 * acceleration * distance));
    const double denominator = startSpeed + (up ? root : -root);
    const double hitAfter = denominator == 0 ? 0.0 : 2 * distance / denominator;

    if (homeAt <= limitAt) {
        const double home = *switches.home;
        haltAt(home);
        m_positioning = true;
        m_target = home;
        m_searching = false;
        m_homed = true;
        return hitAfter;
    }
    const double searchSpeed = m_targetSpeed;
    haltAt(limitPosition);
    if (m_searching && !m_searchReversed) {
        m_targetSpeed = -searchSpeed;
        m_searchReversed = true;
    } else {
        m_searching = false;
    }
    return hitAfter;
}

}  // namespace orvo::sim
