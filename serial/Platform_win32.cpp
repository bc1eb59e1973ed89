#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"
#include "SerialDevice.h"

namespace orvo {

namespace {

constexpr wchar_t kPortFileName[] = L"OrvoMotionApi.ports";

// The folder of a module's file, with its trailing backslash; empty when it cannot be found.
std::wstring ModuleFolder(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The linker's symbol for this module's own image: no loader call, which could need the loader
// lock that an unload holds.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE ThisModule() {
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

bool ReadWholeFile(const std::wstring& path, std::string& text) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    text.clear();
    char buffer[4096];
    DWORD got = 0;
    // A port map is a few lines; anything far longer is not one.
    while (text.size() < (1u << 20) && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return true;
}

}  // namespace

bool GetPortVariable(const std::string& name, std::string& value) {
    // The process's environment block, not the C runtime's copy of it: a host that sets a
    // variable through the system after start (SetEnvironmentVariable, .NET) is seen.
    std::vector<char> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        if (n < buffer.size()) {
            value.assign(buffer.data(), n);
            return true;
        }
        buffer.resize(n);
    }
}

std::string DefaultDevicePath(int nPortNum) {
    return "\\\\.\\COM" + std::to_string(nPortNum);
}

std::vector<std::string> PortFileTexts() {
    std::vector<std::string> texts;
    std::vector<std::wstring> folders = {ModuleFolder(ThisModule()), ModuleFolder(nullptr)};
    if (folders[1] == folders[0]) folders.pop_back();  // one file, read once
    for (const std::wstring& folder : folders) {
        std::string text;
        if (!folder.empty() && ReadWholeFile(folder + kPortFileName, text)) texts.push_back(text);
    }
    return texts;
}

int SaveLastError() {
    return static_cast<int>(GetLastError());
}

void RestoreLastError(int error) {
    SetLastError(static_cast<DWORD>(error));
}

void SetPosixError(int error) {
    DWORD code = ERROR_GEN_FAILURE;
    switch (error) {
        case EINVAL:
            code = ERROR_INVALID_PARAMETER;
            break;
        case ENOENT:
            code = WSAHOST_NOT_FOUND;
            break;
        case ETIMEDOUT:
            code = WSAETIMEDOUT;
            break;
        case ECONNRESET:
            code = WSAECONNRESET;
            break;
        case ECONNREFUSED:
            code = WSAECONNREFUSED;
            break;
        case EPROTONOSUPPORT:
            code = WSAEPROTONOSUPPORT;
            break;
        default:
            break;
    }
    SetLastError(code);
}

std::tm UtcTime(std::time_t seconds) {
    std::tm utc{};
    gmtime_s(&utc, &seconds);
    return utc;
}

std::FILE* OpenNoticeFile(const std::string& path) {
    return std::fopen(path.c_str(), "wN");
}

std::FILE* OpenTraceFile(const std::string& path) {
    return std::fopen(path.c_str(), "aN");  // N: not inherited by child processes
}

void ReleaseThreadState() {
    // The thread-detach notice, delivered by hand: the runtime's TLS callbacks (winpthreads,
    // thread-local destructors) are what the loader would call when this thread ends.
    const HMODULE module = ThisModule();
    // Addresses in the image as numbers: the headers lie beyond what __ImageBase declares.
    const uintptr_t base = reinterpret_cast<uintptr_t>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<uintptr_t>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0) return;
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    for (auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
         callback != nullptr && *callback != nullptr; ++callback)
        (*callback)(module, DLL_THREAD_DETACH, nullptr);
}

// Taken from the import table, which the loader filled in: no GetProcAddress, which could need
// the loader lock that the unload holds.
template <typename Function>
PAPCFUNC AsApc(Function* function) {
    return reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(function));
}

void ParkThisThread(void* hParkedEvent) {
    ReleaseThreadState();
    // Two calls queued to this thread, both in kernel32: the signal that it is parked, then its
    // end. The alertable wait below runs them in that order and returns only once all have run,
    // which never happens: from the signal on, no code of the library runs on this thread. Its
    // end waits for the loader lock, so it completes once the unload is over.
    const HANDLE self = GetCurrentThread();
    QueueUserAPC(AsApc(&SetEvent), self, reinterpret_cast<ULONG_PTR>(hParkedEvent));
    QueueUserAPC(AsApc(&ExitThread), self, 0);
    for (;;) SleepEx(INFINITE, TRUE);
}

void ReportReaderStartTimeout() {
    SetLastError(ERROR_POSSIBLE_DEADLOCK);
}

uint32_t PlatformTickCount() {
    return GetTickCount();
}

}  // namespace orvo
