/*
 * The modules' parameters and status values, one row each: the names, units, meanings, ranges and
 * access that orvoctl, the Python binding and orvod's dashboard show and accept, and the series of
 * queries behind the whole-status record. A parameter travels as its number in the frame's type
 * byte; the names are a convenience of the tools, not part of the protocol.
 *
 * ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning)
 *   bank     AXIS (GetAxisParameter and its kin, commands 5 to 8) or GLOBAL (commands 9 to 12, bank 0)
 *   access   SETTING    a setting: saved to and loaded from parameter files
 *            STATE      writable, but a state of the module rather than a setting (the actual
 *                       position): recorded in a file, never loaded from one; a write asks first
 *            READ_ONLY  computed or fixed by the module, or renumbering it (the module id): never
 *                       written by the tools
 *   minimum, maximum  the values the library's checked setter accepts (the whole 32-bit range
 *                     where it checks nothing); the tools refuse others before anything is sent
 *   unit     "steps", "steps/s", "steps/s^2", "mA", or "" where the module gives none
 *
 * ORVO_STATUS_VALUE(name, member, unit, meaning)
 *   a field of the whole-status record tagMotorStatus, in record order; nDigitalOutput2Again, output
 *   2 read a second time, is the same quantity and has no name
 * ORVO_STATUS_QUERY(member, command, type, bank)
 *   the whole-status series in its order on the wire: each query fills one field of the record
 *   (the speed query also gives nMoving; digital output 2 is read twice)
 *
 * The older three-column forms are still expanded for code that defines them:
 *   ORVO_AXIS_PARAMETER(name, number, meaning), ORVO_GLOBAL_PARAMETER(name, number, meaning),
 *   ORVO_STATUS_FIELD(name, member, meaning)
 *
 * Define the macros you need before including this file; it undefines none of yours and defines a
 * missing one as empty. No include guard: it is meant to be expanded more than once.
 */

#ifndef ORVO_AXIS_PARAMETER
#define ORVO_AXIS_PARAMETER(name, number, meaning)
#define ORVO_AXIS_PARAMETER_DEFAULTED
#endif
#ifndef ORVO_GLOBAL_PARAMETER
#define ORVO_GLOBAL_PARAMETER(name, number, meaning)
#define ORVO_GLOBAL_PARAMETER_DEFAULTED
#endif
#ifndef ORVO_STATUS_FIELD
#define ORVO_STATUS_FIELD(name, member, meaning)
#define ORVO_STATUS_FIELD_DEFAULTED
#endif
#ifndef ORVO_PARAMETER
#define ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning) \
    ORVO_##bank##_PARAMETER(name, number, meaning)
#define ORVO_PARAMETER_DEFAULTED
#endif
#ifndef ORVO_STATUS_VALUE
#define ORVO_STATUS_VALUE(name, member, unit, meaning) ORVO_STATUS_FIELD(name, member, meaning)
#define ORVO_STATUS_VALUE_DEFAULTED
#endif
#ifndef ORVO_STATUS_QUERY
#define ORVO_STATUS_QUERY(member, command, type, bank)
#define ORVO_STATUS_QUERY_DEFAULTED
#endif

#define ORVO_INT32_MIN (-2147483647 - 1)
#define ORVO_INT32_MAX 2147483647

/* clang-format off */
ORVO_PARAMETER(AXIS, target, 0, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps", "target position")
ORVO_PARAMETER(AXIS, pos, 1, STATE, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps", "actual position")
ORVO_PARAMETER(AXIS, targetspeed, 2, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps/s", "target speed")
ORVO_PARAMETER(AXIS, speed, 3, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps/s", "actual speed")
ORVO_PARAMETER(AXIS, maxspeed, 4, SETTING, 1, 268435454, "steps/s", "maximum positioning speed")
ORVO_PARAMETER(AXIS, accel, 5, SETTING, 1, 33554431, "steps/s^2", "maximum acceleration")
ORVO_PARAMETER(AXIS, maxcurrent, 6, SETTING, ORVO_INT32_MIN, ORVO_INT32_MAX, "mA", "maximum current")
ORVO_PARAMETER(AXIS, reached, 8, READ_ONLY, 0, 1, "", "position reached flag")
ORVO_PARAMETER(AXIS, home, 9, READ_ONLY, 0, 1, "", "home switch state")
ORVO_PARAMETER(AXIS, right, 10, READ_ONLY, 0, 1, "", "right limit switch state")
ORVO_PARAMETER(AXIS, left, 11, READ_ONLY, 0, 1, "", "left limit switch state")
ORVO_PARAMETER(AXIS, rightstopoff, 12, SETTING, ORVO_INT32_MIN, ORVO_INT32_MAX, "", "right limit switch disabled")
ORVO_PARAMETER(AXIS, leftstopoff, 13, SETTING, ORVO_INT32_MIN, ORVO_INT32_MAX, "", "left limit switch disabled")
ORVO_PARAMETER(AXIS, microstep, 140, SETTING, 0, 8, "", "microstep resolution")
ORVO_PARAMETER(AXIS, current, 180, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "mA", "actual current")
ORVO_PARAMETER(AXIS, searchmode, 193, SETTING, 1, 8, "", "reference search mode")
ORVO_PARAMETER(AXIS, searchspeed, 194, SETTING, ORVO_INT32_MIN, 268435454, "steps/s", "reference search speed")
ORVO_PARAMETER(AXIS, switchspeed, 195, SETTING, ORVO_INT32_MIN, 268435454, "steps/s", "reference switch speed")
ORVO_PARAMETER(AXIS, freewheel, 204, SETTING, 0, 65535, "", "freewheeling delay")
ORVO_PARAMETER(AXIS, load, 206, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "", "actual load value")
ORVO_PARAMETER(AXIS, alarm, 207, READ_ONLY, ORVO_INT32_MIN, ORVO_INT32_MAX, "", "alarm flags")
ORVO_PARAMETER(AXIS, encoder, 209, STATE, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps", "encoder position")
ORVO_PARAMETER(AXIS, encdeviation, 212, SETTING, ORVO_INT32_MIN, ORVO_INT32_MAX, "steps", "maximum encoder deviation")
ORVO_PARAMETER(GLOBAL, id, 66, READ_ONLY, 1, 255, "", "module id")
ORVO_PARAMETER(GLOBAL, typefield, 92, SETTING, 0, 255, "", "type field enable")
ORVO_STATUS_VALUE(input0, nDigitalInput0, "", "digital input 0")
ORVO_STATUS_VALUE(input1, nDigitalInput1, "", "digital input 1")
ORVO_STATUS_VALUE(input2, nDigitalInput2, "", "digital input 2")
ORVO_STATUS_VALUE(reached, nPositionReached, "", "position reached flag")
ORVO_STATUS_VALUE(moving, nMoving, "", "1 while the actual speed is not 0")
ORVO_STATUS_VALUE(output2, nDigitalOutput2, "", "digital output 2")
ORVO_STATUS_VALUE(pos, nActualPos, "steps", "actual position")
ORVO_STATUS_VALUE(speed, nActualSpeed, "steps/s", "actual speed")
ORVO_STATUS_VALUE(servo, nServoStatus, "", "servo state")
ORVO_STATUS_VALUE(home, nHomeSwitchStatus, "", "home switch state")
ORVO_STATUS_VALUE(right, nRightLimitStatus, "", "right limit switch state")
ORVO_STATUS_VALUE(left, nLeftLimitStatus, "", "left limit switch state")
ORVO_STATUS_VALUE(current, nActualCurrent, "mA", "actual current")
ORVO_STATUS_VALUE(load, nActualLoad, "", "actual load value")
ORVO_STATUS_QUERY(nDigitalInput0, 15, 0, 0)
ORVO_STATUS_QUERY(nDigitalInput1, 15, 1, 0)
ORVO_STATUS_QUERY(nDigitalInput2, 15, 2, 0)
ORVO_STATUS_QUERY(nPositionReached, 6, 8, 0)
ORVO_STATUS_QUERY(nActualSpeed, 6, 3, 0)
ORVO_STATUS_QUERY(nDigitalOutput2, 15, 2, 2)
ORVO_STATUS_QUERY(nHomeSwitchStatus, 6, 9, 0)
ORVO_STATUS_QUERY(nRightLimitStatus, 6, 10, 0)
ORVO_STATUS_QUERY(nLeftLimitStatus, 6, 11, 0)
ORVO_STATUS_QUERY(nActualPos, 6, 1, 0)
ORVO_STATUS_QUERY(nServoStatus, 65, 1, 0)
ORVO_STATUS_QUERY(nActualCurrent, 6, 180, 0)
ORVO_STATUS_QUERY(nActualLoad, 6, 206, 0)
ORVO_STATUS_QUERY(nDigitalOutput2Again, 15, 2, 2)
/* clang-format on */

#ifdef ORVO_AXIS_PARAMETER_DEFAULTED
#undef ORVO_AXIS_PARAMETER
#undef ORVO_AXIS_PARAMETER_DEFAULTED
#endif
#ifdef ORVO_GLOBAL_PARAMETER_DEFAULTED
#undef ORVO_GLOBAL_PARAMETER
#undef ORVO_GLOBAL_PARAMETER_DEFAULTED
#endif
#ifdef ORVO_STATUS_FIELD_DEFAULTED
#undef ORVO_STATUS_FIELD
#undef ORVO_STATUS_FIELD_DEFAULTED
#endif
#ifdef ORVO_PARAMETER_DEFAULTED
#undef ORVO_PARAMETER
#undef ORVO_PARAMETER_DEFAULTED
#endif
#ifdef ORVO_STATUS_VALUE_DEFAULTED
#undef ORVO_STATUS_VALUE
#undef ORVO_STATUS_VALUE_DEFAULTED
#endif
#ifdef ORVO_STATUS_QUERY_DEFAULTED
#undef ORVO_STATUS_QUERY
#undef ORVO_STATUS_QUERY_DEFAULTED
#endif
