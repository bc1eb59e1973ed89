// A plain MinGW DLL with static TLS, as a host's other plug-ins are: it counts the threads that the
// loader reports starting in the process, and it is loaded after the port has been used to show
// that the loader still works.
#include <windows.h>

namespace {
volatile LONG g_threadStarts = 0;
thread_local int t_touched = 0;  // gives the DLL a TLS directory of its own
}  // namespace

extern "C" __declspec(dllexport) long OrvoTestThreadStarts() {
    return g_threadStarts;
}

extern "C" __declspec(dllexport) int OrvoTestTouchTls() {
    return ++t_touched;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_threadStarts);
    return TRUE;
}
