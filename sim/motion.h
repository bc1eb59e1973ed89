// Kinematics of one simulated axis: ramped rotation and positioning, limit and home switches,
// reference search. Positions are in steps of the motor's own (physical) scale, speeds in steps
// per second, accelerations in steps per second squared; the module maps them to its parameters.
#pragma once

#include <optional>

namespace orvo::sim {

struct SwitchLayout {
    std::optional<double> home;
    std::optional<double> right;  // active at and above this position
    std::optional<double> left;   // active at and below this position
    bool rightStopDisabled = false;
    bool leftStopDisabled = false;
};

struct MotionLimits {
    double maxSpeed = 1;         // cruise speed of a positioning move
    double maxAcceleration = 1;  // every change of speed
};

class MotionAxis {
  public:
    // Ramps to the given signed speed and keeps turning.
    void rotate(double speed);
    // Ramps towards the target under the limits and stands there.
    void moveTo(double target);
    // Stands still at once, wherever the motor is.
    void stop();
    // Turns towards the home switch at the given speed, reversing once at a limit switch.
    void startReferenceSearch(bool leftFirst, double speed);
    void stopReferenceSearch();

    // Advances the state by dt seconds. Every segment has a constant acceleration and ends where the
    // profile changes or a switch is hit, so the result does not depend on how time is cut into calls.
    void advance(double dt, const MotionLimits& limits, const SwitchLayout& switches);

    double position() const { return m_position; }
    double speed() const { return m_speed; }
    double acceleration() const { return m_acceleration; }
    bool positioning() const { return m_positioning; }
    double target() const { return m_target; }
    double targetSpeed() const { return m_positioning ? 0.0 : m_targetSpeed; }
    bool positionReached() const { return m_positioning && m_speed == 0.0 && m_position == m_target; }
    bool searching() const { return m_searching; }
    // True once after a reference search stopped on the home switch.
    bool takeHomed();

  private:
    struct Segment {
        double acceleration = 0;
        double duration = 0;  // seconds; may be infinite
        enum class End { None, SpeedToZero, SpeedToTarget, AtTarget, SpeedToCruise } end = End::None;
    };

    Segment nextSegment(const MotionLimits& limits) const;
    Segment positioningSegment(const MotionLimits& limits) const;
    // Stops at the first switch between from and to; returns how far into the segment it was hit.
    std::optional<double> checkSwitches(double from, double to, double startSpeed, double acceleration,
                                        const SwitchLayout& switches);
    void haltAt(double position);

    double m_position = 0;
    double m_speed = 0;
    double m_acceleration = 0;  // of the segment last run, for current and load
    bool m_positioning = true;
    double m_target = 0;
    double m_targetSpeed = 0;
    bool m_searching = false;
    bool m_searchReversed = false;
    bool m_homed = false;
};

}  // namespace orvo::sim
