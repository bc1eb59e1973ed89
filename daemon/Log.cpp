#include "Log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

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

// What the log holds while standard error takes nothing: seconds of the busiest audit.
constexpr size_t kBacklogBytes = 1 << 20;

std::atomic<int> g_threshold{static_cast<int>(LogLevel::debug)};
std::atomic<const char*> g_name{"orvod"};

// The journal's priority under systemd, else the level as a word, around the program's name.
std::string LinePrefix(LogLevel level) {
    std::string prefix;
    if (UnderJournal()) prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
    prefix += g_name.load();
    prefix += ": ";
    if (!UnderJournal()) prefix += LevelWord(level);
    return prefix;
}

// The threads that log are the buses' own, and standard error may be a pipe that nobody reads
// for a while (a stopped pager, a consumer that lags): lines go to a bounded backlog that a thread
// of the log's own writes out, so that no bus waits for the reader, a stop included. A line that
// finds the backlog full is dropped and counted, and the count goes out ahead of the next line.
class LogWriter {
  public:
    // Made at the first line and never destroyed: a static destructor may still log.
    static LogWriter& Get() {
        static LogWriter* writer = new LogWriter;
        return *writer;
    }

    void Add(std::string line) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nBytes + line.size() > kBacklogBytes) {
                ++m_nDropped;
                return;
            }
            if (m_nDropped > 0) {
                std::string notice = LinePrefix(LogLevel::warning) + std::to_string(m_nDropped) +
                                     " log lines dropped: standard error was full\n";
                m_nBytes += notice.size();
                m_lines.push_back(std::move(notice));
                m_nDropped = 0;
            }
            m_nBytes += line.size();
            m_lines.push_back(std::move(line));
        }
        m_wake.notify_one();
    }

    // Waits until every line so far is written, or the time is up.
    bool Flush(std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_drained.wait_for(lock, within, [this] { return m_lines.empty() && !m_bWriting; });
    }

  private:
    LogWriter() {
        std::thread([this] { Run(); }).detach();
        // What the last moments logged still goes out when the program ends normally.
        std::atexit([] { Get().Flush(std::chrono::seconds(2)); });
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_lines.empty(); });
            std::string batch;
            for (const std::string& line : m_lines) batch += line;  // one write: lines stay whole
            m_lines.clear();
            m_nBytes = 0;
            m_bWriting = true;
            lock.unlock();
            size_t done = 0;
            while (done < batch.size()) {
                const ssize_t n = ::write(STDERR_FILENO, batch.data() + done, batch.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // standard error is closed: the lines have nowhere to go
                done += static_cast<size_t>(n);
            }
            lock.lock();
            m_bWriting = false;
            if (m_lines.empty()) m_drained.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;     // a line was added
    std::condition_variable m_drained;  // all that was added is written
    std::deque<std::string> m_lines;
    size_t m_nBytes = 0;  // in m_lines
    uint64_t m_nDropped = 0;
    bool m_bWriting = false;
};

}  // namespace

void SetLogThreshold(LogLevel least) {
    g_threshold.store(static_cast<int>(least));
}

void SetLogName(const char* name) {
    g_name.store(name);
}

void Log(LogLevel level, const std::string& text) {
    if (static_cast<int>(level) > g_threshold.load()) return;
    std::string line = LinePrefix(level);
    // One line per event: a caller's text cannot start a line of its own.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    LogWriter::Get().Add(std::move(line));
}

bool FlushLog(std::chrono::milliseconds within) {
    return LogWriter::Get().Flush(within);
}

void Audit(const std::string& who, const std::string& what, const std::string& result) {
    Log(LogLevel::notice, "audit: " + who + ": " + what + ": " + result);
}

}  // namespace orvod
