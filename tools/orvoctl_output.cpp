/*
 * Turns result codes into words and exit statuses, and writes results to standard output and
 * messages, frame dumps and progress to standard error. A command can hand over its result both as
 * a text line and as a record, and the JSON flag lets just one of them through. On standard error,
 * m_liveShown remembers that an unfinished progress line stands on the terminal, so that a message
 * erases it first.
 */
#include "orvoctl_output.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "OrvoMotionApi.h"

namespace orvoctl {

std::string Meaning(int result) {
    if (const char* meaning = OrvoResultMeaning(result)) return meaning;
    return "module status " + std::to_string(result);
}

// A code not listed, such as 4, counts as the module's refusal. 1 is set apart as a bad checksum:
// move and home stop the motor on kExitCommunication, since the command may have been carried out.
int ExitFor(int result) {
    switch (result) {
        case 100:
            return kExitOk;
        case -4:
            return kExitUsage;
        case 1:
        case -1:
        case -2:
        case -3:
            return kExitCommunication;
        default:
            return kExitRefused;
    }
}

// A key added again keeps its place and takes the new value.
JsonRecord& JsonRecord::Add(const std::string& key, const std::string& value) {
    m_object[key] = value;
    return *this;
}

JsonRecord& JsonRecord::Add(const std::string& key, long long value) {
    m_object[key] = value;
    return *this;
}

// 1.23456 is stored as 1.235; NaN and infinity, which JSON has no number for, become 0.
JsonRecord& JsonRecord::Add(const std::string& key, double value) {
    // Milliseconds are as fine as the times here go.
    m_object[key] = std::isfinite(value) ? std::round(value * 1000.0) / 1000.0 : 0.0;
    return *this;
}

JsonRecord& JsonRecord::Add(const std::string& key, bool value) {
    m_object[key] = value;
    return *this;
}

JsonRecord& JsonRecord::AddNull(const std::string& key) {
    m_object[key] = nullptr;
    return *this;
}

JsonRecord& JsonRecord::AddJson(const std::string& key, nlohmann::ordered_json value) {
    m_object[key] = std::move(value);
    return *this;
}

JsonRecord& JsonRecord::Result(int result) {
    Add("result", result);
    return Add("meaning", Meaning(result));
}

// Without indentation and with line breaks in strings escaped, a record always stays on one line.
std::string JsonRecord::Text() const {
    // Version texts come off the wire as bytes: a byte that is no UTF-8 must not break the line.
    return m_object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void Output::Text(const std::string& line) const {
    if (m_json) return;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void Output::Record(const JsonRecord& record) const {
    if (!m_json) return;
    std::fputs((record.Text() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string HexBytes(const unsigned char* bytes, int count) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char byte[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        out += byte;
    }
    return out;
}

// Only the terminal branch of Progress sets m_liveShown, so this escape sequence stays out of
// redirected output.
void Console::ClearLive() {
    if (!m_liveShown) return;
    std::fputs("\r\033[K", stderr);
    m_liveShown = false;
}

void Console::Message(const std::string& line) {
    ClearLive();
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Both pointers must lead to nine readable bytes.
void Console::Frames(const unsigned char* sent, const unsigned char* taken) {
    if (!m_hex) return;
    bool none = true;
    for (int i = 0; i < 9; ++i) none = none && taken[i] == 0;
    Message("sent  " + HexBytes(sent, 9));
    Message(none ? std::string("taken none") : "taken " + HexBytes(taken, 9));
}

void Console::EndProgress() {
    if (!m_liveShown) return;
    std::fputs("\n", stderr);
    std::fflush(stderr);
    m_liveShown = false;
}

void Console::Progress(const std::string& line, bool last) {
    if (m_terminal) {
        // Erasing to the end of the line removes the tail of a longer earlier state.
        std::fputs(("\r" + line + "\033[K").c_str(), stderr);
        m_liveShown = true;
        if (last) {
            std::fputs("\n", stderr);
            m_liveShown = false;
        }
        std::fflush(stderr);
        return;
    }
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    // After a line at 5000 ms, one at 5900 is skipped and one at 6000 written; the last state is
    // written regardless.
    if (!last && nowMs - m_lastPlainMs < 1000) return;
    m_lastPlainMs = nowMs;
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace orvoctl
