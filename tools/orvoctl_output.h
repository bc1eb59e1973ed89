// orvoctl's output: result codes and their meaning, exit statuses, JSON Lines records, and standard
// error with its live progress line and frame dumps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvoctl {

// Exit statuses, documented in --help and in the README.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // the module answered with a status other than 100, or did not get there
constexpr int kExitUsage = 2;    // the command line is wrong, or the library refused an argument (-4)
constexpr int kExitCommunication = 3;  // port not open, no reply, bad checksum, simulator not started
constexpr int kExitInterrupted = 130;  // Ctrl-C; a running move was stopped first

// "success", "time-out: no reply", "module status 4: value out of range", ... as the header has them.
std::string Meaning(int result);
// The exit status that a failing result code leads to (kExitOk for 100).
int ExitFor(int result);

// One JSON object, written as one line, its keys in the order they were added.
class JsonRecord {
  public:
    JsonRecord& Add(const std::string& key, const std::string& value);
    JsonRecord& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
    JsonRecord& Add(const std::string& key, long long value);
    JsonRecord& Add(const std::string& key, int value) { return Add(key, static_cast<long long>(value)); }
    JsonRecord& Add(const std::string& key, double value);
    JsonRecord& Add(const std::string& key, bool value);
    JsonRecord& AddNull(const std::string& key);
    // Any JSON value: a list, an object.
    JsonRecord& AddJson(const std::string& key, nlohmann::ordered_json value);
    // The result code and its meaning.
    JsonRecord& Result(int result);
    std::string Text() const;

  private:
    nlohmann::ordered_json m_object = nlohmann::ordered_json::object();
};

// Standard output: plain text or JSON Lines.
class Output {
  public:
    explicit Output(bool json) : m_json(json) {}
    bool Json() const { return m_json; }
    // A text line, written only without --json.
    void Text(const std::string& line) const;
    // A record, written only with --json.
    void Record(const JsonRecord& record) const;

  private:
    bool m_json;
};

// Standard error: messages, frame dumps, and the progress line, which is redrawn in place on a
// terminal and written as plain lines (about once a second) elsewhere.
class Console {
  public:
    Console(bool terminal, bool hex) : m_terminal(terminal), m_hex(hex) {}
    bool Hex() const { return m_hex; }
    void Message(const std::string& line);
    // The frames of the exchange that just ended: the one sent, and the one taken (all zero: none).
    void Frames(const unsigned char* sent, const unsigned char* taken);
    // A new state of the progress line; `last` closes it.
    void Progress(const std::string& line, bool last);
    // Leaves the live line as it stands and goes on below it.
    void EndProgress();
    // Takes the live line away, so that what comes next on the terminal starts on a clean line.
    void ClearProgress() { ClearLive(); }

  private:
    void ClearLive();

    bool m_terminal;
    bool m_hex;
    bool m_liveShown = false;
    std::int64_t m_lastPlainMs = -1000000;
};

std::string HexBytes(const unsigned char* bytes, int count);

}  // namespace orvoctl
