// The daemon's log on stderr: one line per event with its level. Under systemd (JOURNAL_STREAM set)
// each line starts with its syslog priority, "<4>", which journald takes as the line's level; else
// the level is a word after "orvod: " where it is not plain information.
#pragma once

#include <chrono>
#include <sstream>
#include <string>

namespace orvod {

enum class LogLevel { critical = 2, error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Never waits: lines go out from a thread of the log's own (see Log.cpp).
void Log(LogLevel level, const std::string& text);
// Waits until every line logged so far is written, or the time is up; before the process ends
// otherwise than by returning from main (which waits by itself).
bool FlushLog(std::chrono::milliseconds within);
// Lines less urgent than this are dropped (a fuzzer's millions of audit lines).
void SetLogThreshold(LogLevel least);
// The program named at the start of each line ("orvod" unless another program shares the log).
void SetLogName(const char* name);

// Log(LogLevel::info) << "COM3 shared on " << port; the line goes out when the statement ends.
class LogLine {
  public:
    explicit LogLine(LogLevel level) : m_level(level) {}
    ~LogLine() { Log(m_level, m_text.str()); }
    template <typename T>
    LogLine& operator<<(const T& value) {
        m_text << value;
        return *this;
    }

  private:
    LogLevel m_level;
    std::ostringstream m_text;
};

inline LogLine LogAt(LogLevel level) {
    return LogLine(level);
}

// Who changed what on a module and with what result, one line each, at notice.
void Audit(const std::string& who, const std::string& what, const std::string& result);

}  // namespace orvod
