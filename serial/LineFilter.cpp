/*
 * Turns host writes into wire bytes and wire bytes into host input, under one lock, because the
 * two directions share the queue of expected echoes. Outgoing queues a copy of each write when
 * echoes are to be dropped; Incoming undoes the Telnet coding first, then TakeData matches the
 * result against that queue, oldest write first. What is left goes to the host. Trace lines are
 * formatted and handed out while the lock is held.
 */
#include "LineFilter.h"
#include "FrameFormat.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace orvo {

namespace {

constexpr std::size_t kFrame = kFrameSize;

}  // namespace

std::string TraceLine(const char* what, const uint8_t* bytes, std::size_t size) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::tm utc = UtcTime(seconds);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[64];
    // Pads the label to five columns, so "sent" and "taken" lines align; the longer "collision"
    // pushes its bytes right.
    std::snprintf(text, sizeof text, "%s.%06ldZ %-5s ", stamp, static_cast<long>(micros), what);
    std::string line = text;
    for (std::size_t i = 0; i < size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        line += byte;
    }
    return line;
}

LineFilter::LineFilter(Settings settings) : m_settings(std::move(settings)) {
    // Reads m_settings, since the parameter has been moved from by now.
    if (m_settings.telnet) m_telnet = std::make_unique<telnet::Client>(m_settings.dwBaudRate);
}

void LineFilter::Outgoing(const uint8_t* data, std::size_t size, std::vector<uint8_t>& wire) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Queued before Telnet escaping, because the echo is compared after decoding. An empty write
    // has no echo to wait for.
    if (m_settings.echoDrop && size > 0) m_expected.emplace_back(data, data + size);
    Trace("sent", data, size);
    if (m_telnet)
        telnet::Escape(data, size, wire);
    else
        wire.insert(wire.end(), data, data + size);
}

void LineFilter::Incoming(const uint8_t* wire, std::size_t size, std::vector<uint8_t>& data,
                          std::vector<uint8_t>& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_telnet) {
        TakeData(wire, size, data);
        return;
    }
    std::vector<uint8_t> decoded;
    m_telnet->Feed(wire, size, decoded, reply);
    TakeData(decoded.data(), decoded.size(), data);
}

void LineFilter::TakeData(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& data) {
    std::size_t i = 0;
    while (i < size) {
        if (m_expected.empty()) {
            // data may already hold a collided echo from this call; starting here keeps it out of
            // the "taken" frames.
            const std::size_t start = data.size();
            data.insert(data.end(), bytes + i, bytes + size);
            if (m_settings.trace) {
                // One line per frame, as the port object will cut them.
                for (std::size_t k = start; k < data.size(); ++k) {
                    m_traceFrame.push_back(data[k]);
                    if (m_traceFrame.size() == kFrame) {
                        Trace("taken", m_traceFrame.data(), kFrame);
                        m_traceFrame.clear();
                    }
                }
            }
            return;
        }
        // The oldest write's echo: exactly its bytes come first.
        const std::vector<uint8_t>& sent = m_expected.front();
        // Never takes more than this echo still lacks: with 5 of 9 bytes held and 12 arriving, 4
        // complete it and 8 stay for the next pass.
        const std::size_t n = std::min(size - i, sent.size() - m_echo.size());
        m_echo.insert(m_echo.end(), bytes + i, bytes + i + n);
        i += n;
        // A partial echo stays in m_echo for the next call; the host gets none of it yet.
        if (m_echo.size() < sent.size()) return;
        if (m_echo == sent) {
            Trace("echo", m_echo.data(), m_echo.size());
        } else {
            // A collision on the line, or no echo at all: the host is told of a bad frame rather
            // than left to read the next reply as the answer to its command.
            ++m_collisions;
            Trace("collision", m_echo.data(), m_echo.size());
            // A valid checksum is inverted, so 07 becomes F8 and the frame must fail the host's
            // check; one already wrong is left alone.
            if (m_echo.size() == kFrame && FrameChecksum(m_echo.data()) == m_echo[kFrame - 1])
                m_echo[kFrame - 1] = static_cast<uint8_t>(~m_echo[kFrame - 1]);
            data.insert(data.end(), m_echo.begin(), m_echo.end());
        }
        m_echo.clear();
        // Last, since sent refers to this entry.
        m_expected.pop_front();
    }
}

void LineFilter::Trace(const char* what, const uint8_t* bytes, std::size_t size) {
    if (m_settings.trace) m_settings.trace(TraceLine(what, bytes, size));
}

uint64_t LineFilter::Collisions() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_collisions;
}

}  // namespace orvo
