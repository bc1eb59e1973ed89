// How long a bus's thread keeps looking for its next job (a frame client's next command, read on
// that thread) before it sleeps in the kernel. A sleep costs a wake-up when the command comes,
// which on a fast line (a simulator, a module on TCP) with a client polling in a loop is as long
// as the exchange itself; looking without sleeping costs CPU instead. The window adapts, as a
// kernel's halt polling does: it opens while commands come soon after the last exchange (within
// the limit), and closes again when they come later than the limit, so that a client that polls
// every 10 ms costs no CPU in looking. A limit of zero: always sleep at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvod {

class BusyPoll {
  public:
    using Duration = std::chrono::microseconds;

    void SetLimit(Duration limit) {
        m_limit = limit;
        m_window = std::min(m_window, limit);
    }
    Duration Limit() const { return m_limit; }
    // How long the next wait looks before it sleeps.
    Duration Window() const { return m_window; }
    // The event the last wait was for came this long after the wait began.
    void Record(Duration waited) {
        if (waited <= m_window) return;  // looking found it
        if (waited <= m_limit) {
            m_window = std::min(m_limit, std::max(m_window * 2, kFirstWindow));
        } else {
            m_window /= 2;
            if (m_window < kFirstWindow) m_window = Duration::zero();
        }
    }

    static constexpr Duration kFirstWindow{10};

  private:
    Duration m_limit{0};
    Duration m_window{0};
};

}  // namespace orvod
