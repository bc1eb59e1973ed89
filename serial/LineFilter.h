// What a line may need between the device and the port object's queue, the same on every
// transport: Telnet coding for RFC 2217, the echo of a 2-wire adapter taken off the input, and a
// trace of every frame. The caller's writes and the reader's input meet here, so it is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rfc2217.h"

namespace orvo {

class LineFilter {
  public:
    struct Settings {
        bool telnet = false;
        uint32_t dwBaudRate = 0;  // what the Telnet client sets on the remote port
        bool echoDrop = false;
        // Receives each trace line, timestamped, without its newline; empty: no trace.
        std::function<void(const std::string&)> trace;
    };
    explicit LineFilter(Settings settings);

    // Whether the port needs a filter at all.
    static bool Needed(const Settings& settings) {
        return settings.telnet || settings.echoDrop || settings.trace;
    }

    telnet::Client* Telnet() { return m_telnet.get(); }

    // The bytes to put on the wire for a write. The echo is expected from here on, so call this
    // before the bytes go out.
    void Outgoing(const uint8_t* data, std::size_t size, std::vector<uint8_t>& wire);
    // Bytes from the wire: the host's input appended to data, Telnet answers to reply.
    void Incoming(const uint8_t* wire, std::size_t size, std::vector<uint8_t>& data,
                  std::vector<uint8_t>& reply);

    // Echoes that did not match what was sent: each was handed on as a bad frame.
    uint64_t Collisions() const;

  private:
    void TakeData(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& data);
    void Trace(const char* what, const uint8_t* bytes, std::size_t size);

    Settings m_settings;
    std::unique_ptr<telnet::Client> m_telnet;
    mutable std::mutex m_lock;
    std::deque<std::vector<uint8_t>> m_expected;  // writes whose echo has not come back yet
    std::vector<uint8_t> m_echo;                  // what came back so far of the oldest one
    uint64_t m_collisions = 0;
    std::vector<uint8_t> m_traceFrame;  // input bytes of a frame not yet traced
};

// "2026-01-02T03:04:05.678901Z sent  01 06 ...": the time of day in UTC to the microsecond.
std::string TraceLine(const char* what, const uint8_t* bytes, std::size_t size);

}  // namespace orvo
