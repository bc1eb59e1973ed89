#include "LineSessions.h"

#include <algorithm>

namespace orvo {

uint64_t CLineSessions::BeginSession() {
    std::lock_guard<std::mutex> lock(m_cs);
    return ++m_nLastSession;
}

void CLineSessions::NoteSent(uint64_t nSession, Clock::time_point due) {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_nOwed == kMaxOwed) {
        std::move(m_owed + 1, m_owed + m_nOwed, m_owed);
        --m_nOwed;
    }
    m_owed[m_nOwed++] = Owed{due, nSession};
}

void CLineSessions::DropOverdue(Clock::time_point now) {
    const auto end = std::remove_if(m_owed, m_owed + m_nOwed, [now](const Owed& o) { return o.due <= now; });
    m_nOwed = static_cast<int>(end - m_owed);
}

int CLineSessions::TakeArrivals(uint64_t nSession, int nFrames) {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_nOwed == 0 || nFrames <= 0) return 0;
    DropOverdue(Clock::now());
    // Replies come in the order of their frames: each arrival answers the oldest frame still owed.
    const int answered = std::min(nFrames, m_nOwed);
    int stale = 0;
    while (stale < answered && m_owed[stale].nSession < nSession) ++stale;
    std::move(m_owed + answered, m_owed + m_nOwed, m_owed);
    m_nOwed -= answered;
    if (stale > 0) m_cv.notify_all();
    return stale;
}

void CLineSessions::WaitForEarlier(uint64_t nSession, bool (*pfnStop)(void*), void* pArg) {
    std::unique_lock<std::mutex> lock(m_cs);
    for (;;) {
        if (m_nOwed == 0 || pfnStop(pArg)) return;
        DropOverdue(Clock::now());
        // Sessions only grow, and the oldest entries come first: the earlier sessions' are in front.
        Clock::time_point soonest = Clock::time_point::max();
        bool earlier = false;
        for (int i = 0; i < m_nOwed && m_owed[i].nSession < nSession; ++i) {
            earlier = true;
            soonest = std::min(soonest, m_owed[i].due);
        }
        if (!earlier) return;
        m_cv.wait_until(lock, soonest);
    }
}

void CLineSessions::Forget(uint64_t nSession) {
    {
        std::lock_guard<std::mutex> lock(m_cs);
        const auto end = std::remove_if(m_owed, m_owed + m_nOwed,
                                        [nSession](const Owed& o) { return o.nSession <= nSession; });
        m_nOwed = static_cast<int>(end - m_owed);
    }
    m_cv.notify_all();
}

void CLineSessions::Wake() {
    // Through the lock, so that a waiter is either asleep to be woken or tests its condition after.
    { std::lock_guard<std::mutex> lock(m_cs); }
    m_cv.notify_all();
}

}  // namespace orvo
