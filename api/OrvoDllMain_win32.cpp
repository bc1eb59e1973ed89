// The DLL's entry: tells the engine how it is being unloaded before its destructor runs.
#include <windows.h>

#include "OrvoLifetime.h"
#include "Platform.h"

namespace {

// Made before every other object of the library, so destroyed after them all: the last code of an
// unload by FreeLibrary. The unloading thread lives on, but no thread-detach notice will reach the
// library for it once it is gone: what the library's runtime keeps for it (the thread library's
// record with its handles, thread-local objects) is given back here, or each reload would leak it.
struct CLastAtUnload {
    ~CLastAtUnload() {
        if (orvo::GetUnloadMode() == orvo::UnloadMode::LoaderLocked) orvo::ReleaseThreadState();
    }
};
CLastAtUnload g_lastAtUnload __attribute__((init_priority(101)));

}  // namespace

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
