// A host that loads the DLL by name, opens its COM port and unloads with the port still open, then
// loads it again, opens the same port and exits with it open. A watchdog ends a hang with code 3.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

using OpenFn = int(__cdecl*)(int, int);
using AliveFn = int(__cdecl*)(int, unsigned char, int*);

DWORD WINAPI Watchdog(LPVOID) {
    Sleep(60000);
    std::fprintf(stderr, "unload host: hung\n");
    std::fflush(stderr);
    ExitProcess(3);
}

bool OpenAndProbe(HMODULE dll, int port) {
    auto open =
        reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ORVOTech_QDRV_OpenComm")));
    auto alive = reinterpret_cast<AliveFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "ORVOTech_QDRV_Sync_IsModuleAlive")));
    if (!open || !alive) return false;
    if (open(port, 115200) != 1) {
        std::fprintf(stderr, "unload host: COM%d did not open\n", port);
        return false;
    }
    int value = 0;
    const int result = alive(port, 1, &value);
    std::printf("COM%d open, module 1 answers %d with %d\n", port, result, value);
    return result == 100 && value == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int port = std::atoi(std::getenv("ORVO_TEST_COM") ? std::getenv("ORVO_TEST_COM") : "0");
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));

    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll || !OpenAndProbe(dll, port)) return 1;
    const DWORD start = GetTickCount();
    if (!FreeLibrary(dll)) return 1;
    const DWORD took = GetTickCount() - start;
    std::printf("unloaded with the port open in %lu ms\n", static_cast<unsigned long>(took));
    // The library gives a reader 5 s to park before it leaks the port rather than free it under a
    // running thread. Under Wine no handle count tells the two apart, so the fallback shows only as
    // that wait: a margin of seconds, not a measure of speed.
    if (took >= 4000) {
        std::fprintf(stderr, "unload host: the reader did not park; the port was left open\n");
        return 1;
    }

    dll = LoadLibraryA(argv[1]);
    if (!dll) return 1;
    std::printf("loaded again\n");
    if (!OpenAndProbe(dll, port)) return 1;  // the first unload let go of the port
    std::printf("exiting with the port open\n");
    std::fflush(stdout);
    return 0;
}
