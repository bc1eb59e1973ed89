// The DLL's entry: tells the engine how it is being unloaded before its destructor runs.
#include <windows.h>

#include "OrvoLifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(hModule);
    if (dwReason == DLL_PROCESS_DETACH) {
        // lpReserved is null for FreeLibrary (the loader lock is held: no thread can be joined),
        // non-null at process exit (every other thread is gone already).
        orvo::SetUnloadMode(lpReserved ? orvo::UnloadMode::ProcessExit : orvo::UnloadMode::LoaderLocked);
    }
    return TRUE;
}
