// Hosts that load, use and unload the DLL by name the way long-running integrators do, each stage
// under a watchdog: a hang ends the run with code 3 and names the stage.
//   lifecycle_host reload DLL            300 round trips, idle 0.5 s, FreeLibrary with the port
//                                        open, LoadLibrary again, reopen and a round trip
//   lifecycle_host close-reload DLL      the same with CloseComm(-1) before FreeLibrary
//   lifecycle_host other-dll DLL OTHER   300 round trips, idle 0.5 s, then load another MinGW DLL
//                                        with static TLS and use it
//   lifecycle_host plugin PLUGIN         load a plug-in whose global object opens the port while
//                                        the loader initialises it, then open from a plain call
//   lifecycle_host idle-threads DLL COUNTER MAX
//                                        threads started in 0.5 s of idling with a port open,
//                                        counted by COUNTER's DllMain; fails above MAX
//   lifecycle_host cycles N open|closed DLL
//                                        N cycles of LoadLibrary, OpenComm, 5 round trips and
//                                        FreeLibrary, with the port left open or CloseComm(-1)
//                                        first; fails when the process's threads or handles grow
//                                        with the cycles
//   lifecycle_host repeat N SCENARIO ARGS...   runs a scenario N times, each in a new process
// The COM port is ORVO_TEST_COM; the simulator answers modules 1 and 3 on it.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFn = int(__cdecl*)(int, int);
using AliveFn = int(__cdecl*)(int, unsigned char, int*);
using CloseFn = void(__cdecl*)(int);
using CountFn = long(__cdecl*)();
using IntFn = int(__cdecl*)();
using ErrorFn = unsigned long(__cdecl*)();

constexpr DWORD kStageLimitMs = 30000;  // no stage takes this long unless it hangs

HANDLE g_stageStarted = nullptr;
const char* volatile g_stage = "start";

DWORD WINAPI Watchdog(LPVOID) {
    while (WaitForSingleObject(g_stageStarted, kStageLimitMs) == WAIT_OBJECT_0) {
    }
    std::fprintf(stderr, "hung in stage: %s\n", g_stage);
    std::fflush(stderr);
    ExitProcess(3);
}

void Stage(const char* name) {
    g_stage = name;
    std::printf("stage: %s\n", name);
    std::fflush(stdout);
    SetEvent(g_stageStarted);
}

int Fail(const char* what) {
    std::fprintf(stderr, "failed: %s (in stage %s)\n", what, g_stage);
    return 1;
}

template <typename Fn>
Fn Proc(HMODULE dll, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

int ComPort() {
    const char* text = std::getenv("ORVO_TEST_COM");
    return text ? std::atoi(text) : 0;
}

// Opens the port and does nRoundTrips waiting round trips with module 1.
bool OpenAndUse(HMODULE dll, int nRoundTrips) {
    const auto open = Proc<OpenFn>(dll, "ORVOTech_QDRV_OpenComm");
    const auto alive = Proc<AliveFn>(dll, "ORVOTech_QDRV_Sync_IsModuleAlive");
    if (!open || !alive || open(ComPort(), 115200) != 1) return false;
    for (int i = 0; i < nRoundTrips; ++i) {
        int value = 0;
        if (alive(ComPort(), 1, &value) != 100 || value != 1) return false;
    }
    return true;
}

int Reload(const char* dllName, bool closeFirst) {
    Stage("load");
    HMODULE dll = LoadLibraryA(dllName);
    if (!dll) return Fail("LoadLibrary");
    Stage("300 round trips");
    if (!OpenAndUse(dll, 300)) return Fail("round trips");
    Stage("idle");
    Sleep(500);  // the idle spell of the scenario, not a synchronisation
    if (closeFirst) {
        Stage("CloseComm(-1)");
        Proc<CloseFn>(dll, "ORVOTech_QDRV_CloseComm")(-1);
    }
    Stage(closeFirst ? "FreeLibrary with the ports closed" : "FreeLibrary with the port open");
    if (!FreeLibrary(dll)) return Fail("FreeLibrary");
    Stage("load again");
    dll = LoadLibraryA(dllName);
    if (!dll) return Fail("LoadLibrary again");
    Stage("reopen");
    if (!OpenAndUse(dll, 1)) return Fail("reopen and a round trip");
    Stage("done");
    return 0;
}

int OtherDll(const char* dllName, const char* otherName) {
    Stage("load");
    HMODULE dll = LoadLibraryA(dllName);
    if (!dll) return Fail("LoadLibrary");
    Stage("300 round trips");
    if (!OpenAndUse(dll, 300)) return Fail("round trips");
    Stage("idle");
    Sleep(500);  // the idle spell of the scenario, not a synchronisation
    Stage("load another MinGW DLL");
    HMODULE other = LoadLibraryA(otherName);
    if (!other) return Fail("LoadLibrary of the other DLL");
    const auto touch = Proc<IntFn>(other, "OrvoTestTouchTls");
    if (!touch || touch() != 1) return Fail("the other DLL's thread-local");
    Stage("close and unload both");
    Proc<CloseFn>(dll, "ORVOTech_QDRV_CloseComm")(-1);
    if (!FreeLibrary(other) || !FreeLibrary(dll)) return Fail("FreeLibrary");
    Stage("done");
    return 0;
}

int Plugin(const char* pluginName) {
    Stage("load the plug-in that opens a port while it loads");
    HMODULE plugin = LoadLibraryA(pluginName);
    if (!plugin) return Fail("LoadLibrary of the plug-in");
    const int result = Proc<IntFn>(plugin, "PluginOpenResultAtLoad")();
    const unsigned long error = Proc<ErrorFn>(plugin, "PluginOpenErrorAtLoad")();
    std::printf("open while loading: %d, GetLastError %lu\n", result, error);
    // Under the loader lock the reader cannot start: the open fails and says why, rather than hang.
    // Where a loader lets the thread start, the open simply succeeds.
    if (result == 0 && error != ERROR_POSSIBLE_DEADLOCK) return Fail("the failed open's GetLastError");
    if (result != 0 && result != 1) return Fail("the open's result");
    if (result == 1) Proc<void(__cdecl*)()>(plugin, "PluginClose")();
    Stage("open from a plain call after the load");
    if (Proc<IntFn>(plugin, "PluginOpenAndProbe")() != 1) return Fail("open and round trip after the load");
    Stage("close and unload");
    Proc<void(__cdecl*)()>(plugin, "PluginClose")();
    if (!FreeLibrary(plugin)) return Fail("FreeLibrary of the plug-in");
    Stage("done");
    return 0;
}

int IdleThreads(const char* dllName, const char* counterName, long maxStarts) {
    Stage("load the counter and the library");
    HMODULE counter = LoadLibraryA(counterName);
    HMODULE dll = LoadLibraryA(dllName);
    if (!counter || !dll) return Fail("LoadLibrary");
    const auto starts = Proc<CountFn>(counter, "OrvoTestThreadStarts");
    Stage("open and a round trip");
    if (!OpenAndUse(dll, 1)) return Fail("open and a round trip");
    Stage("idle");
    const long before = starts();
    Sleep(500);  // the measuring window, not a synchronisation
    const long started = starts() - before;
    std::printf("threads started in 0.5 s of idling with the port open: %ld (%ld per second)\n", started,
                started * 2);
    Proc<CloseFn>(dll, "ORVOTech_QDRV_CloseComm")(-1);
    Stage("done");
    return started <= maxStarts ? 0 : Fail("threads started while idle");
}

// This process's threads, from a snapshot of the system's.
long ThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// This process's open handles: GetProcessHandleCount, or, where that reads 0 (older Wine), the
// entries of the system's handle table that name this process.
long HandleCount(const char*& how) {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        how = "GetProcessHandleCount";
        return static_cast<long>(count);
    }
    how = "NtQuerySystemInformation(SystemHandleInformation)";
    struct Entry {
        ULONG pid;
        UCHAR type;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(16, &buffer[0], static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        if (buffer.size() > (1u << 28)) return -1;
        buffer.resize(buffer.size() * 2);
    }
    const ULONG entries = *reinterpret_cast<const ULONG*>(buffer.data());
    const Entry* first = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    long mine = 0;
    for (ULONG i = 0; i < entries; ++i)
        if (first[i].pid == GetCurrentProcessId()) ++mine;
    return mine;
}

// The stress of a host that reloads the library again and again: every cycle must give back what
// it took, threads and handles alike. Counted after a few cycles, when whatever a first use sets up
// for good (the C runtime's, Winsock's, Wine's own) is there.
int Cycles(long cycles, bool leaveOpen, const char* dllName) {
    constexpr long kWarmUp = 5;
    long threadsBefore = 0, handlesBefore = 0;
    const char* how = "";
    for (long cycle = 1; cycle <= cycles + kWarmUp; ++cycle) {
        Stage(leaveOpen ? "load, open, 5 round trips, unload with the port open"
                        : "load, open, 5 round trips, close, unload");
        HMODULE dll = LoadLibraryA(dllName);
        if (!dll) return Fail("LoadLibrary");
        if (!OpenAndUse(dll, 5)) return Fail("open and 5 round trips");
        if (!leaveOpen) Proc<CloseFn>(dll, "ORVOTech_QDRV_CloseComm")(-1);
        if (!FreeLibrary(dll)) return Fail("FreeLibrary");
        if (cycle == kWarmUp) {
            threadsBefore = ThreadCount();
            handlesBefore = HandleCount(how);
        }
    }
    Stage("count");
    // A parked reader that has not yet ended is a thread of the last cycle, not a growth.
    long threads = ThreadCount();
    for (int i = 0; i < 100 && threads > threadsBefore; ++i) {
        Sleep(50);  // waits for the last cycle's reader to finish ending, with a deadline
        threads = ThreadCount();
    }
    const long handles = HandleCount(how);
    std::printf("%ld cycles with the port %s: threads %ld -> %ld, handles %ld -> %ld (%s)\n", cycles,
                leaveOpen ? "left open" : "closed", threadsBefore, threads, handlesBefore, handles, how);
    if (threadsBefore <= 0 || handlesBefore <= 0) return Fail("counting threads and handles");
    // A few of slack for what the system itself keeps in a cache; growth by the cycle is far more.
    if (threads > threadsBefore + 1) return Fail("threads grew with the cycles");
    if (handles > handlesBefore + 8) return Fail("handles grew with the cycles");
    Stage("done");
    return 0;
}

// Runs the same program with args in a new process, N times; each run must end with 0.
int Repeat(int times, const std::string& args) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    int passed = 0;
    for (int run = 1; run <= times; ++run) {
        std::string line = "\"" + std::string(self) + "\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
            return Fail("CreateProcess");
        DWORD code = 4;
        // Each run has its own watchdog; this one only outlives it.
        if (WaitForSingleObject(pi.hProcess, 4 * kStageLimitMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 3);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::printf("run %d of %d: exit code %lu\n", run, times, static_cast<unsigned long>(code));
        std::fflush(stdout);
        if (code == 0) ++passed;
    }
    std::printf("%d of %d runs passed\n", passed, times);
    return passed == times ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string scenario = argv[1];
    if (scenario == "repeat") {
        std::string rest;
        for (int i = 3; i < argc; ++i) rest += std::string(i > 3 ? " \"" : "\"") + argv[i] + "\"";
        return Repeat(std::atoi(argv[2]), rest);
    }
    if (ComPort() == 0) return Fail("ORVO_TEST_COM is not set: run through run-under-wine.sh");
    g_stageStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    if (scenario == "reload" || scenario == "close-reload")
        return Reload(argv[2], scenario == "close-reload");
    if (scenario == "other-dll" && argc == 4) return OtherDll(argv[2], argv[3]);
    if (scenario == "plugin") return Plugin(argv[2]);
    if (scenario == "cycles" && argc == 5)
        return Cycles(std::atol(argv[2]), std::strcmp(argv[3], "open") == 0, argv[4]);
    if (scenario == "idle-threads" && argc == 5) return IdleThreads(argv[2], argv[3], std::atol(argv[4]));
    return 2;
}
