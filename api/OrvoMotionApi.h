/*
 * OrvoMotionApi: host library for stepper and servo drive modules on RS-485 lines.
 *
 * Principles
 * - Every function names its COM port by number (nPortNum, first argument); every function
 *   that addresses a module takes the module id (nModuleId, 0 to 255) second.
 * - A command function comes in two forms. The sending form ORVOTech_QDRV_<Op> writes one
 *   9-byte command frame and returns at once; the module's reply is queued on the port until
 *   something takes it. The waiting form ORVOTech_QDRV_Sync_<Op> writes the same frame, waits
 *   for one reply (up to the time-out of ORVOTech_QDRV_SetTimeout, 100 ms after load) and hands
 *   back its value in nRetValue, the last argument.
 * - Replies are not paired with commands: whatever takes a reply takes the oldest frame queued
 *   on that port. A host that may have left replies behind calls ORVOTech_QDRV_EmptyQueue first.
 * - Out-parameters are references in C++ and pointers in C (or in C++ with ORVO_POINTER_OUTPUTS
 *   defined). They are written only when a reply with a correct checksum was taken; a null
 *   pointer is never written through.
 * - The reader cuts the byte stream into 9-byte frames and never resynchronises: a byte that
 *   belongs to no frame (noise, a reply cut short) shifts the framing of every later frame, which
 *   then reads as bad checksums, until the port is opened again (opening drops pending input).
 * - Threads. Any thread may call any function at any time; a host that calls from one thread
 *   sees exactly the behaviour described here. Calls on different ports run in parallel: a wait
 *   on one port never holds up a call on another. Calls on one port run as whole exchanges, one
 *   at a time: a waiting form's send and its wait have no other exchange of that port between
 *   them, so two threads that each call a waiting form on one port each get their own reply;
 *   taking a reply (GetReply, WaitAndGetReply) and EmptyQueue are exchanges too. A sending form
 *   in one thread and GetReply in another pair nothing: which reply each takes is the host's
 *   business, as it is in one thread. The port registry, the type-field table and the time-out
 *   are guarded; the buffers of GetSendPacket, GetRecvPacket and GetFirmwareVersion are rewritten
 *   whole, with the last frame (text) sent or taken by any thread, and change under a host that
 *   reads them while another thread calls. Closing a port (or CloseComm(-1)) while another thread
 *   waits on it ends that wait at once with -3; the thread's later calls find the port closed.
 * - Sessions. A reply to a frame sent before a close, a reopen or a hang-up never answers a call
 *   made after it: the port opened again drops it, and holds its own first frame until every
 *   reply still owed has come or is overdue (the time-out, at most 1 s). Within one open, a reply
 *   that nobody took answers the next wait on that port. A wait on a port whose line hangs up
 *   (device gone, connection closed) ends at once with -3; later sending calls return -1.
 * - fork(): the ports belong to the process that opened them. A child never reads, writes, wakes,
 *   unlocks or closes them: in the child they are not open (a waiting form times out, a sending
 *   form returns -1), and opening the same device there is refused while the parent holds it.
 *   The library's descriptors are close-on-exec.
 * - Do not call the library from DllMain, nor from a static constructor or destructor of a DLL
 *   (or shared object): a port's reader thread cannot start while the loader holds its lock.
 *   ORVOTech_QDRV_OpenComm called there does not hang: it gives up after 5 s and returns 0, with
 *   GetLastError() = ERROR_POSSIBLE_DEADLOCK on Windows (errno = EDEADLK elsewhere).
 *
 * Result codes (int)
 *    100     success: the frame was handed to the port (sending form), or the reply carried
 *            status 100, or the module's type field is enabled (see EnableTypeField)
 *    0..255  the status byte of the module's reply, passed on unchanged
 *    1       a reply was taken but its checksum is wrong (the frame stays readable through
 *            ORVOTech_QDRV_GetRecvPacket)
 *   -1       the port is not open (nothing was sent), or the frame could not be written in full:
 *            a line that does not drain for a second stalls the write, and part of the frame
 *            may then be on the line, cut short; a module that frames by pauses drops it once
 *            the line has been quiet, so keep the line quiet that long before the next command
 *   -2       no reply queued (the reply functions that do not wait)
 *   -3       time-out: no reply within the time-out
 *   -4       an argument is out of range; nothing was sent and nothing was taken
 *
 * Ports on Linux: COM port N is the terminal device named by the environment variable
 * ORVO_COM<N> when it is set (for example ORVO_COM3=/dev/ttyUSB0), else /dev/ttyS<N-1>.
 */
#ifndef ORVO_MOTION_API_H
#define ORVO_MOTION_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ORVO_BUILDING_LIBRARY)
#define ORVO_API __declspec(dllexport)
#else
#define ORVO_API __declspec(dllimport)
#endif
#define ORVO_CALL __cdecl
#else
#define ORVO_API __attribute__((visibility("default")))
#define ORVO_CALL
#endif

#if defined(__cplusplus) && !defined(ORVO_POINTER_OUTPUTS)
#define ORVO_OUT(T) T&
#else
#define ORVO_OUT(T) T*
#endif

/* An unsigned 8-bit argument: module ids and the frame's command, type and motor/bank bytes. */
#define ORVO_BYTE unsigned char
#define ORVO_UNPAREN(...) __VA_ARGS__

/* The library's version; the build takes the shared library's version from these lines. */
#define ORVO_VERSION_MAJOR 0
#define ORVO_VERSION_MINOR 1
#define ORVO_VERSION_PATCH 0
#define ORVO_VERSION_STRING "0.1.0"

/* Sizes of what travels on the line and of the buffers that GetSendPacket/GetRecvPacket fill. */
#define ORVO_FRAME_SIZE 9
#define ORVO_PACKET_SIZE 10 /* the frame and a zero tenth byte */

/* The result codes by name, with their meanings (the list above): one row each. The status
 * bytes 2 to 4 are the ones modules refuse with; any other status byte is passed on as it is. */
#define ORVO_RESULT_CODES(X)                                                                       \
    X(ORVO_SUCCESS, 100, "success")                                                                \
    X(ORVO_BAD_CHECKSUM, 1, "bad checksum in the reply")                                           \
    X(ORVO_NOT_OPEN, -1, "port not open or write failed")                                          \
    X(ORVO_NO_REPLY, -2, "no reply queued")                                                        \
    X(ORVO_TIMEOUT, -3, "time-out: no reply")                                                      \
    X(ORVO_OUT_OF_RANGE, -4, "argument out of range: nothing sent")                                \
    X(ORVO_STATUS_UNKNOWN_COMMAND, 2, "module status 2: unknown command")                          \
    X(ORVO_STATUS_BAD_TYPE, 3, "module status 3: parameter or type not usable with this command") \
    X(ORVO_STATUS_BAD_VALUE, 4, "module status 4: value out of range")

#define ORVO_RESULT_ENUM_ROW(name, code, meaning) name = (code),
enum OrvoResultCode { ORVO_RESULT_CODES(ORVO_RESULT_ENUM_ROW) };
#undef ORVO_RESULT_ENUM_ROW

/* What a result code means, or a null pointer for a module status byte without a fixed meaning
 * (print it as "module status N"). Header-only: nothing is exported for it. */
static inline const char* OrvoResultMeaning(int nCode) {
#define ORVO_RESULT_CASE_ROW(name, code, meaning) \
    if (nCode == (code)) return meaning;
    ORVO_RESULT_CODES(ORVO_RESULT_CASE_ROW)
#undef ORVO_RESULT_CASE_ROW
    return NULL;
}

#ifdef __cplusplus
extern "C" {
#endif

/* The whole-status record, filled by ORVOTech_QDRV_GetAllStatus and GetAllStatus2. As a request
 * record for GetAllStatus2, a non-zero field asks for that field. */
typedef struct tagMotorStatus {
    int32_t nDigitalInput0;       /*  0 */
    int32_t nDigitalInput1;       /*  4 */
    int32_t nDigitalInput2;       /*  8 */
    int32_t nPositionReached;     /* 12 */
    int32_t nMoving;              /* 16: 1 when the actual speed is not 0 */
    int32_t nDigitalOutput2;      /* 20 */
    int32_t nActualPos;           /* 24 */
    int32_t nActualSpeed;         /* 28 */
    int32_t nServoStatus;         /* 32 */
    int32_t nHomeSwitchStatus;    /* 36 */
    int32_t nRightLimitStatus;    /* 40 */
    int32_t nLeftLimitStatus;     /* 44 */
    int32_t nActualCurrent;       /* 48 */
    int32_t nActualLoad;          /* 52 */
    int32_t nDigitalOutput2Again; /* 56: digital output 2 read a second time, last */
} tagMotorStatus;

/* The record is exchanged by address with compiled hosts: its layout may never change. */
#define ORVO_LAYOUT_CHECK(name, cond) typedef char orvo_layout_check_##name[(cond) ? 1 : -1]
ORVO_LAYOUT_CHECK(size, sizeof(tagMotorStatus) == 60);
ORVO_LAYOUT_CHECK(input0, offsetof(tagMotorStatus, nDigitalInput0) == 0);
ORVO_LAYOUT_CHECK(reached, offsetof(tagMotorStatus, nPositionReached) == 12);
ORVO_LAYOUT_CHECK(moving, offsetof(tagMotorStatus, nMoving) == 16);
ORVO_LAYOUT_CHECK(output2, offsetof(tagMotorStatus, nDigitalOutput2) == 20);
ORVO_LAYOUT_CHECK(pos, offsetof(tagMotorStatus, nActualPos) == 24);
ORVO_LAYOUT_CHECK(speed, offsetof(tagMotorStatus, nActualSpeed) == 28);
ORVO_LAYOUT_CHECK(servo, offsetof(tagMotorStatus, nServoStatus) == 32);
ORVO_LAYOUT_CHECK(home, offsetof(tagMotorStatus, nHomeSwitchStatus) == 36);
ORVO_LAYOUT_CHECK(right, offsetof(tagMotorStatus, nRightLimitStatus) == 40);
ORVO_LAYOUT_CHECK(left, offsetof(tagMotorStatus, nLeftLimitStatus) == 44);
ORVO_LAYOUT_CHECK(current, offsetof(tagMotorStatus, nActualCurrent) == 48);
ORVO_LAYOUT_CHECK(load, offsetof(tagMotorStatus, nActualLoad) == 52);
ORVO_LAYOUT_CHECK(again, offsetof(tagMotorStatus, nDigitalOutput2Again) == 56);
#undef ORVO_LAYOUT_CHECK

/* The functions, one row each, documented in OrvoMotionTable.h:
 * ORVO_COMMAND rows declare both forms of a command function, ORVO_FUNCTION rows one function. */
#define ORVO_COMMAND(op, params, cmd, type, motor, value, check)    \
    ORVO_API int ORVO_CALL ORVOTech_QDRV_##op(ORVO_UNPAREN params); \
    ORVO_API int ORVO_CALL ORVOTech_QDRV_Sync_##op(ORVO_UNPAREN params, ORVO_OUT(int) nRetValue);
#define ORVO_FUNCTION(result, name, params) \
    ORVO_API result ORVO_CALL ORVOTech_QDRV_##name(ORVO_UNPAREN params);
#include "OrvoMotionTable.h"
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

#ifdef __cplusplus
}
#endif

#endif /* ORVO_MOTION_API_H */
