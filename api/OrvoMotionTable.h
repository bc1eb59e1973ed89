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
