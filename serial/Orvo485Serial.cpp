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
        if (!m_pSessions) m_pSessions = std::make_shared<CLineSessions>();
        CSimpleSyncObject lock(&m_csQueue);
        ResetQueue();
        m_bClosing = false;
        m_bAsideWanted = m_bReaderAside = m_bCallerReading = m_bReaderAwaitsCaller = false;
        m_bWholeFramesLeft = false;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!device->Open(nPortNum, dwBaudRate)) return 0;
    m_bCallerMayWait = device->CallerMayWait();
    // Half of a 4 KiB driver buffer at 10 bits a byte, within 20 ms and 1 s.
    const int64_t holdUs = 2048LL * 10 * 1000000 / dwBaudRate;
    m_asideHold = std::chrono::microseconds(std::clamp<int64_t>(holdUs, 20000, 1000000));
    m_hComm = std::move(device);
    m_bStopThread = false;
    m_bParkReader = false;
    m_bHungUp = false;
    // Before the reader runs: whatever it queues belongs to this session.
    m_nSession = m_pSessions->BeginSession();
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
    m_cvFrames.notify_all();               // a wait on this port ends now, not at its deadline
    if (m_pSessions) m_pSessions->Wake();  // and so does a first frame held for an earlier session
    m_cvReader.notify_all();  // a reader standing aside goes back to the line, to see the wake-up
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

bool COrvo485Serial::SendMustNotWait(void* pThis) {
    return !static_cast<COrvo485Serial*>(pThis)->IsOpen();
}

int COrvo485Serial::SendData(const uint8_t* szBuffer, int nLength, uint32_t dwReplyDueMs) {
    // Outside the send lock, so that a close is not kept waiting behind the hold.
    if (m_pSessions) m_pSessions->WaitForEarlier(m_nSession, &COrvo485Serial::SendMustNotWait, this);
    CSimpleSyncObject lock(&m_csSend);
    if (!m_hComm || nLength < 0) return 0;
    // Owed before it goes out, so that the reply cannot arrive before it is expected.
    if (dwReplyDueMs > 0 && !m_bHungUp)
        m_pSessions->NoteSent(m_nSession,
                              CLineSessions::Clock::now() + std::chrono::milliseconds(dwReplyDueMs));
    if (m_hComm->Write(szBuffer, nLength)) return 1;
    if (m_bHungUp) m_pSessions->Forget(m_nSession);  // a frame that met the hang-up is owed nothing
    return 0;
}

void COrvo485Serial::NoteHungUp() {
    {
        CSimpleSyncObject lock(&m_csQueue);
        m_bHungUp.store(true, std::memory_order_release);
    }
    m_pSessions->Forget(m_nSession);  // a line that came back is another line: it owes nothing
    m_cvFrames.notify_all();
}

int COrvo485Serial::GetFromQueue(uint8_t* pData, int nLength) {
    std::unique_lock<std::mutex> lock(m_csQueue);
    // Anything still on the line is newer than a queued frame, so only an empty queue looks.
    if (m_listFrames.empty()) PullIfAside(lock);
    if (m_listFrames.empty()) return 0;
    const int n = std::clamp(nLength, 0, kFrameSize);
    std::memcpy(pData, m_listFrames.front().data(), static_cast<size_t>(n));
    m_listFrames.pop_front();
    return 1;
}

void COrvo485Serial::EmptyQueue() {
    std::unique_lock<std::mutex> lock(m_csQueue);
    PullIfAside(lock);  // what came before this call goes too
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
    std::unique_lock<std::mutex> lock(m_csQueue);
    PullIfAside(lock);
    return static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
}

bool COrvo485Serial::WaitForFrames(Deadline deadline) {
    std::unique_lock<std::mutex> lock(m_csQueue);
    for (;;) {
        if (m_bClosing) return false;
        if (!m_listFrames.empty()) return true;
        if (m_bHungUp) return false;
        if (TakeReadSide()) {
            lock.unlock();
            const WaitResult result = WaitOnLine(deadline);
            lock.lock();
            GiveBackReadSide(lock);
            if (result != WaitResult::TimedOut) continue;
        } else {
            if (m_bCallerMayWait && !m_bReaderAside) m_bAsideWanted = true;
            if (m_cvFrames.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        }
        return !m_listFrames.empty() && !m_bClosing;
    }
}

bool COrvo485Serial::TakeReadSide() {
    if (!m_bReaderAside || m_bCallerReading || m_bClosing || m_bStopThread || m_bHungUp) return false;
    m_bCallerReading = true;
    return true;
}

void COrvo485Serial::GiveBackReadSide(std::unique_lock<std::mutex>& /*lock*/) {
    m_bCallerReading = false;
    m_asideUntil = std::chrono::steady_clock::now() + m_asideHold;
    if (m_bReaderAwaitsCaller) m_cvReader.notify_one();
    m_cvFrames.notify_all();  // a caller that found the read side taken may take it now
}

WaitResult COrvo485Serial::WaitOnLine(Deadline deadline) {
    // What reached the driver since the last pass makes the wait return at once; only whole frames
    // that a pass left in the device's buffer need a read before it.
    for (bool look = m_bWholeFramesLeft;; look = true) {
        if (look && ReadIntoBuffer() > 0) return WaitResult::Input;
        const WaitResult result = m_hComm->WaitForInputUntil(deadline);
        if (result == WaitResult::HungUp) {
            ReadIntoBuffer();  // what came before the hang-up is still a reply
            NoteHungUp();
        }
        if (result != WaitResult::Input) return result;
    }
}

void COrvo485Serial::PullReceived() {
    // A few passes take all that the driver holds; a line that floods faster is left to the reader.
    for (int pass = 0; pass < 8 && ReadIntoBuffer() > 0; ++pass) {
    }
}

void COrvo485Serial::PullIfAside(std::unique_lock<std::mutex>& lock) {
    if (!TakeReadSide()) return;
    lock.unlock();
    PullReceived();
    lock.lock();
    GiveBackReadSide(lock);
}

void COrvo485Serial::StandAside() {
    std::unique_lock<std::mutex> lock(m_csQueue);
    if (!m_bAsideWanted || m_bClosing || m_bStopThread) return;
    m_bAsideWanted = false;
    m_bReaderAside = true;
    m_asideUntil = std::chrono::steady_clock::now() + m_asideHold;
    // A caller whose reply has not come whole takes the line over now.
    if (m_listFrames.empty()) m_cvFrames.notify_all();
    for (;;) {
        const bool ending = m_bClosing || m_bStopThread;
        if (m_bCallerReading && ending) {
            // The caller's wait ends at the wake-up of close; the line is the reader's right after.
            m_bReaderAwaitsCaller = true;
            m_cvReader.wait(lock, [this] { return !m_bCallerReading; });
            m_bReaderAwaitsCaller = false;
            continue;
        }
        if (m_bCallerReading) {
            // Not woken by each hand-back: a reader woken then would find the next caller on the
            // line already, and wake again for every exchange. It looks once in a while instead.
            m_cvReader.wait_for(lock, m_asideHold);
            continue;
        }
        if (ending || std::chrono::steady_clock::now() >= m_asideUntil) break;
        m_cvReader.wait_until(lock, m_asideUntil);
    }
    m_bReaderAside = false;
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
        StandAside();
        // Every wait ends in a read pass, the one forced by close included: what was pending then is
        // still queued, and so is what came before a hang-up. After a hang-up the device sleeps until
        // close.
        const WaitResult result = m_hComm->WaitForInput();
        ReadIntoBuffer();
        if (result == WaitResult::HungUp && !m_bHungUp) NoteHungUp();
        if (m_bStopThread) break;
    }
    if (m_bParkReader) m_hComm->ParkReader();  // does not return
    // The wake-up of close may have come before a hang-up was seen (a write that met it, the last
    // pass that read it): one look without waiting, so that the line's replies owed die with it.
    if (!m_bHungUp && m_hComm->WaitForInputUntil(std::chrono::steady_clock::now()) == WaitResult::HungUp)
        NoteHungUp();
    return 0;
}

bool COrvo485Serial::AbandonForUnload() {
    if (!m_hThread.Joinable()) {
        CloseComm();
        return true;
    }
    m_bParkReader = true;
    {
        CSimpleSyncObject lock(&m_csQueue);
        m_bStopThread = true;
    }
    m_cvReader.notify_all();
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
    m_bWholeFramesLeft = false;
    if (pending < static_cast<uint32_t>(kFrameSize)) return 0;  // a partial frame waits for its rest
    const uint32_t maxWhole = (kReadBufSize / kFrameSize) * kFrameSize;
    const uint32_t n = std::min(pending / kFrameSize * kFrameSize, maxWhole);
    // A full pass may leave more behind, in the device's buffer or beyond it.
    m_bWholeFramesLeft = pending - n >= static_cast<uint32_t>(kFrameSize) || n == maxWhole;
    const int got = ReadData(m_byReadBuf, static_cast<int>(n));
    AddToQueue(m_byReadBuf, got);
    return got;
}

int COrvo485Serial::ReadData(uint8_t* pBuffer, int nLength) {
    return m_hComm->Read(pBuffer, nLength, m_dwReadTimeout.load());
}

int COrvo485Serial::AddToQueue(const uint8_t* pData, int nLength) {
    const int frames = nLength / kFrameSize;
    // Replies owed to an earlier session of the line are dropped: they answer nothing asked here.
    const int stale = m_pSessions->TakeArrivals(m_nSession, frames);
    int count;
    {
        CSimpleSyncObject lock(&m_csQueue);
        try {
            for (int i = stale; i < frames; ++i) {
                Frame frame;
                std::memcpy(frame.data(), pData + i * kFrameSize, kFrameSize);
                m_listFrames.push_back(frame);
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: the frames that did not fit are dropped; the reader goes on.
        }
        count = static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
    }
    if (frames > stale) m_cvFrames.notify_all();
    return count;
}

}  // namespace orvo
