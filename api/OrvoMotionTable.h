/*
 * Every exported function of OrvoMotionApi, one row each. Included by OrvoMotionApi.h, which
 * turns the rows into declarations, and by the library, which turns them into definitions and
 * its export lists. Keep each row on one line.
 *
 * ORVO_COMMAND(Op, (parameters), command, type, motor/bank, value, argument check)
 *   A command function, exported in both forms:
 *     int ORVOTech_QDRV_<Op>(parameters)
 *         sends the frame [nModuleId, command, type, motor/bank, value] and returns 100 when it
 *         went out, -1 when the port is not open or the write failed, -4 when the check fails.
 *     int ORVOTech_QDRV_Sync_<Op>(parameters, nRetValue)
 *         sends the same frame and waits for one reply: its status (100 success), 1 bad checksum,
 *         -3 time-out (also on a port that is not open), -1 write failed, -4 check failed (at
 *         once, nothing sent or taken). nRetValue receives the reply's value.
 * ORVO_FUNCTION(result, Name, (parameters))
 *   A function with behaviour of its own, exported as ORVOTech_QDRV_<Name>.
 *
 * No include guard: this file is meant to be expanded more than once.
 */

/* clang-format off */

/* ---- Ports and raw traffic ---------------------------------------------------------------- */

/* Opens COM port nPortNum at dwBaudRate, 8N1, no flow control, DTR off, exclusively.
 * 1 opened; 0 when a port is already open under this number (it stays as it is), or the device
 * is absent, in use, not a serial port, or refuses a setting. */
ORVO_FUNCTION(int, OpenComm, (int nPortNum, int dwBaudRate))
/* Closes a port and drops its queued replies; nPortNum -1 closes every open port. */
ORVO_FUNCTION(void, CloseComm, (int nPortNum))
/* 1 when the port is open, else 0. */
ORVO_FUNCTION(int, IsPortOpen, (int nPortNum))
/* 1 when the port is open, else 0; nothing else (every function names its port). */
ORVO_FUNCTION(int, SetCurrentPort, (int nPortNum))
/* Sets the reply time-out in ms for every wait on every port (taken as unsigned: -1 is about
 * 49.7 days), and the read wait of port nPortNum if it is open. */
ORVO_FUNCTION(void, SetTimeout, (int nPortNum, int dwWaitTime))
/* Sends command 136 and waits: the module's version text (at most 8 characters), or "" when the
 * port is not open or no reply came. The buffer belongs to the library; the next call reuses it. */
ORVO_FUNCTION(unsigned char*, GetFirmwareVersion, (int nPortNum, ORVO_BYTE nModuleId))
/* Probes ids 1 to nMaxModuleId one after another (command 10, type 66) and counts the modules
 * that answer 100 with their own id. Each silent id costs a full time-out. */
ORVO_FUNCTION(int, GetNodeCount, (int nPortNum, int nMaxModuleId))
/* Replies queued on the port and not taken yet; -1 when the port is not open. */
ORVO_FUNCTION(int, GetQueueCount, (int nPortNum))
/* Drops every reply queued on the port. */
ORVO_FUNCTION(void, EmptyQueue, (int nPortNum))
/* Takes the oldest queued reply without waiting: its status (100 success), 1 bad checksum, -2
 * nothing queued or port not open. nValue receives the reply's value. */
ORVO_FUNCTION(int, GetReply, (int nPortNum, ORVO_OUT(int) nValue))
/* As GetReply, also handing out the replying module's id and the command answered. */
ORVO_FUNCTION(int, GetReply3, (int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue))
/* As GetReply3, also handing out the type field (0 unless enabled for the module). */
ORVO_FUNCTION(int, GetReply4, (int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue, ORVO_OUT(ORVO_BYTE) nType))
/* Waits for the oldest reply: as GetReply, but -3 when none came within the time-out. */
ORVO_FUNCTION(int, WaitAndGetReply, (int nPortNum, ORVO_OUT(int) nValue))
/* As WaitAndGetReply, also handing out module id and command. */
ORVO_FUNCTION(int, WaitAndGetReply3, (int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue))
/* As WaitAndGetReply3, also handing out the type field. */
ORVO_FUNCTION(int, WaitAndGetReply4, (int nPortNum, ORVO_OUT(ORVO_BYTE) nModuleId, ORVO_OUT(ORVO_BYTE) nCmd, ORVO_OUT(int) nValue, ORVO_OUT(ORVO_BYTE) nType))
/* The last command frame sent on any port: 9 bytes and a zero byte. nPortNum is not used. */
ORVO_FUNCTION(unsigned char*, GetSendPacket, (int nPortNum))
/* The frame taken by the latest reply take on any port (all zero when it found none). */
ORVO_FUNCTION(unsigned char*, GetRecvPacket, (int nPortNum))
/* Presence probe, command 10 type 66: a module answers 100 with its own id as the value. */
ORVO_COMMAND(IsModuleAlive, (int nPortNum, ORVO_BYTE nModuleId), 10, 66, 0, 0, ORVO_ANY)
/* Command 9 type 92 value bOnOff. With bOnOff 1 the library reads byte 2 of this module's replies
 * as the type field (handed out as nType, result 100); any other value reads it as the status.
 * The setting is stored first, also when the port is not open, and kept across reopening. */
ORVO_FUNCTION(int, EnableTypeField, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE bOnOff))
ORVO_FUNCTION(int, Sync_EnableTypeField, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE bOnOff, ORVO_OUT(int) nRetValue))
/* Raw command: any frame the host composes. */
ORVO_COMMAND(SendCommand, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCmd, ORVO_BYTE nType, ORVO_BYTE nMotorId, int nValue), nCmd, nType, nMotorId, nValue, ORVO_ANY)

/* ---- Parameters and motion ---------------------------------------------------------------- */
/* Axis parameters belong to the motor (command 5 to 8), global ones to the module (9 to 12); the
 * parameter number travels in the type byte and is not checked. */

/* Writes axis parameter nType (command 5); the reply echoes the value. */
ORVO_COMMAND(SetAxisParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType, int nValue), 5, nType, 0, nValue, ORVO_ANY)
/* Reads axis parameter nType (command 6): the reply value is the parameter's value. */
ORVO_COMMAND(GetAxisParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 6, nType, 0, 0, ORVO_ANY)
/* Stores axis parameter nType in the module's non-volatile memory (command 7). */
ORVO_COMMAND(StoreAxisParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 7, nType, 0, 0, ORVO_ANY)
/* Brings back the stored value of axis parameter nType (command 8). */
ORVO_COMMAND(RestoreAxisParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 8, nType, 0, 0, ORVO_ANY)
/* Writes global parameter nType (command 9). */
ORVO_COMMAND(SetGlobalParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType, int nValue), 9, nType, 0, nValue, ORVO_ANY)
/* Reads global parameter nType (command 10): the reply value is the parameter's value. */
ORVO_COMMAND(GetGlobalParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 10, nType, 0, 0, ORVO_ANY)
/* Stores global parameter nType (command 11). */
ORVO_COMMAND(StoreGlobalParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 11, nType, 0, 0, ORVO_ANY)
/* Brings back the stored value of global parameter nType (command 12). */
ORVO_COMMAND(RestoreGlobalParam, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nType), 12, nType, 0, 0, ORVO_ANY)
/* Sets the micro-step resolution, axis parameter 140; nValue 0 to 8, else -4. */
ORVO_COMMAND(SetMicroStep, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 140, 0, nValue, ORVO_RANGE(nValue, 0, 8))
/* Reads the micro-step resolution, axis parameter 140. */
ORVO_COMMAND(GetMicroStep, (int nPortNum, ORVO_BYTE nModuleId), 6, 140, 0, 0, ORVO_ANY)
/* Sets the actual position, axis parameter 1, to 0. */
ORVO_COMMAND(SetZeroPosition, (int nPortNum, ORVO_BYTE nModuleId), 5, 1, 0, 0, ORVO_ANY)
/* Sets the encoder position, axis parameter 209, to 0. */
ORVO_COMMAND(SetEncoderZeroPosition, (int nPortNum, ORVO_BYTE nModuleId), 5, 209, 0, 0, ORVO_ANY)
/* Sets the maximum positioning speed, axis parameter 4 (the speed travels in nAccel); 1 to 268435454, else -4. */
ORVO_COMMAND(SetMaxPositionSpeed, (int nPortNum, ORVO_BYTE nModuleId, int nAccel), 5, 4, 0, nAccel, ORVO_RANGE(nAccel, 1, 268435454))
/* Sets the maximum acceleration, axis parameter 5; 1 to 33554431, else -4. */
ORVO_COMMAND(SetMaxAcceleration, (int nPortNum, ORVO_BYTE nModuleId, int nAccel), 5, 5, 0, nAccel, ORVO_RANGE(nAccel, 1, 33554431))
/* Rotates at nVelocity: nDir 1 (or any value whose low 8 bits are 1) turns right, 2 left; any other
 * direction is refused with -4, as is a velocity outside -268435455 to 268435454. */
ORVO_COMMAND(Rotate, (int nPortNum, ORVO_BYTE nModuleId, int nDir, int nVelocity), (ORVO_BYTE)nDir, 0, 0, nVelocity, ORVO_RANGE(nVelocity, -268435455, 268435454) && ORVO_ROTATION(nDir))
/* Rotates right at nVelocity (command 1); -268435455 to 268435454, else -4. */
ORVO_COMMAND(RotateRight, (int nPortNum, ORVO_BYTE nModuleId, int nVelocity), 1, 0, 0, nVelocity, ORVO_RANGE(nVelocity, -268435455, 268435454))
/* Rotates left at nVelocity (command 2); -268435455 to 268435454, else -4. */
ORVO_COMMAND(RotateLeft, (int nPortNum, ORVO_BYTE nModuleId, int nVelocity), 2, 0, 0, nVelocity, ORVO_RANGE(nVelocity, -268435455, 268435454))
/* Stops the motor (command 3). */
ORVO_COMMAND(Stop, (int nPortNum, ORVO_BYTE nModuleId), 3, 0, 0, 0, ORVO_ANY)
/* Moves (command 4) with nMoveMode as the type: 0 to the absolute position nPosition, 1 by the
 * relative distance nPosition, 2 to the position stored in coordinate slot nPosition. */
ORVO_COMMAND(MoveToPosition, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nMoveMode, int nPosition), 4, nMoveMode, 0, nPosition, ORVO_ANY)
/* Moves to the absolute position nPosition (command 4, type 0). */
ORVO_COMMAND(MoveAbsolute, (int nPortNum, ORVO_BYTE nModuleId, int nPosition), 4, 0, 0, nPosition, ORVO_ANY)
/* Moves by the distance nPosition (command 4, type 1). */
ORVO_COMMAND(MoveRelative, (int nPortNum, ORVO_BYTE nModuleId, int nPosition), 4, 1, 0, nPosition, ORVO_ANY)
/* Moves to the position stored in coordinate slot nCoordNum (command 4, type 2, value nCoordNum). */
ORVO_COMMAND(MoveCoordinate, (int nPortNum, ORVO_BYTE nModuleId, int nCoordNum), 4, 2, 0, nCoordNum, ORVO_ANY)

/* ---- Status ------------------------------------------------------------------------------- */
/* Single queries; the reply value is the state asked for. */

/* Reads the actual speed, axis parameter 3: non-zero (signed, not just 1) while the motor turns. */
ORVO_COMMAND(IsMoving, (int nPortNum, ORVO_BYTE nModuleId), 6, 3, 0, 0, ORVO_ANY)
/* Reads the position-reached flag, axis parameter 8. */
ORVO_COMMAND(IsPositionReached, (int nPortNum, ORVO_BYTE nModuleId), 6, 8, 0, 0, ORVO_ANY)
/* Reads the actual position, axis parameter 1. */
ORVO_COMMAND(GetActualPos, (int nPortNum, ORVO_BYTE nModuleId), 6, 1, 0, 0, ORVO_ANY)
/* Reads the encoder position, axis parameter 209. */
ORVO_COMMAND(GetEncoderPos, (int nPortNum, ORVO_BYTE nModuleId), 6, 209, 0, 0, ORVO_ANY)
/* Reads the actual motor current, axis parameter 180. */
ORVO_COMMAND(GetActualCurrent, (int nPortNum, ORVO_BYTE nModuleId), 6, 180, 0, 0, ORVO_ANY)
/* Reads the home switch, axis parameter 9. */
ORVO_COMMAND(GetHomeSwitchStatus, (int nPortNum, ORVO_BYTE nModuleId), 6, 9, 0, 0, ORVO_ANY)
/* Reads the right limit switch, axis parameter 10. */
ORVO_COMMAND(GetRightLimitStatus, (int nPortNum, ORVO_BYTE nModuleId), 6, 10, 0, 0, ORVO_ANY)
/* Reads the left limit switch, axis parameter 11. */
ORVO_COMMAND(GetLeftLimitStatus, (int nPortNum, ORVO_BYTE nModuleId), 6, 11, 0, 0, ORVO_ANY)
/* Reads the actual speed, axis parameter 3 (signed). */
ORVO_COMMAND(GetActualSpeed, (int nPortNum, ORVO_BYTE nModuleId), 6, 3, 0, 0, ORVO_ANY)
/* Reads the actual load, axis parameter 206. */
ORVO_COMMAND(GetActualLoad, (int nPortNum, ORVO_BYTE nModuleId), 6, 206, 0, 0, ORVO_ANY)
/* Sends the one frame command 5, type 250, value 0; fills no record. */
ORVO_COMMAND(GetAllStatusEx, (int nPortNum, ORVO_BYTE nModuleId), 5, 250, 0, 0, ORVO_ANY)
/* Fills the whole record by fourteen queries, each waited for before the next goes out (digital
 * inputs 0-2, position reached, speed, digital output 2, home, right and left switches, position,
 * servo state, current, load, digital output 2 again). A field whose query got no reply with a
 * correct checksum holds 0. Returns 100 when every query was answered with 100, else the result
 * of the first that was not (-1 port not open, -3 time-out, 1 bad checksum, a status);
 * -4 for a null record, with nothing sent. */
ORVO_FUNCTION(int, GetAllStatus, (int nPortNum, ORVO_BYTE nModuleId, tagMotorStatus* moStatus))
/* As GetAllStatus, sending only the queries whose field is non-zero in moReqField (nMoving and
 * nActualSpeed share one query). All fifteen fields of moRetStatus are written, 0 where not asked;
 * the two records may be the same. Returns 100 when every query asked for was answered with 100
 * (or none was asked), else the first failing result; -4 for a null record. */
ORVO_FUNCTION(int, GetAllStatus2, (int nPortNum, ORVO_BYTE nModuleId, const tagMotorStatus* moReqField, tagMotorStatus* moRetStatus))

/* ---- I/O, coordinates, reference search, encoder ------------------------------------------ */
/* I/O ports and coordinate numbers travel in the type byte; the bank (motor byte) says which
 * kind of I/O: 0 digital inputs, 1 analog inputs, 2 digital outputs. */

/* Sets digital output nOutPort to nValue (command 14, bank 2). */
ORVO_COMMAND(SetDigitalOutput, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nOutPort, int nValue), 14, nOutPort, 2, nValue, ORVO_ANY)
/* Reads digital output nOutPort back (command 15, bank 2). */
ORVO_COMMAND(GetDigitalOutput, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nOutPort), 15, nOutPort, 2, 0, ORVO_ANY)
/* Reads digital input nInport (command 15, bank 0). */
ORVO_COMMAND(GetDigitalInput, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nInport), 15, nInport, 0, 0, ORVO_ANY)
/* Reads analog input nInport (command 15, bank 1). */
ORVO_COMMAND(GetAnalogInput, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nInport), 15, nInport, 1, 0, ORVO_ANY)
/* Stores nValue in coordinate slot nCoordNum (command 30). */
ORVO_COMMAND(SetCoordinate, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum, int nValue), 30, nCoordNum, 0, nValue, ORVO_ANY)
/* Reads coordinate slot nCoordNum (command 31). */
ORVO_COMMAND(GetCoordinate, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum), 31, nCoordNum, 0, 0, ORVO_ANY)
/* Captures the actual position into coordinate slot nCoordNum (command 32). */
ORVO_COMMAND(CaptureCoordinate, (int nPortNum, ORVO_BYTE nModuleId, ORVO_BYTE nCoordNum), 32, nCoordNum, 0, 0, ORVO_ANY)
/* Sets the reference-search mode, axis parameter 193; nMode 1 to 8, else -4. */
ORVO_COMMAND(SetSearchMode, (int nPortNum, ORVO_BYTE nModuleId, int nMode), 5, 193, 0, nMode, ORVO_RANGE(nMode, 1, 8))
/* Sets the reference-search speed, axis parameter 194; at most 268435454, else -4. */
ORVO_COMMAND(SetRefSearchSpeed, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 194, 0, nValue, ORVO_AT_MOST(nValue, 268435454))
/* Sets the reference-switch speed, axis parameter 195; at most 268435454, else -4. */
ORVO_COMMAND(SetRefSwitchSpeed, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 195, 0, nValue, ORVO_AT_MOST(nValue, 268435454))
/* Starts the reference search (command 13, type 0). */
ORVO_COMMAND(StartRefSearch, (int nPortNum, ORVO_BYTE nModuleId), 13, 0, 0, 0, ORVO_ANY)
/* Stops the reference search (command 13, type 1). */
ORVO_COMMAND(StopRefSearch, (int nPortNum, ORVO_BYTE nModuleId), 13, 1, 0, 0, ORVO_ANY)
/* Reads the reference-search status (command 13, type 2): the reply value is the module's status. */
ORVO_COMMAND(GetRefSearchStatus, (int nPortNum, ORVO_BYTE nModuleId), 13, 2, 0, 0, ORVO_ANY)
/* Writes nValue to axis parameter 12, the right limit switch's stop-disable (any value). */
ORVO_COMMAND(DisableRightSwitchStop, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 12, 0, nValue, ORVO_ANY)
/* Writes nValue to axis parameter 13, the left limit switch's stop-disable (any value). */
ORVO_COMMAND(DisableLeftSwitchStop, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 13, 0, nValue, ORVO_ANY)
/* Sets the encoder deviation, axis parameter 212. */
ORVO_COMMAND(SetEncoderDeviation, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 212, 0, nValue, ORVO_ANY)
/* Reads the encoder deviation, axis parameter 212. */
ORVO_COMMAND(GetEncoderDeviation, (int nPortNum, ORVO_BYTE nModuleId), 6, 212, 0, 0, ORVO_ANY)

/* ---- Current, closed loop, alarms, servo -------------------------------------------------- */
/* Setters write the axis parameter given (command 5, nValue unchecked); getters read it (command 6). */

/* SetMaxCurrent / GetMaxCurrent: the maximum motor current, axis parameter 6. */
ORVO_COMMAND(SetMaxCurrent, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 6, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetMaxCurrent, (int nPortNum, ORVO_BYTE nModuleId), 6, 6, 0, 0, ORVO_ANY)
/* SetCLGammaVMin / GetCLGammaVMin: closed loop: gamma at minimum velocity, axis parameter 108. */
ORVO_COMMAND(SetCLGammaVMin, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 108, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLGammaVMin, (int nPortNum, ORVO_BYTE nModuleId), 6, 108, 0, 0, ORVO_ANY)
/* SetCLGammaVMax / GetCLGammaVMax: closed loop: gamma at maximum velocity, axis parameter 109. */
ORVO_COMMAND(SetCLGammaVMax, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 109, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLGammaVMax, (int nPortNum, ORVO_BYTE nModuleId), 6, 109, 0, 0, ORVO_ANY)
/* SetCLMaxGamma / GetCLMaxGamma: closed loop: maximum gamma, axis parameter 110. */
ORVO_COMMAND(SetCLMaxGamma, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 110, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLMaxGamma, (int nPortNum, ORVO_BYTE nModuleId), 6, 110, 0, 0, ORVO_ANY)
/* SetCLBeta / GetCLBeta: closed loop: beta, axis parameter 111. */
ORVO_COMMAND(SetCLBeta, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 111, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLBeta, (int nPortNum, ORVO_BYTE nModuleId), 6, 111, 0, 0, ORVO_ANY)
/* SetCLOffset / GetCLOffset: closed loop: offset, axis parameter 112. */
ORVO_COMMAND(SetCLOffset, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 112, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLOffset, (int nPortNum, ORVO_BYTE nModuleId), 6, 112, 0, 0, ORVO_ANY)
/* SetCLCurrentMin / GetCLCurrentMin: closed loop: minimum current, axis parameter 113. */
ORVO_COMMAND(SetCLCurrentMin, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 113, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCurrentMin, (int nPortNum, ORVO_BYTE nModuleId), 6, 113, 0, 0, ORVO_ANY)
/* SetCLCurrentMax / GetCLCurrentMax: closed loop: maximum current, axis parameter 114. */
ORVO_COMMAND(SetCLCurrentMax, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 114, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCurrentMax, (int nPortNum, ORVO_BYTE nModuleId), 6, 114, 0, 0, ORVO_ANY)
/* SetCLCorrectionVelocityP / GetCLCorrectionVelocityP: closed loop: velocity correction, P term, axis parameter 115. */
ORVO_COMMAND(SetCLCorrectionVelocityP, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 115, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCorrectionVelocityP, (int nPortNum, ORVO_BYTE nModuleId), 6, 115, 0, 0, ORVO_ANY)
/* SetCLCorrectionVelocityI / GetCLCorrectionVelocityI: closed loop: velocity correction, I term, axis parameter 116. */
ORVO_COMMAND(SetCLCorrectionVelocityI, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 116, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCorrectionVelocityI, (int nPortNum, ORVO_BYTE nModuleId), 6, 116, 0, 0, ORVO_ANY)
/* SetCLCorrectionVelocityIClip / GetCLCorrectionVelocityIClip: closed loop: velocity correction, I clipping, axis parameter 117. */
ORVO_COMMAND(SetCLCorrectionVelocityIClip, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 117, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCorrectionVelocityIClip, (int nPortNum, ORVO_BYTE nModuleId), 6, 117, 0, 0, ORVO_ANY)
/* SetCLCorrectionVelocityDvClock / GetCLCorrectionVelocityDvClock: closed loop: velocity correction, dv clock, axis parameter 118. */
ORVO_COMMAND(SetCLCorrectionVelocityDvClock, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 118, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCorrectionVelocityDvClock, (int nPortNum, ORVO_BYTE nModuleId), 6, 118, 0, 0, ORVO_ANY)
/* SetCLCorrectionVelocityDvClip / GetCLCorrectionVelocityDvClip: closed loop: velocity correction, dv clipping, axis parameter 119. */
ORVO_COMMAND(SetCLCorrectionVelocityDvClip, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 119, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLCorrectionVelocityDvClip, (int nPortNum, ORVO_BYTE nModuleId), 6, 119, 0, 0, ORVO_ANY)
/* SetCLPositioningWindow / GetCLPositioningWindow: closed loop: positioning window, axis parameter 134. */
ORVO_COMMAND(SetCLPositioningWindow, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 134, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLPositioningWindow, (int nPortNum, ORVO_BYTE nModuleId), 6, 134, 0, 0, ORVO_ANY)
/* SetCLStartup / GetCLStartup: closed loop: start-up, axis parameter 126. */
ORVO_COMMAND(SetCLStartup, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 126, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLStartup, (int nPortNum, ORVO_BYTE nModuleId), 6, 126, 0, 0, ORVO_ANY)
/* SetCLUpScaleDelay / GetCLUpScaleDelay: closed loop: up-scale delay, axis parameter 120. */
ORVO_COMMAND(SetCLUpScaleDelay, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 120, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLUpScaleDelay, (int nPortNum, ORVO_BYTE nModuleId), 6, 120, 0, 0, ORVO_ANY)
/* SetCLDownScaleDelay / GetCLDownScaleDelay: closed loop: down-scale delay, axis parameter 121. */
ORVO_COMMAND(SetCLDownScaleDelay, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 121, 0, nValue, ORVO_ANY)
ORVO_COMMAND(GetCLDownScaleDelay, (int nPortNum, ORVO_BYTE nModuleId), 6, 121, 0, 0, ORVO_ANY)
/* Resets the alarm: the reset parameter 252 with value 1. */
ORVO_COMMAND(ResetAlarm, (int nPortNum, ORVO_BYTE nModuleId), 5, 252, 0, 1, ORVO_ANY)
/* Reads the alarm code, axis parameter 207. */
ORVO_COMMAND(GetAlarmCode, (int nPortNum, ORVO_BYTE nModuleId), 6, 207, 0, 0, ORVO_ANY)
/* Sets free-wheeling, axis parameter 204; nValue 0 to 65535, else -4. */
ORVO_COMMAND(SetFreeWheeling, (int nPortNum, ORVO_BYTE nModuleId, int nValue), 5, 204, 0, nValue, ORVO_RANGE(nValue, 0, 65535))
/* Reads free-wheeling, axis parameter 204. */
ORVO_COMMAND(GetFreeWheeling, (int nPortNum, ORVO_BYTE nModuleId), 6, 204, 0, 0, ORVO_ANY)
/* Resets the position error: the reset parameter 252 with value 4. */
ORVO_COMMAND(ResetPosError, (int nPortNum, ORVO_BYTE nModuleId), 5, 252, 0, 4, ORVO_ANY)
/* Resets the error of type nErrorType: the reset parameter 252 with that value. */
ORVO_COMMAND(ResetError, (int nPortNum, ORVO_BYTE nModuleId, int nErrorType), 5, 252, 0, nErrorType, ORVO_ANY)
/* Switches the servo (command 65, type 0) to nOnOff: 1 on, 0 off, other values passed on. */
ORVO_COMMAND(SetServoOn, (int nPortNum, ORVO_BYTE nModuleId, int nOnOff), 65, 0, 0, nOnOff, ORVO_ANY)
/* clang-format on */
