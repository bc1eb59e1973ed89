// One COM port: its device, the reader thread and the queue of whole 9-byte frames received.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "SerialDevice.h"

namespace orvo {

// Scoped lock over a critical section; a null section makes it a no-op.
class CSimpleSyncObject {
  public:
    explicit CSimpleSyncObject(std::mutex* pSection) : m_pSection(pSection) {
        if (m_pSection) m_pSection->lock();
    }
    virtual ~CSimpleSyncObject() {
        if (m_pSection) m_pSection->unlock();
    }
    CSimpleSyncObject(const CSimpleSyncObject&) = delete;
    CSimpleSyncObject& operator=(const CSimpleSyncObject&) = delete;

  private:
    std::mutex* m_pSection;
};

class COrvo485Serial {
  public:
    static constexpr int kFrameSize = 9;
    static constexpr int kReadBufSize = COrvoSerialDevice::kQueueSize;
    static constexpr uint32_t kDefaultReadTimeout = 100;

    COrvo485Serial();
    ~COrvo485Serial();
    COrvo485Serial(const COrvo485Serial&) = delete;
    COrvo485Serial& operator=(const COrvo485Serial&) = delete;

    // 1 when the port is open, set up and its reader runs; 0 otherwise, with nothing left open.
    int OpenComm(int nPortNum, int dwBaudRate);
    void CloseComm();
    bool IsOpen() const { return m_hComm != nullptr; }

    // 1 when all nLength bytes were written, 0 otherwise.
    int SendData(const uint8_t* szBuffer, int nLength);
    // Takes the oldest frame: 1 and its first nLength bytes (clipped to the frame), or 0 when empty.
    int GetFromQueue(uint8_t* pData, int nLength);
    void EmptyQueue();
    int GetQueueCount();
    // Waits up to dwMilliseconds for the queue to hold a frame; true when it does.
    // With dwSpinMicroseconds, first watches the queue that long without sleeping: a reply that
    // comes within it needs no wake-up of the waiting thread.
    bool WaitForFrames(uint32_t dwMilliseconds, uint32_t dwSpinMicroseconds = 0);
    // Closes for an unload under which the reader cannot be joined: the reader is parked for good
    // and the device closed. False when the reader did not park: nothing is closed, and the object
    // must be leaked, since its reader may still use it.
    bool AbandonForUnload();

    // Longest wait for a read that does not complete at once; a plain word shared with the reader.
    std::atomic<uint32_t> m_dwReadTimeout{kDefaultReadTimeout};

  private:
    // How long OpenComm waits for its reader to start before it gives the open up.
    static constexpr uint32_t kReaderStartLimitMs = 5000;
    // Shared by the opener and the reader thread, so that a reader that starts after its open was
    // given up finds out without touching the port object.
    struct ReaderStart {
        std::mutex m;
        std::condition_variable cv;
        enum { Starting, Running, Abandoned } state = Starting;
    };
    static uint32_t ThreadProc(COrvo485Serial* pThis, std::shared_ptr<ReaderStart> start);
    uint32_t ReadThread();
    int ReadIntoBuffer();
    int ReadData(uint8_t* pBuffer, int nLength);
    int AddToQueue(const uint8_t* pData, int nLength);

    std::unique_ptr<COrvoSerialDevice> m_hComm;  // non-null while the port is open
    uint8_t m_byReadBuf[kReadBufSize] = {};
    std::thread m_hThread;
    std::atomic<bool> m_bStopThread{false};
    std::atomic<bool> m_bParkReader{false};
    std::mutex m_csQueue;
    std::mutex m_csSend;
    std::condition_variable m_cvFrames;  // signalled by the reader after each append
    std::deque<std::array<uint8_t, kFrameSize>> m_listFrames;
    std::atomic<size_t> m_nQueued{
        0};  // m_listFrames.size(), written under m_csQueue, read by a spinning waiter
};

}  // namespace orvo
