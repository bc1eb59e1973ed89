/*
 * Names for the modules' parameters and status fields, one row each: the names orvoctl, the Python binding and
 * orvod's dashboard show and accept. A parameter travels as its number in the frame's type byte;
 * the names are a convenience of the tools, not part of the protocol.
 *
 * ORVO_AXIS_PARAMETER(name, number, meaning)    an axis parameter (GetAxisParameter and its kin)
 * ORVO_GLOBAL_PARAMETER(name, number, meaning)  a global parameter (GetGlobalParameter, bank 0)
 * ORVO_STATUS_FIELD(name, member, meaning)      a field of the whole-status record tagMotorStatus, in
 *                                               record order; nDigitalOutput2Again, output 2 read a
 *                                               second time, is the same quantity and has no name
 *
 * Define the macros you need before including this file; it undefines none and defines a missing
 * one as empty. No include guard: it is meant to be expanded more than once.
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

/* clang-format off */
ORVO_AXIS_PARAMETER(target, 0, "target position")
ORVO_AXIS_PARAMETER(pos, 1, "actual position")
ORVO_AXIS_PARAMETER(targetspeed, 2, "target speed")
ORVO_AXIS_PARAMETER(speed, 3, "actual speed")
ORVO_AXIS_PARAMETER(maxspeed, 4, "maximum positioning speed")
ORVO_AXIS_PARAMETER(accel, 5, "maximum acceleration")
ORVO_AXIS_PARAMETER(maxcurrent, 6, "maximum current")
ORVO_AXIS_PARAMETER(reached, 8, "position reached flag")
ORVO_AXIS_PARAMETER(home, 9, "home switch state")
ORVO_AXIS_PARAMETER(right, 10, "right limit switch state")
ORVO_AXIS_PARAMETER(left, 11, "left limit switch state")
ORVO_AXIS_PARAMETER(rightstopoff, 12, "right limit switch disabled")
ORVO_AXIS_PARAMETER(leftstopoff, 13, "left limit switch disabled")
ORVO_AXIS_PARAMETER(microstep, 140, "microstep resolution")
ORVO_AXIS_PARAMETER(current, 180, "actual current")
ORVO_AXIS_PARAMETER(searchmode, 193, "reference search mode")
ORVO_AXIS_PARAMETER(searchspeed, 194, "reference search speed")
ORVO_AXIS_PARAMETER(switchspeed, 195, "reference switch speed")
ORVO_AXIS_PARAMETER(freewheel, 204, "freewheeling delay")
ORVO_AXIS_PARAMETER(load, 206, "actual load value")
ORVO_AXIS_PARAMETER(alarm, 207, "alarm flags")
ORVO_AXIS_PARAMETER(encoder, 209, "encoder position")
ORVO_AXIS_PARAMETER(encdeviation, 212, "maximum encoder deviation")
ORVO_GLOBAL_PARAMETER(id, 66, "module id")
ORVO_GLOBAL_PARAMETER(typefield, 92, "type field enable")
ORVO_STATUS_FIELD(input0, nDigitalInput0, "digital input 0")
ORVO_STATUS_FIELD(input1, nDigitalInput1, "digital input 1")
ORVO_STATUS_FIELD(input2, nDigitalInput2, "digital input 2")
ORVO_STATUS_FIELD(reached, nPositionReached, "position reached flag")
ORVO_STATUS_FIELD(moving, nMoving, "1 while the actual speed is not 0")
ORVO_STATUS_FIELD(output2, nDigitalOutput2, "digital output 2")
ORVO_STATUS_FIELD(pos, nActualPos, "actual position")
ORVO_STATUS_FIELD(speed, nActualSpeed, "actual speed")
ORVO_STATUS_FIELD(servo, nServoStatus, "servo state")
ORVO_STATUS_FIELD(home, nHomeSwitchStatus, "home switch state")
ORVO_STATUS_FIELD(right, nRightLimitStatus, "right limit switch state")
ORVO_STATUS_FIELD(left, nLeftLimitStatus, "left limit switch state")
ORVO_STATUS_FIELD(current, nActualCurrent, "actual current")
ORVO_STATUS_FIELD(load, nActualLoad, "actual load value")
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
