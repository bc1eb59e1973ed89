// The reader thread on Windows: a system thread, not one of the thread library's, so that a
// reader that has to end under an unload (see ParkThisThread) leaves no record of its own behind.
#include <windows.h>

#include <new>

#include "ReaderThread.h"

namespace orvo {

namespace {

// Handed to the thread, which frees it: the thread may outlive the object that started it.
struct StartArgs {
    void (*pfnRun)(void*);
    void* pArg;
};

DWORD WINAPI Trampoline(LPVOID pStart) {
    const StartArgs args = *static_cast<StartArgs*>(pStart);
    delete static_cast<StartArgs*>(pStart);
    args.pfnRun(args.pArg);
    return 0;
}

}  // namespace

struct CReaderThread::Impl {
    HANDLE hThread = nullptr;
};

CReaderThread::CReaderThread() : m_impl(std::make_unique<Impl>()) {}

CReaderThread::~CReaderThread() {
    Join();
}

bool CReaderThread::Start(void (*pfnRun)(void*), void* pArg) {
    auto* args = new (std::nothrow) StartArgs{pfnRun, pArg};
    if (args == nullptr) return false;
    m_impl->hThread = CreateThread(nullptr, 0, Trampoline, args, 0, nullptr);
    if (m_impl->hThread != nullptr) return true;
    delete args;
    return false;
}

bool CReaderThread::Joinable() const {
    return m_impl->hThread != nullptr;
}

void CReaderThread::Join() {
    if (m_impl->hThread == nullptr) return;
    WaitForSingleObject(m_impl->hThread, INFINITE);
    CloseHandle(m_impl->hThread);
    m_impl->hThread = nullptr;
}

void CReaderThread::Detach() {
    if (m_impl->hThread == nullptr) return;
    CloseHandle(m_impl->hThread);
    m_impl->hThread = nullptr;
}

// No fork here.
void RegisterForkHandlers(void (*)(), void (*)(), void (*)()) {}

}  // namespace orvo
