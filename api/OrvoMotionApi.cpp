// The exported functions: thin mappings of each operation onto the one engine.
#define ORVO_BUILDING_LIBRARY
#define ORVO_POINTER_OUTPUTS  // the library checks out-pointers for null, which references cannot be

#include "OrvoMotionApi.h"

#include "OrvoMotorCmd.h"

#include "OrvoApiSupport.h"

// Command functions: both forms of every ORVO_COMMAND row.
#define ORVO_ANY true
// Both ends are allowed: for SetMicroStep's 0 to 8, a value of 8 is sent and 9 returns -4.
#define ORVO_RANGE(arg, lo, hi) ((arg) >= (lo) && (arg) <= (hi))
// Has no lower bound, so a negative value passes the check and is sent as it is.
#define ORVO_AT_MOST(arg, hi) ((arg) <= (hi))
// Tests only the low byte because Rotate casts nDir to that byte for its command: 257 becomes 1
// and passes, while 259 would become 3, the stop command, and is refused.
#define ORVO_ROTATION(dir) (((dir)&0xFF) == 1 || ((dir)&0xFF) == 2)  // other values are other commands
// The row's parameter list comes in parentheses so that its commas stay inside one macro argument;
// ORVO_UNPAREN takes them off again. The check, command and value expressions are expanded inside
// the function body, so they use the row's own parameter names, and each row must call its first
// two nPortNum and nModuleId. The check runs before the engine is called, so on -4 nRetValue keeps
// its old content.
#define ORVO_COMMAND(op, params, cmd, type, motor, value, check)                            \
    extern "C" int ORVO_CALL ORVOTech_QDRV_##op(ORVO_UNPAREN params) {                      \
        if (!(check)) return orvo::kResultOutOfRange;                                       \
        return g_Cmd.SendCmd(nPortNum, nModuleId, (cmd), (type), (motor), (value));         \
    }                                                                                       \
    extern "C" int ORVO_CALL ORVOTech_QDRV_Sync_##op(ORVO_UNPAREN params, int* nRetValue) { \
        if (!(check)) return orvo::kResultOutOfRange;                                       \
        int scratch = 0;                                                                    \
        return g_Cmd.SyncCmd(nPortNum, nModuleId, (cmd), (type), (motor), (value),          \
                             OutOrScratch(nRetValue, scratch));                             \
    }
// These rows expand to nothing here: a new ORVO_FUNCTION row gets its declaration from the table
// but needs a body written by hand.
#define ORVO_FUNCTION(result, name, params)
#include "OrvoMotionTable.h"
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

// Functions with behaviour of their own.
extern "C" {

int ORVO_CALL ORVOTech_QDRV_OpenComm(int nPortNum, int dwBaudRate) {
    return g_Cmd.OpenComm(nPortNum, dwBaudRate);
}

void ORVO_CALL ORVOTech_QDRV_CloseComm(int nPortNum) {
    g_Cmd.CloseComm(nPortNum);
}

int ORVO_CALL ORVOTech_QDRV_IsPortOpen(int nPortNum) {
    const auto port = g_Cmd.FindComm(nPortNum);
    // Finding the port is not enough for a 1: it must also report itself open.
    return port && port->IsOpen() ? 1 : 0;
}

int ORVO_CALL ORVOTech_QDRV_SetCurrentPort(int nPortNum) {
    return g_Cmd.FindComm(nPortNum) ? 1 : 0;
}

void ORVO_CALL ORVOTech_QDRV_SetTimeout(int nPortNum, int dwWaitTime) {
    g_Cmd.SetTimeout(nPortNum, dwWaitTime);
}

unsigned char* ORVO_CALL ORVOTech_QDRV_GetFirmwareVersion(int nPortNum, unsigned char nModuleId) {
    return g_Cmd.GetFirmwareVersion(nPortNum, nModuleId);
}

int ORVO_CALL ORVOTech_QDRV_GetNodeCount(int nPortNum, int nMaxModuleId) {
    return g_Cmd.GetNodeCount(nPortNum, nMaxModuleId);
}

int ORVO_CALL ORVOTech_QDRV_GetQueueCount(int nPortNum) {
    const auto port = g_Cmd.FindComm(nPortNum);
    // -1 keeps an unknown port apart from an open one with an empty queue, which gives 0.
    return port ? port->GetQueueCount() : -1;
}

void ORVO_CALL ORVOTech_QDRV_EmptyQueue(int nPortNum) {
    g_Cmd.EmptyQueue(nPortNum);
}

int ORVO_CALL ORVOTech_QDRV_GetReply(int nPortNum, int* nValue) {
    // These locals take the fields this form does not hand out. The reply leaves the queue all the
    // same, so a caller that needs the id or command must use a longer form from the start.
    unsigned char id = 0, cmd = 0, type = 0;
    int value = 0;
    return g_Cmd.GetReply(nPortNum, id, cmd, OutOrScratch(nValue, value), type);
}

int ORVO_CALL ORVOTech_QDRV_GetReply3(int nPortNum, unsigned char* nModuleId, unsigned char* nCmd,
                                      int* nValue) {
    unsigned char id = 0, cmd = 0, type = 0;
    int value = 0;
    // Each pointer may be null on its own; only that field is then lost.
    return g_Cmd.GetReply(nPortNum, OutOrScratch(nModuleId, id), OutOrScratch(nCmd, cmd),
                          OutOrScratch(nValue, value), type);
}

int ORVO_CALL ORVOTech_QDRV_GetReply4(int nPortNum, unsigned char* nModuleId, unsigned char* nCmd,
                                      int* nValue, unsigned char* nType) {
    unsigned char id = 0, cmd = 0, type = 0;
    int value = 0;
    return g_Cmd.GetReply(nPortNum, OutOrScratch(nModuleId, id), OutOrScratch(nCmd, cmd),
                          OutOrScratch(nValue, value), OutOrScratch(nType, type));
}

int ORVO_CALL ORVOTech_QDRV_WaitAndGetReply(int nPortNum, int* nValue) {
    int value = 0;
    // The number of out-arguments picks the engine's overload; this one asks for the value alone.
    return g_Cmd.WaitAndGetReply(nPortNum, OutOrScratch(nValue, value));
}

int ORVO_CALL ORVOTech_QDRV_WaitAndGetReply3(int nPortNum, unsigned char* nModuleId, unsigned char* nCmd,
                                             int* nValue) {
    unsigned char id = 0, cmd = 0;
    int value = 0;
    return g_Cmd.WaitAndGetReply(nPortNum, OutOrScratch(nModuleId, id), OutOrScratch(nCmd, cmd),
                                 OutOrScratch(nValue, value));
}

int ORVO_CALL ORVOTech_QDRV_WaitAndGetReply4(int nPortNum, unsigned char* nModuleId, unsigned char* nCmd,
                                             int* nValue, unsigned char* nType) {
    unsigned char id = 0, cmd = 0, type = 0;
    int value = 0;
    return g_Cmd.WaitAndGetReply(nPortNum, OutOrScratch(nModuleId, id), OutOrScratch(nCmd, cmd),
                                 OutOrScratch(nValue, value), OutOrScratch(nType, type));
}

unsigned char* ORVO_CALL ORVOTech_QDRV_GetSendPacket(int /*nPortNum*/) {
    // The host gets the engine's own buffer, so it must not free it and has to copy bytes it wants
    // to keep.
    return g_Cmd.m_bySendPacket;
}

unsigned char* ORVO_CALL ORVOTech_QDRV_GetRecvPacket(int /*nPortNum*/) {
    return g_Cmd.m_byRecvPacket;
}

int ORVO_CALL ORVOTech_QDRV_EnableTypeField(int nPortNum, unsigned char nModuleId, unsigned char bOnOff) {
    g_Cmd.SetTypeField(nPortNum, nModuleId, bOnOff);
    // For module 3 and bOnOff 1 this sends module 3, command 9, type 92, motor 0, value 1.
    // SetGlobalParam could send the same frame, but would leave the library's type-field setting
    // unchanged.
    return g_Cmd.SendCmd(nPortNum, nModuleId, 9, 92, 0, bOnOff);
}

int ORVO_CALL ORVOTech_QDRV_Sync_EnableTypeField(int nPortNum, unsigned char nModuleId, unsigned char bOnOff,
                                                 int* nRetValue) {
    // Must come before the exchange, so that the reply to this very command is already read under
    // the new setting.
    g_Cmd.SetTypeField(nPortNum, nModuleId, bOnOff);
    int scratch = 0;
    return g_Cmd.SyncCmd(nPortNum, nModuleId, 9, 92, 0, bOnOff, OutOrScratch(nRetValue, scratch));
}

}  // extern "C"
