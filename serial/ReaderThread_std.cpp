// The reader thread where the platform's own threads need no special set-up.
#include <system_error>
#include <thread>

#include "ReaderThread.h"

namespace orvo {

struct CReaderThread::Impl {
    std::thread thread;
};

CReaderThread::CReaderThread() : m_impl(std::make_unique<Impl>()) {}

CReaderThread::~CReaderThread() {
    // Destroying a std::thread that is still joinable ends the process, so the destructor waits
    // for the reader to return.
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

bool CReaderThread::Start(void (*pfnRun)(void*), void* pArg) {
    // The std::thread constructor reports a failed start by throwing; callers of Start expect
    // false instead.
    try {
        m_impl->thread = std::thread(pfnRun, pArg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CReaderThread::Joinable() const {
    return m_impl->thread.joinable();
}

void CReaderThread::Join() {
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

void CReaderThread::Detach() {
    // Afterwards the thread is no longer joinable, so a later Join or the destructor does not wait
    // for it.
    if (m_impl->thread.joinable()) m_impl->thread.detach();
}

// No fork here.
void RegisterForkHandlers(void (*)(), void (*)(), void (*)()) {}

}  // namespace orvo
