// Helpers shared by the Linux and the Windows suites and the benchmarks: the deadlines, waiting for
// a condition, and frames as hex text for readable assertions.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace orvotest {

// How many times slower this build runs than a plain one: the sanitizer builds say so
// (testkit/CMakeLists.txt), every deadline below is scaled by it.
constexpr int kSlowdown = ORVO_TESTKIT_SLOWDOWN;

// The reply time-out of every exchange that a test expects to succeed: seconds, so that a loaded
// machine never turns an answer into a time-out. Only a test whose point is a time-out sets a
// shorter one, and asserts that the wait lasted at least that long.
constexpr int kReplyTimeoutMs = 2000 * kSlowdown;
// The library's own time-out (100 ms unless SetTimeout says otherwise), for the tests of it.
constexpr int kLibraryTimeoutMs = 100;

// For conditions, child processes and their output.
constexpr std::chrono::milliseconds kDeadline{10000 * kSlowdown};

// Polls pred until it holds or the deadline passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A test's helper thread, stopped and joined however the test ends: a failed ASSERT returns early,
// and a thread still joinable then ends the suite in std::terminate instead of reporting it.
class StopAndJoin {
  public:
    StopAndJoin(std::thread& thread, std::function<void()> stop)
        : m_thread(thread), m_stop(std::move(stop)) {}
    StopAndJoin(const StopAndJoin&) = delete;
    StopAndJoin& operator=(const StopAndJoin&) = delete;
    ~StopAndJoin() {
        m_stop();
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    std::thread& m_thread;
    std::function<void()> m_stop;
};

// "01 06 ..." for n bytes.
inline std::string Hex(const unsigned char* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

}  // namespace orvotest
