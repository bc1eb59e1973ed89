// The reader thread of a port, and the process's fork hooks. The POSIX build starts it with a small stack of
// its own: a reader only waits, cuts frames and queues them, and a host with many ports should not reserve
// the process default (often 8 MiB) for each.
#pragma once

#include <memory>

namespace orvo {

class CReaderThread {
  public:
    CReaderThread();
    ~CReaderThread();
    CReaderThread(const CReaderThread&) = delete;
    CReaderThread& operator=(const CReaderThread&) = delete;

    // False when the thread could not be started.
    bool Start(void (*pfnRun)(void*), void* pArg);
    bool Joinable() const;
    void Join();
    void Detach();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs the handlers around every fork of the process, where the platform forks; once per process.
void RegisterForkHandlers(void (*pfnPrepare)(), void (*pfnParent)(), void (*pfnChild)());

}  // namespace orvo
