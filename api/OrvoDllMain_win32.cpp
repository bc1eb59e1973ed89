// The DLL's entry: tells the engine how it is being unloaded before its destructor runs.
#include <windows.h>

#include "OrvoLifetime.h"

// No DisableThreadLibraryCalls: the DLL carries static TLS (the C++ runtime's thread-locals), for
// which the loader must see every thread start and end, and so refuses the call.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*hModule*/, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_DETACH) {
        // lpReserved is null for FreeLibrary (the loader lock is held: no thread can be joined),
        // non-null at process exit (every other thread is gone already).
        orvo::SetUnloadMode(lpReserved ? orvo::UnloadMode::ProcessExit : orvo::UnloadMode::LoaderLocked);
    }
    return TRUE;
}
