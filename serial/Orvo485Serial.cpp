#include "Orvo485Serial.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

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
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!device->Open(nPortNum, dwBaudRate)) return 0;
    m_hComm = std::move(device);
    m_bStopThread = false;
    m_bParkReader = false;
    // Return only once the reader runs its own loop: a thread still starting up may need the
    // loader lock, which an unload right after this open would hold while it waits for it. The
    // wait is bounded, since under the loader lock (a call from DllMain or a DLL's static
    // constructor) no thread can start: the open then fails instead of hanging the loader.
    auto start = std::make_shared<ReaderStart>();
    try {
        m_hThread = std::thread(&COrvo485Serial::ThreadProc, this, start);
    } catch (const std::system_error&) {
        // A port without a reader would never see a reply: do not report it open.
        m_hComm->Close();
        m_hComm.reset();
        return 0;
    }
    std::unique_lock<std::mutex> lock(start->m);
    if (!start->cv.wait_for(lock, std::chrono::milliseconds(kReaderStartLimitMs),
                            [&] { return start->state != ReaderStart::Starting; })) {
        // The thread keeps only the shared start block: once it can run, it sees the open given up
        // and ends without touching this object.
        start->state = ReaderStart::Abandoned;
        lock.unlock();
        m_hThread.detach();
        m_hComm->Close();
        m_hComm.reset();
        ReportReaderStartTimeout();
        return 0;
    }
    return 1;
}

void COrvo485Serial::CloseComm() {
    EmptyQueue();
    if (m_hThread.joinable()) {
        m_bStopThread = true;
        m_hComm->Wake();
        m_hThread.join();
        m_bStopThread = false;
    }
    if (m_hComm) {
        m_hComm->Close();
        m_hComm.reset();
    }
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
    m_nQueued.store(m_listFrames.size(), std::memory_order_relaxed);
    return 1;
}

void COrvo485Serial::EmptyQueue() {
    CSimpleSyncObject lock(&m_csQueue);
    // A fresh queue, so that a babbling module's backlog is given back, not kept; an empty one
    // (the common case, a host emptying before each command) is left alone.
    if (!m_listFrames.empty()) std::deque<std::array<uint8_t, kFrameSize>>().swap(m_listFrames);
    m_nQueued.store(0, std::memory_order_relaxed);
}

int COrvo485Serial::GetQueueCount() {
    CSimpleSyncObject lock(&m_csQueue);
    return static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
}

bool COrvo485Serial::WaitForFrames(uint32_t dwMilliseconds, uint32_t dwSpinMicroseconds) {
    if (dwSpinMicroseconds > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(dwSpinMicroseconds);
        // Each look at the clock is a short pause of its own between looks at the queue.
        do {
            if (m_nQueued.load(std::memory_order_acquire) > 0) return true;
        } while (std::chrono::steady_clock::now() < end);
    }
    std::unique_lock<std::mutex> lock(m_csQueue);
    return m_cvFrames.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                               [this] { return !m_listFrames.empty(); });
}

uint32_t COrvo485Serial::ThreadProc(COrvo485Serial* pThis, std::shared_ptr<ReaderStart> start) {
    {
        std::lock_guard<std::mutex> lock(start->m);
        if (start->state == ReaderStart::Abandoned) return 0;
        start->state = ReaderStart::Running;
    }
    start->cv.notify_all();
    return pThis->ReadThread();
}

uint32_t COrvo485Serial::ReadThread() {
    if (m_bStopThread) return 0;
    for (;;) {
        // Every wait ends in a read pass, the one forced by close included: what was pending then is
        // still queued. A hang-up has nothing to read; the device sleeps until close from then on.
        if (m_hComm->WaitForInput() != WaitResult::HungUp) ReadIntoBuffer();
        if (m_bStopThread) break;
    }
    if (m_bParkReader) m_hComm->ParkReader();  // does not return
    return 0;
}

bool COrvo485Serial::AbandonForUnload() {
    if (!m_hThread.joinable()) {
        CloseComm();
        return true;
    }
    m_bParkReader = true;
    m_bStopThread = true;
    m_hComm->RequestPark();
    const bool parked = m_hComm->WaitReaderParked(5000);
    m_hThread.detach();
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
                std::array<uint8_t, kFrameSize> frame;
                std::memcpy(frame.data(), pData + i * kFrameSize, kFrameSize);
                m_listFrames.push_back(frame);
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: the frames that did not fit are dropped; the reader goes on.
        }
        count = static_cast<int>(std::min<size_t>(m_listFrames.size(), 0x7FFFFFFF));
        m_nQueued.store(m_listFrames.size(), std::memory_order_release);
    }
    if (frames > 0) m_cvFrames.notify_all();
    return count;
}

}  // namespace orvo
