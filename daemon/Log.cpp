#include "Log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace orvod {

namespace {

bool UnderJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

const char* LevelWord(LogLevel level) {
    switch (level) {
        case LogLevel::critical:
            return "critical: ";
        case LogLevel::error:
            return "error: ";
        case LogLevel::warning:
            return "warning: ";
        default:
            return "";
    }
}

constexpr size_t kLongestLine = 2000;

std::atomic<int> g_threshold{static_cast<int>(LogLevel::debug)};
std::atomic<const char*> g_name{"orvod"};

}  // namespace

void SetLogThreshold(LogLevel least) {
    g_threshold.store(static_cast<int>(least));
}

void SetLogName(const char* name) {
    g_name.store(name);
}

void Log(LogLevel level, const std::string& text) {
    if (static_cast<int>(level) > g_threshold.load()) return;
    std::string line;
    if (UnderJournal()) line = "<" + std::to_string(static_cast<int>(level)) + ">";
    line += g_name.load();
    line += ": ";
    if (!UnderJournal()) line += LevelWord(level);
    // One line per event: a caller's text cannot start a line of its own. Short enough for one
    // page of a pipe, so that a write that poll let through does not wait either.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    if (line.size() > kLongestLine) line.replace(kLongestLine - 3, std::string::npos, "...");
    line += '\n';
    // One write per line, so that the lines of several threads do not interleave.
    static std::mutex mutex;
    static uint64_t dropped = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // The threads that log are the buses' own: a standard error that nobody reads for a while (a
    // pipe to a stopped pager) must not hold a bus, a stop included. A line that cannot go at once
    // is dropped and counted, and the count goes out with the next line that can.
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) == 0) {
        ++dropped;
        return;
    }
    if (dropped > 0) {
        line = std::string(g_name.load()) + ": " + (UnderJournal() ? "" : LevelWord(LogLevel::warning)) +
               std::to_string(dropped) + " log lines dropped: standard error was full\n" + line;
        if (UnderJournal()) line = "<" + std::to_string(static_cast<int>(LogLevel::warning)) + ">" + line;
        dropped = 0;
    }
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void Audit(const std::string& who, const std::string& what, const std::string& result) {
    Log(LogLevel::notice, "audit: " + who + ": " + what + ": " + result);
}

}  // namespace orvod
