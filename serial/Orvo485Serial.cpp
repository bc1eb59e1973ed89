#include "Orvo485Serial.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orvo {

COrvo485Serial::COrvo485Serial() = default;

COrvo485Serial::~COrvo485Serial() {
    CloseComm();
}

int COrvo485Serial::OpenComm(int nPortNum, int dwBaudRate) {
    CloseComm();
    std::unique_ptr<COrvoSerialDevice> device;
    try {
        device = std::make_unique<COrvoSerialDevice>();
        CSimpleSyncObject lock(&m_csQueue);
        ResetQueue();
        m_bClosing = false;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!device->Open(nPortNum, dwBaudRate)) return 0;
    m_hComm = std::move(device);
    m_bStopThread = false;
    m_bParkReader = false;
    m_bHungUp = false;
    // Return only once the reader runs its own loop: a thread still starting up may need the
    // loader lock, which an unload right after this open would hold while it waits for it. The
    // wait is bounded, since under the loader lock (a call from DllMain or a DLL's static
    // constructor) no thread can start: the open then fails instead of hanging the loader.
    ReaderStart* start = nullptr;
    try {
        start = new ReaderStart;
        start->pThis = this;
    } catch (const std::bad_alloc&) {
        start = nullptr;
    }
    if (start == nullptr || !m_hThread.Start(&COrvo485Serial::ThreadProc, start)) {
        delete start;
        // A port without a reader would never see a reply: do not report it open.
        m_hComm->Close();
        m_hComm.reset();
        return 0;
    }
    std::unique_lock<std::mutex> lock(start->m);
    if (!start->cv.wait_for(lock, std::chrono::milliseconds(kReaderStartLimitMs),
                            [&] { return start->state != ReaderStart::Starting; })) {
        // The start block is the thread's now: once it can run, it sees the open given up, frees
        // the block and ends without touching this object.
        start->state = ReaderStart::Abandoned;
        lock.unlock();
        m_hThread.Detach();
        m_hComm->Close();
        m_hComm.reset();
        ReportReaderStartTimeout();
        return 0;
    }
    // The reader no longer touches the block once it has said it runs, and never frees it: a free
    // in the reader would give it a heap arena of its own.
    lock.unlock();
    delete start;
    m_bOpen.store(true, std::memory_order_release);
    return 1;
}

void COrvo485Serial::CloseComm() {
    m_bOpen.store(false, std::memory_order_release);
    {
        CSimpleSyncObject lock(&m_csQueue);
        m_bClosing = true;
    }
    m_cvFrames.notify_all();  // a wait on this port ends now, not at its deadline
    EmptyQueue();
    if (m_hThread.Joinable()) {
        m_bStopThread = true;
        m_hComm->Wake();
        m_hThread.Join();
        m_bStopThread = false;
    }
    // Under the send lock, so that a write of another thread finishes before the device goes.
    CSimpleSyncObject lock(&m_csSend);
    if (m_hComm) {
        m_hComm->Close();
        m_hComm.reset();
    }
}

bool COrvo485Serial::IsHungUp() {
    return m_bHungUp.load(std::memory_order_acquire);
}

int COrvo485Serial::SendData(const uint8_t* szBuffer, int nLength) {
    CSimpleSyncObject lock(&m_csSend);
    if (!m_hComm || nLength < 0) return 0;
    return m_hComm->Write(szBuffer, nLength) ? 1 : 0;
}

int COrvo485Serial::GetFromQueue(uint8_t* pData, int nLength) {
    CSimpleSyncObject lock(&m_csQueue);
    if (m_listFrames.empty()) return 0;
    const int n = std::clamp(nLength, 0, kFrameSize);
    std::memcpy(pData, m_listFrames.front().data(), static_cast<size_t>(n));
    m_listFrames.pop_front();
    return 1;
}

void COrvo485Serial::EmptyQueue() {
    CSimpleSyncObject lock(&m_csQueue);
    // A fresh queue, so that a babbling module's backlog is given back, not kept; an empty one
    // (the common case, a host emptying before each command) is left alone.
    if (m_listFrames.empty()) return;
    try {
        ResetQueue();
    } catch (const std::bad_alloc&) {
        m_listFrames.clear();
    }
}

void COrvo485Serial::ResetQueue() {
    FrameQueue fresh{CCachedAllocator<Frame>(&m_blockCache)};
    fresh.resize(kPrefillFrames);
    fresh.clear();  // its blocks but the first go to the cache
    m_listFrames.swap(fresh);
}

COrvo485Serial::CBlockCache::~CBlockCache() {
    for (int i = 0; i < m_nBlocks; ++i) ::operator delete(m_pBlocks[i]);
}

void* COrvo485Serial::CBlockCache::Allocate(size_t nBytes) {
    if (nBytes == m_nBytes && m_nBlocks > 0) return m_pBlocks[--m_nBlocks];
    return ::operator new(nBytes);
}

void COrvo485Serial::CBlockCache::Deallocate(void* p, size_t nBytes) {
    if (m_nBytes == 0 && m_nBlocks == 0) m_nBytes = nBytes;  // the first block given back sets the size
    if (nBytes == m_nBytes && m_nBlocks < kMaxBlocks) {
        m_pBlocks[m_nBlocks++] = p;
        return;
    }
    ::operator delete(p);
}

int COrvo485Serial::GetQueueCount() {
    CSimpleSyncObject lock(&m_csQueue);
    return static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
}

bool COrvo485Serial::WaitForFrames(Deadline deadline) {
    std::unique_lock<std::mutex> lock(m_csQueue);
    m_cvFrames.wait_until(lock, deadline, [this] { return !m_listFrames.empty() || m_bClosing; });
    return !m_listFrames.empty() && !m_bClosing;
}

void COrvo485Serial::ThreadProc(void* pStart) {
    auto* start = static_cast<ReaderStart*>(pStart);
    COrvo485Serial* self = start->pThis;
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(start->m);
        abandoned = start->state == ReaderStart::Abandoned;
        if (!abandoned) {
            start->state = ReaderStart::Running;
            start->cv.notify_all();  // under the lock, so that the opener frees the block only after it
        }
    }
    if (abandoned) {
        delete start;
        return;
    }
    self->ReadThread();
}

uint32_t COrvo485Serial::ReadThread() {
    if (m_bStopThread) return 0;
    for (;;) {
        // Every wait ends in a read pass, the one forced by close included: what was pending then is
        // still queued. A hang-up has nothing to read; the device sleeps until close from then on.
        if (m_hComm->WaitForInput() == WaitResult::HungUp)
            m_bHungUp.store(true, std::memory_order_release);
        else
            ReadIntoBuffer();
        if (m_bStopThread) break;
    }
    if (m_bParkReader) m_hComm->ParkReader();  // does not return
    return 0;
}

bool COrvo485Serial::AbandonForUnload() {
    if (!m_hThread.Joinable()) {
        CloseComm();
        return true;
    }
    m_bParkReader = true;
    m_bStopThread = true;
    m_hComm->RequestPark();
    const bool parked = m_hComm->WaitReaderParked(5000);
    m_hThread.Detach();
    if (!parked) return false;
    m_hComm->Close();
    m_hComm.reset();
    EmptyQueue();
    return true;
}

int COrvo485Serial::ReadIntoBuffer() {
    const uint32_t pending = m_hComm->PendingBytes();
    if (pending < static_cast<uint32_t>(kFrameSize)) return 0;  // a partial frame waits for its rest
    const uint32_t maxWhole = (kReadBufSize / kFrameSize) * kFrameSize;
    const uint32_t n = std::min(pending / kFrameSize * kFrameSize, maxWhole);
    const int got = ReadData(m_byReadBuf, static_cast<int>(n));
    AddToQueue(m_byReadBuf, got);
    return got;
}

int COrvo485Serial::ReadData(uint8_t* pBuffer, int nLength) {
    return m_hComm->Read(pBuffer, nLength, m_dwReadTimeout.load());
}

int COrvo485Serial::AddToQueue(const uint8_t* pData, int nLength) {
    const int frames = nLength / kFrameSize;
    int count;
    {
        CSimpleSyncObject lock(&m_csQueue);
        try {
            for (int i = 0; i < frames; ++i) {
                Frame frame;
                std::memcpy(frame.data(), pData + i * kFrameSize, kFrameSize);
                m_listFrames.push_back(frame);
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: the frames that did not fit are dropped; the reader goes on.
        }
        count = static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
    }
    if (frames > 0) m_cvFrames.notify_all();
    return count;
}

}  // namespace orvo
