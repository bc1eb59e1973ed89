// A plug-in as hosts write them: a global object that opens a COM port in its constructor, which
// runs while the loader initialises the DLL, under the loader lock.
#include <windows.h>

#include <cstdlib>

#include "OrvoMotionApi.h"

namespace {

int ComPort() {
    const char* text = std::getenv("ORVO_TEST_COM");
    return text ? std::atoi(text) : 0;
}

struct PortAtLoad {
    PortAtLoad() {
        SetLastError(0);
        result = ORVOTech_QDRV_OpenComm(ComPort(), 115200);
        error = GetLastError();
    }
    int result = -1;
    DWORD error = 0;
} g_portAtLoad;

}  // namespace

extern "C" __declspec(dllexport) int PluginOpenResultAtLoad() {
    return g_portAtLoad.result;
}

extern "C" __declspec(dllexport) unsigned long PluginOpenErrorAtLoad() {
    return g_portAtLoad.error;
}

// After the load, the same open from an ordinary call: 1, and module 1 answers.
extern "C" __declspec(dllexport) int PluginOpenAndProbe() {
    if (ORVOTech_QDRV_OpenComm(ComPort(), 115200) != 1) return 0;
    int value = 0;
    return ORVOTech_QDRV_Sync_IsModuleAlive(ComPort(), 1, value) == 100 && value == 1;
}

extern "C" __declspec(dllexport) void PluginClose() {
    ORVOTech_QDRV_CloseComm(-1);
}
