/* A host as Visual Studio builds one: compiled by clang-cl in MSVC mode and linked by lld-link
 * against OrvoMotionApi.lib (with /SAFESEH on x86) and a kernel32 import library, with no C runtime
 * and no MinGW code at all, so that only the import library and the header decide whether it works.
 * It talks to module 1 of the simulator on COM<ORVO_TEST_COM> and exits with the number of failed
 * checks. */
#include "OrvoMotionApi.h"

/* The few kernel32 functions it needs, declared here: the Windows SDK's headers are not at hand. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long nStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* lpBuffer, unsigned long nToWrite,
                                              unsigned long* lpWritten, void* lpOverlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* lpName, char* lpBuffer,
                                                                      unsigned long nSize);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int uExitCode);

static void Print(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void PrintNumber(long value) {
    char digits[16];
    int i = 15;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    digits[i] = 0;
    do {
        digits[--i] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[--i] = '-';
    Print(digits + i);
}

static unsigned failures = 0;

static void Check(int ok, const char* what, long got) {
    Print(ok ? "ok   " : "FAIL ");
    Print(what);
    Print(": ");
    PrintNumber(got);
    Print("\r\n");
    if (!ok) ++failures;
}

void __cdecl mainCRTStartup(void) {
    char text[8] = {0};
    int port = 0, value = 0, result, i;
    tagMotorStatus status;
    const unsigned char* version;
    if (GetEnvironmentVariableA("ORVO_TEST_COM", text, sizeof text) == 0) {
        Print("ORVO_TEST_COM is not set: run through run-under-wine.sh\r\n");
        ExitProcess(2);
    }
    for (i = 0; text[i] >= '0' && text[i] <= '9'; ++i) port = port * 10 + (text[i] - '0');

    /* Each call is made before its check, whose arguments the MSVC ABI evaluates right to left. */
    Check(sizeof(tagMotorStatus) == 60, "the status record's size", (long)sizeof(tagMotorStatus));
    result = ORVOTech_QDRV_OpenComm(port, 115200);
    Check(result == 1, "OpenComm", result);
    result = ORVOTech_QDRV_Sync_IsModuleAlive(port, 1, &value);
    Check(result == 100 && value == 1, "module 1 alive", value);
    result = ORVOTech_QDRV_Sync_MoveAbsolute(port, 1, 1234, &value);
    Check(result == 100, "MoveAbsolute 1234", result);
    value = -1;
    result = ORVOTech_QDRV_Sync_GetAxisParam(port, 1, 0, &value);
    Check(result == 100 && value == 1234, "target position", value);
    version = ORVOTech_QDRV_GetFirmwareVersion(port, 1);
    Check(version != 0 && version[0] == 'O', "firmware version's first letter", version ? version[0] : 0);
    for (i = 0; i < 15; ++i) ((int32_t*)&status)[i] = -7;
    result = ORVOTech_QDRV_GetAllStatus(port, 1, &status);
    Check(result == 100 && status.nActualPos != -7, "GetAllStatus: position", status.nActualPos);
    Check(status.nDigitalOutput2Again != -7, "the status record's last field", status.nDigitalOutput2Again);
    value = 5;
    result = ORVOTech_QDRV_Sync_IsModuleAlive(port, 9, &value);
    Check(result == -3 && value == 5, "silent module 9: time-out", result);
    ORVOTech_QDRV_CloseComm(-1);
    result = ORVOTech_QDRV_IsPortOpen(port);
    Check(result == 0, "closed", result);
    Print(failures ? "MSVC host: checks failed\r\n" : "MSVC host: all checks passed\r\n");
    ExitProcess(failures);
}
