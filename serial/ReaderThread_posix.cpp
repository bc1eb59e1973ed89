#include <pthread.h>

#include "ReaderThread.h"

namespace orvo {

namespace {
// Room for the reader's frames of poll, read and the queue's lock, many times over.
constexpr size_t kReaderStackSize = 256 * 1024;

struct StartArgs {
    void (*pfnRun)(void*) = nullptr;
    void* pArg = nullptr;
};

// The arguments live in the starter's object, not on the heap: a first free() on the reader
// would give it a malloc arena of its own (64 MiB of address space on 64-bit glibc).
void* Trampoline(void* pStart) {
    const StartArgs* args = static_cast<StartArgs*>(pStart);
    args->pfnRun(args->pArg);
    return nullptr;
}
}  // namespace

struct CReaderThread::Impl {
    pthread_t thread{};
    bool joinable = false;
    StartArgs args;
};

CReaderThread::CReaderThread() : m_impl(std::make_unique<Impl>()) {}

CReaderThread::~CReaderThread() {
    if (m_impl->joinable) Join();
}

bool CReaderThread::Start(void (*pfnRun)(void*), void* pArg) {
    if (m_impl->joinable) return false;
    m_impl->args = StartArgs{pfnRun, pArg};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kReaderStackSize);
    const int rc = pthread_create(&m_impl->thread, &attr, &Trampoline, &m_impl->args);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    m_impl->joinable = true;
    return true;
}

bool CReaderThread::Joinable() const {
    return m_impl->joinable;
}

void CReaderThread::Join() {
    if (!m_impl->joinable) return;
    pthread_join(m_impl->thread, nullptr);
    m_impl->joinable = false;
}

void CReaderThread::Detach() {
    if (!m_impl->joinable) return;
    pthread_detach(m_impl->thread);
    m_impl->joinable = false;
}

void RegisterForkHandlers(void (*pfnPrepare)(), void (*pfnParent)(), void (*pfnChild)()) {
    pthread_atfork(pfnPrepare, pfnParent, pfnChild);
}

}  // namespace orvo
