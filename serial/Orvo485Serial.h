// One COM port: its device, the reader thread and the queue of whole 9-byte frames received.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "LineSessions.h"
#include "ReaderThread.h"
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
    using Deadline = std::chrono::steady_clock::time_point;

    COrvo485Serial();
    ~COrvo485Serial();
    COrvo485Serial(const COrvo485Serial&) = delete;
    COrvo485Serial& operator=(const COrvo485Serial&) = delete;

    // The record of what the line owes, shared by the objects that open one port number in turn,
    // so that a reply owed to an earlier session never answers a later one. Given before the first
    // OpenComm; without it the object keeps one of its own, across its own reopens.
    void ShareLineSessions(std::shared_ptr<CLineSessions> pSessions) { m_pSessions = std::move(pSessions); }
    // 1 when the port is open, set up and its reader runs; 0 otherwise, with nothing left open.
    int OpenComm(int nPortNum, int dwBaudRate);
    // Safe while other threads use the port: their waits end at once, and their later calls find
    // the port closed.
    void CloseComm();
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    // The line hung up (the adapter was unplugged, the other end closed): nothing goes out or comes in.
    bool IsHungUp();

    // 1 when all nLength bytes were written, 0 otherwise. A frame whose reply is due within
    // dwReplyDueMs is owed one; a frame of a new session first waits until nothing is owed to an
    // earlier session of the line (at most the due time of the replies owed), or the port closes.
    int SendData(const uint8_t* szBuffer, int nLength, uint32_t dwReplyDueMs = 0);
    // Takes the oldest frame: 1 and its first nLength bytes (clipped to the frame), or 0 when empty.
    int GetFromQueue(uint8_t* pData, int nLength);
    void EmptyQueue();
    int GetQueueCount();
    // Sleeps until the queue holds a frame, the port is closed or hangs up, or the deadline passes;
    // true when a frame is queued. Where the device allows it, the caller waits on the line itself while the
    // reader stands aside, so that a reply wakes one thread, not two.
    bool WaitForFrames(Deadline deadline);
    // Held by a caller across one exchange (a send and the wait for its reply, or one take from
    // the queue), so that the exchanges of several threads on this port never interleave.
    std::mutex& ExchangeLock() { return m_csExchange; }
    // Closes for an unload under which the reader cannot be joined: the reader is parked for good
    // and the device closed. False when the reader did not park: nothing is closed, and the object
    // must be leaked, since its reader may still use it.
    bool AbandonForUnload();

    // Longest wait for a read that does not complete at once; a plain word shared with the reader.
    std::atomic<uint32_t> m_dwReadTimeout{kDefaultReadTimeout};

  private:
    using Frame = std::array<uint8_t, kFrameSize>;
    // The queue's blocks, kept for reuse: the reader takes the next block from here and callers
    // give emptied ones back, so that in steady use the reader neither allocates nor frees (and
    // the C library never gives it a heap arena of its own). Only a backlog beyond the blocks
    // made at open makes it allocate. Used under m_csQueue.
    class CBlockCache {
      public:
        static constexpr int kMaxBlocks = 8;
        ~CBlockCache();
        void* Allocate(size_t nBytes);
        void Deallocate(void* p, size_t nBytes);

      private:
        size_t m_nBytes = 0;  // the size of the blocks kept: the queue's block size
        void* m_pBlocks[kMaxBlocks] = {};
        int m_nBlocks = 0;
    };
    template <typename T>
    struct CCachedAllocator {
        using value_type = T;
        CBlockCache* pCache;
        explicit CCachedAllocator(CBlockCache* p) : pCache(p) {}
        template <typename U>
        CCachedAllocator(const CCachedAllocator<U>& other) : pCache(other.pCache) {}
        T* allocate(size_t n) { return static_cast<T*>(pCache->Allocate(n * sizeof(T))); }
        void deallocate(T* p, size_t n) { pCache->Deallocate(p, n * sizeof(T)); }
        template <typename U>
        bool operator==(const CCachedAllocator<U>& other) const {
            return pCache == other.pCache;
        }
        template <typename U>
        bool operator!=(const CCachedAllocator<U>& other) const {
            return pCache != other.pCache;
        }
    };
    using FrameQueue = std::deque<Frame, CCachedAllocator<Frame>>;
    // Frames pushed and cleared again at open, to fill the cache with the queue's blocks.
    static constexpr size_t kPrefillFrames = 256;

    // How long OpenComm waits for its reader to start before it gives the open up.
    static constexpr uint32_t kReaderStartLimitMs = 5000;
    // Shared by the opener and the reader thread, so that a reader that starts after its open was
    // given up finds out without touching the port object. The opener frees it once the reader runs;
    // a reader that finds its open given up frees it.
    struct ReaderStart {
        COrvo485Serial* pThis = nullptr;
        std::mutex m;
        std::condition_variable cv;
        enum { Starting, Running, Abandoned } state = Starting;
    };
    static void ThreadProc(void* pStart);
    uint32_t ReadThread();
    int ReadIntoBuffer();
    int ReadData(uint8_t* pBuffer, int nLength);
    int AddToQueue(const uint8_t* pData, int nLength);
    // The line's read side belongs to the reader, or, while the reader stands aside, to one
    // caller at a time (m_bCallerReading). Both hand-overs happen under m_csQueue.
    // Reader side: after a pass, stands aside while callers wait on the line themselves, until
    // none has for m_asideHold.
    void StandAside();
    // Caller side, under m_csQueue: takes the read side if the reader stands aside and no other
    // caller holds it; false otherwise.
    bool TakeReadSide();
    void GiveBackReadSide(std::unique_lock<std::mutex>& lock);
    // With the read side held and m_csQueue not: moves the whole frames already received into the
    // queue, or waits on the line for them until the deadline.
    void PullReceived();
    WaitResult WaitOnLine(Deadline deadline);
    // Under m_csQueue: queues what the line has already delivered when nobody else reads it.
    void PullIfAside(std::unique_lock<std::mutex>& lock);
    // Under m_csQueue: a fresh queue whose cache holds blocks made by this thread.
    void ResetQueue();
    // The line is gone: nothing more arrives, so waits on this port end now.
    void NoteHungUp();
    static bool SendMustNotWait(void* pThis);

    std::unique_ptr<COrvoSerialDevice> m_hComm;  // non-null while the port is open; reset under m_csSend
    std::atomic<bool> m_bOpen{false};
    std::atomic<bool> m_bHungUp{false};  // set by the read side, under m_csQueue
    std::shared_ptr<CLineSessions> m_pSessions;
    std::atomic<uint64_t> m_nSession{0};  // this open's session of the line; set before the reader runs
    uint8_t m_byReadBuf[kReadBufSize] = {};
    CReaderThread m_hThread;
    std::atomic<bool> m_bStopThread{false};
    std::atomic<bool> m_bParkReader{false};
    std::mutex m_csExchange;
    std::mutex m_csQueue;
    std::mutex m_csSend;
    std::condition_variable m_cvFrames;  // signalled after each append, on close, and on a hand-back
    // The reader standing aside: signalled on close, and on a hand-back while closing.
    std::condition_variable m_cvReader;
    // Under m_csQueue: the port is closing; the queue and its blocks.
    bool m_bClosing = false;
    // Under m_csQueue: a waiting caller asked the reader to stand aside after its next pass; the
    // reader stands aside; a caller holds the read side; the reader, closing, waits for it back.
    bool m_bAsideWanted = false;
    bool m_bReaderAside = false;
    bool m_bCallerReading = false;
    bool m_bReaderAwaitsCaller = false;
    bool m_bCallerMayWait = false;  // the device lets callers wait on the line; set at open
    // Held by the read side: the last pass left whole frames in the device's buffer, where a
    // wait on the line would not see them.
    bool m_bWholeFramesLeft = false;
    Deadline m_asideUntil{};
    // How long the reader stands aside after the last caller: the time the line takes to fill
    // half the driver's input buffer, so that nothing is lost while nobody reads.
    std::chrono::microseconds m_asideHold{20000};
    CBlockCache m_blockCache;
    FrameQueue m_listFrames{CCachedAllocator<Frame>(&m_blockCache)};
};

}  // namespace orvo
