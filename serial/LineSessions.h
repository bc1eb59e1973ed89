// The replies that one line still owes, across the sessions of its port number. A frame sent is owed
// a reply until a frame arrives or the reply's due time passes. A later session (a reopen) drops
// what arrives for an earlier one and holds its own first frame until nothing is owed to an earlier
// session: a master must not talk over a reply on a half-duplex line, and a reply that came after
// the new session's frame could not be told from the answer to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvo {

class CLineSessions {
  public:
    using Clock = std::chrono::steady_clock;
    // Frames remembered at once; a host that sends more without taking replies forgets the oldest.
    static constexpr int kMaxOwed = 32;

    // A new session of the line: what is still owed to earlier ones is stale from now on.
    uint64_t BeginSession();
    // A frame of session nSession goes out; its reply is due by due.
    void NoteSent(uint64_t nSession, Clock::time_point due);
    // nFrames whole frames arrived in session nSession: how many of them, from the first, answer
    // earlier sessions and are to be dropped.
    int TakeArrivals(uint64_t nSession, int nFrames);
    // Sleeps until no earlier session is owed a reply, or pfnStop(pArg) holds. The test runs under
    // this record's lock, so a Wake() after the state it tests has changed is never missed.
    void WaitForEarlier(uint64_t nSession, bool (*pfnStop)(void*), void* pArg);
    // Nothing more arrives for the sessions up to nSession: their line hung up.
    void Forget(uint64_t nSession);
    // Ends the waits in WaitForEarlier, to test their stop condition again.
    void Wake();

  private:
    struct Owed {
        Clock::time_point due;
        uint64_t nSession;
    };
    // Under m_cs: removes the entries whose reply is overdue, keeping the rest in order.
    void DropOverdue(Clock::time_point now);

    std::mutex m_cs;
    std::condition_variable m_cv;
    Owed m_owed[kMaxOwed] = {};  // oldest first
    int m_nOwed = 0;
    uint64_t m_nLastSession = 0;
};

}  // namespace orvo
