#include "orvoctl_output.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvoctl {

std::string Meaning(int result) {
    switch (result) {
        case 100:
            return "success";
        case 1:
            return "bad checksum in the reply";
        case -1:
            return "port not open or write failed: nothing sent";
        case -2:
            return "no reply queued";
        case -3:
            return "time-out: no reply";
        case -4:
            return "argument out of range: nothing sent";
        // The status bytes that modules answer with when they refuse.
        case 2:
            return "module status 2: unknown command";
        case 3:
            return "module status 3: parameter or type not usable with this command";
        case 4:
            return "module status 4: value out of range";
        default:
            return "module status " + std::to_string(result);
    }
}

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

namespace {

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Version texts come off the wire as bytes: keep the line valid JSON whatever they hold.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

JsonRecord& JsonRecord::Add(const std::string& key, const std::string& value) {
    m_fields.emplace_back(key, Quote(value));
    return *this;
}

JsonRecord& JsonRecord::Add(const std::string& key, long long value) {
    m_fields.emplace_back(key, std::to_string(value));
    return *this;
}

JsonRecord& JsonRecord::Add(const std::string& key, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) ? value : 0.0);
    m_fields.emplace_back(key, text);
    return *this;
}

JsonRecord& JsonRecord::Add(const std::string& key, bool value) {
    m_fields.emplace_back(key, value ? "true" : "false");
    return *this;
}

JsonRecord& JsonRecord::Result(int result) {
    Add("result", result);
    return Add("meaning", Meaning(result));
}

std::string JsonRecord::Text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (i) out += ",";
        out += Quote(m_fields[i].first) + ":" + m_fields[i].second;
    }
    return out + "}";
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
    char byte[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        out += byte;
    }
    return out;
}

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
    if (!last && nowMs - m_lastPlainMs < 1000) return;
    m_lastPlainMs = nowMs;
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace orvoctl
