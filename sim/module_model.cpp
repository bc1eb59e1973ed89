/*
 * Simulates one drive module: it turns a command frame into a reply and keeps the parameters,
 * coordinates, outputs and motion behind it. handle first brings the motion up to the given time,
 * then carryOut changes or reads state and its outcome is packed into the reply. The motion works
 * in physical steps that a new zero point does not disturb; m_origin and m_encoderOrigin are added
 * to give the two positions the host sees. Live readings come from the motion, while the remaining
 * axis parameters are stored numbers in m_axis.
 */
#include "sim/module_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvo::sim {

namespace {

// Axis parameters with a meaning of their own; every other number is a plain stored value.
enum AxisParam : std::uint8_t {
    kTargetPosition = 0,
    kActualPosition = 1,
    kTargetSpeed = 2,
    kActualSpeed = 3,
    kMaxPositionSpeed = 4,
    kMaxAcceleration = 5,
    kMaxCurrent = 6,
    kPositionReached = 8,
    kHomeSwitch = 9,
    kRightLimitSwitch = 10,
    kLeftLimitSwitch = 11,
    kRightStopDisabled = 12,
    kLeftStopDisabled = 13,
    kMicroStep = 140,
    kActualCurrent = 180,
    kSearchMode = 193,
    kSearchSpeed = 194,
    kSwitchSpeed = 195,
    kFreeWheeling = 204,
    kActualLoad = 206,
    kAlarmCode = 207,
    kEncoderPosition = 209,
    kStatusSnapshot = 250,
    kResetError = 252,
};

// carryOut dispatches on these numbers, except kVersion, which handle answers earlier because its
// reply has another layout.
enum Command : std::uint8_t {
    kRotateRight = 1,
    kRotateLeft = 2,
    kStop = 3,
    kMove = 4,
    kSetAxis = 5,
    kGetAxis = 6,
    kStoreAxis = 7,
    kRestoreAxis = 8,
    kSetGlobal = 9,
    kGetGlobal = 10,
    kStoreGlobal = 11,
    kRestoreGlobal = 12,
    kReferenceSearch = 13,
    kSetOutput = 14,
    kGetIo = 15,
    kSetCoordinate = 30,
    kGetCoordinate = 31,
    kCaptureCoordinate = 32,
    kServo = 65,
    kVersion = 136,
};

// For the set-output and get-IO commands the motor byte holds the bank and the type byte the
// channel within it.
enum IoBank : std::uint8_t { kDigitalInputs = 0, kAnalogInputs = 1, kDigitalOutputs = 2 };

// Values out of 32 bits wrap like a hardware position counter.
std::int32_t wrapToInt32(double value) {
    // llround has no defined result beyond 64 bits, hence the clamp to just inside that range. The
    // unsigned cast then keeps the low 32 bits: 2147483648 comes out as -2147483648.
    const double bounded = std::clamp(value, -9.0e18, 9.0e18);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::llround(bounded)));
}

}  // namespace

ModuleModel::ModuleModel(std::uint8_t id) : m_id(id) {
    m_axis[kMaxPositionSpeed] = 5000;
    m_axis[kMaxAcceleration] = 10000;
    m_axis[kMaxCurrent] = 128;
    m_axis[kMicroStep] = 4;
    m_axis[kSearchMode] = 1;
    m_axis[kSearchSpeed] = 2000;
    m_axis[kSwitchSpeed] = 500;
    // Copying the defaults into the stored set lets a restore that comes before any store bring
    // back these values.
    m_axisStored = m_axis;
    m_globalStored = m_global;
}

// The first call just records the time, as there is no earlier moment to measure from. A time that
// is equal or earlier changes nothing, so the motion does not run backwards or count an interval
// twice.
void ModuleModel::advanceTo(std::int64_t nowUs) {
    if (m_lastUs && nowUs > *m_lastUs) {
        m_motion.advance(static_cast<double>(nowUs - *m_lastUs) / 1e6, limits(), switchLayout());
        // The home switch is the origin that a reference search establishes.
        if (m_motion.takeHomed()) m_origin = -m_motion.position();
    }
    if (!m_lastUs || nowUs > *m_lastUs) m_lastUs = nowUs;
}

MotionLimits ModuleModel::limits() const {
    return MotionLimits{static_cast<double>(m_axis[kMaxPositionSpeed]),
                        static_cast<double>(m_axis[kMaxAcceleration])};
}

SwitchLayout ModuleModel::switchLayout() const {
    SwitchLayout layout = m_switches;
    // The axis parameters decide these two flags on every call, whatever m_switches holds for
    // them.
    layout.rightStopDisabled = m_axis[kRightStopDisabled] != 0;
    layout.leftStopDisabled = m_axis[kLeftStopDisabled] != 0;
    return layout;
}

// The position is given in host coordinates but kept in physical ones, so a later change of origin
// does not move the switch. With origin 1200, a switch at 200 is stored as -1000. No position
// removes the switch.
void ModuleModel::placeSwitch(SwitchKind kind, std::optional<std::int32_t> position, std::int64_t nowUs) {
    // Must come before the conversion below: catching up may finish a reference search and change
    // m_origin.
    advanceTo(nowUs);
    std::optional<double> physical;
    if (position) physical = static_cast<double>(*position) - m_origin;
    switch (kind) {
        case SwitchKind::Home:
            m_switches.home = physical;
            break;
        case SwitchKind::Right:
            m_switches.right = physical;
            break;
        case SwitchKind::Left:
            m_switches.left = physical;
            break;
    }
}

ModuleReply ModuleModel::handle(const CommandFrame& request, std::int64_t nowUs) {
    // Time up to now passes under the old parameters and targets; the command affects what
    // follows.
    advanceTo(nowUs);
    ModuleReply reply;
    // The version reply is the lead byte and eight characters, with no id, status or checksum, so
    // it bypasses encodeReply. Longer text is cut at eight and shorter text is filled with zeros:
    // six characters leave bytes 7 and 8 zero.
    if (request.command == kVersion) {
        reply.bytes[0] = kReplyLeadByte;
        for (std::size_t i = 0; i < 8; ++i)
            reply.bytes[1 + i] = i < m_version.size() ? static_cast<std::uint8_t>(m_version[i]) : 0;
        reply.versionText = true;
        return reply;
    }
    const Outcome outcome = carryOut(request);
    // A command that switches the type field already answers in the new mode.
    const std::uint8_t thirdByte = typeFieldOn() ? request.type : outcome.status;
    reply.bytes = encodeReply(ReplyFrame{m_id, thirdByte, request.command, outcome.value});
    return reply;
}

ModuleModel::Outcome ModuleModel::carryOut(const CommandFrame& request) {
    const std::uint8_t type = request.type;
    switch (request.command) {
        case kRotateRight:
        case kRotateLeft: {
            const double sign = request.command == kRotateRight ? 1.0 : -1.0;
            // The product is a double, so even -2147483648 can change sign without overflow.
            m_motion.rotate(sign * request.value);
            return {kStatusOk, request.value};
        }
        case kStop:
            m_motion.stop();
            return {};
        case kMove:
            return move(request);
        case kSetAxis:
            return setAxis(type, request.value);
        case kGetAxis:
            return getAxis(type);
        case kStoreAxis:
            return storeAxis(type);
        case kRestoreAxis:
            return restoreAxis(type);
        case kSetGlobal:
            return setGlobal(type, request.value);
        case kGetGlobal:
            return getGlobal(type);
        case kStoreGlobal:
            // The module id is kept in m_id, not in the global table, so storing or restoring it
            // is refused here just as setGlobal refuses writing it.
            if (type == kIdParam) return {kStatusWrongType, 0};
            m_globalStored[type] = m_global[type];
            return {kStatusOk, m_global[type]};
        case kRestoreGlobal:
            if (type == kIdParam) return {kStatusWrongType, 0};
            return setGlobal(type, m_globalStored[type]);
        case kReferenceSearch:
            return referenceSearch(type);
        case kSetOutput:
            if (request.motor != kDigitalOutputs) return {kStatusWrongValue, 0};
            m_digitalOutputs[type] = request.value;
            return {kStatusOk, request.value};
        case kGetIo:
            switch (request.motor) {
                case kDigitalInputs:
                    return {kStatusOk, m_digitalInputs[type]};
                case kAnalogInputs:
                    return {kStatusOk, m_analogInputs[type]};
                case kDigitalOutputs:
                    return {kStatusOk, m_digitalOutputs[type]};
                default:
                    return {kStatusWrongValue, 0};
            }
        case kSetCoordinate:
            m_coordinates[type] = request.value;
            return {kStatusOk, request.value};
        case kGetCoordinate:
            return {kStatusOk, m_coordinates[type]};
        case kCaptureCoordinate:
            // Slots hold host coordinates, not physical ones. If the origin changes later, the
            // same slot names a different physical place.
            m_coordinates[type] = actualPosition();
            return {kStatusOk, m_coordinates[type]};
        case kServo:
            if (type == 0) {
                m_servo = request.value;
                return {kStatusOk, m_servo};
            }
            if (type == 1) return {kStatusOk, m_servo};
            return {kStatusWrongType, 0};
        default:
            return {kStatusUnknownCommand, 0};
    }
}

// Works out the target in host coordinates, then converts it for the motion. The reply gives the
// absolute target even for a relative move.
ModuleModel::Outcome ModuleModel::move(const CommandFrame& request) {
    double target = 0;
    switch (request.type) {
        case 0:
            target = request.value;
            break;
        case 1:
            // Relative moves count from where the motor is now, not from its previous target: at
            // 100 on the way to 500, a value of 50 gives 150. Adding in double avoids 32-bit
            // overflow.
            target = static_cast<double>(actualPosition()) + request.value;
            break;
        case 2:
            // The value names the coordinate slot.
            if (request.value < 0 || request.value > 255) return {kStatusWrongValue, 0};
            target = m_coordinates[static_cast<std::size_t>(request.value)];
            break;
        default:
            return {kStatusWrongType, 0};
    }
    // With origin 1200, host target 500 is physical -700.
    m_motion.moveTo(target - m_origin);
    return {kStatusOk, wrapToInt32(target)};
}

ModuleModel::Outcome ModuleModel::referenceSearch(std::uint8_t action) {
    switch (action) {
        case 0: {
            // Odd modes go left first, even ones do not; setAxis admits modes 1 to 8.
            const bool leftFirst = m_axis[kSearchMode] % 2 == 1;
            // A search speed of 0 falls back to the positioning speed, which setAxis keeps at 1 or
            // more.
            const std::int32_t speed =
                m_axis[kSearchSpeed] != 0 ? m_axis[kSearchSpeed] : m_axis[kMaxPositionSpeed];
            m_motion.startReferenceSearch(leftFirst, speed);
            return {};
        }
        case 1:
            m_motion.stopReferenceSearch();
            return {};
        case 2:
            return {kStatusOk, m_motion.searching() ? 1 : 0};
        default:
            return {kStatusWrongType, 0};
    }
}

std::int32_t ModuleModel::actualPosition() const {
    return wrapToInt32(m_motion.position() + m_origin);
}

// Shares the motion with actualPosition and differs just by its origin, so the two drift apart
// only when one origin is changed without the other.
std::int32_t ModuleModel::encoderPosition() const {
    return wrapToInt32(m_motion.position() + m_encoderOrigin);
}

std::int32_t ModuleModel::actualSpeed() const {
    const double speed = m_motion.speed();
    const std::int32_t rounded = wrapToInt32(speed);
    // Zero must mean standstill, so a crawl below half a step per second still reads as moving.
    if (rounded == 0 && speed != 0) return speed > 0 ? 1 : -1;
    return rounded;
}

// A quarter of the maximum at standstill, all of it while speeding up or slowing down, half at
// constant speed: 32, 128 and 64 for the default 128. Standstill is tested first, so it wins over
// any acceleration. A negative maximum counts as 0.
std::int32_t ModuleModel::actualCurrent() const {
    if (m_servo == 0) return 0;
    const std::int32_t maxCurrent = std::max(0, m_axis[kMaxCurrent]);
    if (m_motion.speed() == 0) return maxCurrent / 4;
    if (m_motion.acceleration() != 0) return maxCurrent;
    return maxCurrent / 2;
}

// Speed contributes up to 300 in proportion to the positioning speed, and acceleration adds 200.
// At 2500 of 5000 that is 150, or 350 while accelerating; the result tops out at 500.
std::int32_t ModuleModel::actualLoad() const {
    const double speed = std::abs(m_motion.speed());
    if (speed == 0) return 0;
    // The floor of 1 keeps the division below away from zero.
    const double cruise = std::max(1.0, static_cast<double>(m_axis[kMaxPositionSpeed]));
    const double share = std::min(1.0, speed / cruise);
    return static_cast<std::int32_t>(std::lround(300 * share)) + (m_motion.acceleration() != 0 ? 200 : 0);
}

// Compares physical positions. The home switch is a point, active less than half a step either
// side, while a limit switch stays active all the way beyond its position. The stop-disabled
// parameters play no part: a switch whose stop is off still reads active.
bool ModuleModel::switchActive(SwitchKind kind) const {
    const double position = m_motion.position();
    switch (kind) {
        case SwitchKind::Home:
            return m_switches.home && std::abs(position - *m_switches.home) < 0.5;
        case SwitchKind::Right:
            return m_switches.right && position >= *m_switches.right;
        case SwitchKind::Left:
            return m_switches.left && position <= *m_switches.left;
    }
    return false;
}

// Bits add up: moving (1) in a search (32) with the left switch active (16) reads 49, if neither
// position reached nor another switch is set.
std::int32_t ModuleModel::statusBits() const {
    std::int32_t bits = 0;
    if (m_motion.speed() != 0) bits |= 1 << 0;
    if (m_motion.positionReached()) bits |= 1 << 1;
    if (switchActive(SwitchKind::Home)) bits |= 1 << 2;
    if (switchActive(SwitchKind::Right)) bits |= 1 << 3;
    if (switchActive(SwitchKind::Left)) bits |= 1 << 4;
    if (m_motion.searching()) bits |= 1 << 5;
    return bits;
}

// An empty result means the parameter is a plain number in m_axis. axisReadOnly relies on this
// list too, so a case added here also makes that parameter read-only unless it is exempted there.
std::optional<std::int32_t> ModuleModel::liveAxisValue(std::uint8_t param) const {
    switch (param) {
        case kTargetPosition:
            return wrapToInt32(m_motion.target() + m_origin);
        case kActualPosition:
            return actualPosition();
        case kTargetSpeed:
            return wrapToInt32(m_motion.targetSpeed());
        case kActualSpeed:
            return actualSpeed();
        case kPositionReached:
            return m_motion.positionReached() ? 1 : 0;
        case kHomeSwitch:
            return switchActive(SwitchKind::Home) ? 1 : 0;
        case kRightLimitSwitch:
            return switchActive(SwitchKind::Right) ? 1 : 0;
        case kLeftLimitSwitch:
            return switchActive(SwitchKind::Left) ? 1 : 0;
        case kActualCurrent:
            return actualCurrent();
        case kActualLoad:
            return actualLoad();
        case kAlarmCode:
            return m_alarm;
        case kEncoderPosition:
            return encoderPosition();
        case kStatusSnapshot:
            return statusBits();
        default:
            return std::nullopt;
    }
}

// The two positions are live yet writable, because writing them moves an origin instead of the
// motor.
bool ModuleModel::axisReadOnly(std::uint8_t param) const {
    return param != kActualPosition && param != kEncoderPosition && liveAxisValue(param).has_value();
}

ModuleModel::Outcome ModuleModel::getAxis(std::uint8_t param) const {
    if (param == kResetError) return {kStatusWrongType, 0};
    // Live values go first, since the m_axis entries of these parameters are not kept up to date.
    if (const auto live = liveAxisValue(param)) return {kStatusOk, *live};
    return {kStatusOk, m_axis[param]};
}

// Cases that return early act on the motion's origins or the alarm and leave m_axis untouched;
// those that break fall through to the store at the end. A value out of range is refused and the
// reply carries the one still in force.
ModuleModel::Outcome ModuleModel::setAxis(std::uint8_t param, std::int32_t value) {
    auto inRange = [value](std::int32_t low, std::int32_t high) { return value >= low && value <= high; };
    switch (param) {
        case kActualPosition:
            // The motor stays put and only its coordinate changes: at physical 300, writing 1000
            // makes the origin 700. The reported target shifts by the same amount.
            m_origin = static_cast<double>(value) - m_motion.position();
            return {kStatusOk, value};
        case kEncoderPosition:
            m_encoderOrigin = static_cast<double>(value) - m_motion.position();
            return {kStatusOk, value};
        // A write here answers like a read and ignores the value. Without this case the default
        // branch would refuse it as read-only.
        case kStatusSnapshot:
            return {kStatusOk, statusBits()};
        // Values other than 1 and 4 are acknowledged without effect.
        case kResetError:
            if (value == 1) m_alarm = 0;
            // Resetting the position error brings the encoder back onto the actual position.
            if (value == 4) m_encoderOrigin = m_origin;
            return {kStatusOk, value};
        case kMaxPositionSpeed:
        case kMaxAcceleration:
            if (value < 1) return {kStatusWrongValue, m_axis[param]};
            break;
        case kMicroStep:
            if (!inRange(0, 8)) return {kStatusWrongValue, m_axis[param]};
            break;
        case kSearchMode:
            if (!inRange(1, 8)) return {kStatusWrongValue, m_axis[param]};
            break;
        case kFreeWheeling:
            if (!inRange(0, 65535)) return {kStatusWrongValue, m_axis[param]};
            break;
        default:
            if (axisReadOnly(param)) return {kStatusWrongType, 0};
            break;
    }
    m_axis[param] = value;
    return {kStatusOk, value};
}

ModuleModel::Outcome ModuleModel::storeAxis(std::uint8_t param) {
    if (axisReadOnly(param) || param == kResetError) return {kStatusWrongType, 0};
    // Reading through getAxis matters for the two positions, whose current value is not in m_axis.
    m_axisStored[param] = getAxis(param).value;
    return {kStatusOk, m_axisStored[param]};
}

ModuleModel::Outcome ModuleModel::restoreAxis(std::uint8_t param) {
    if (axisReadOnly(param) || param == kResetError) return {kStatusWrongType, 0};
    // Going through setAxis applies the same range checks and side effects as a write. Restoring a
    // stored actual position of 400 at physical 900 therefore sets the origin to -500 and does not
    // move the motor.
    return setAxis(param, m_axisStored[param]);
}

ModuleModel::Outcome ModuleModel::getGlobal(std::uint8_t param) const {
    // The id is answered from m_id, since setGlobal does not let it into the table.
    if (param == kIdParam) return {kStatusOk, m_id};
    return {kStatusOk, m_global[param]};
}

ModuleModel::Outcome ModuleModel::setGlobal(std::uint8_t param, std::int32_t value) {
    if (param == kIdParam) return {kStatusWrongType, 0};
    m_global[param] = value;
    return {kStatusOk, value};
}

}  // namespace orvo::sim
