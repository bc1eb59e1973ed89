// What the name of a port says: a device or a network address, and the options after '?'.
// Parsing only; nothing here opens or resolves anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvo {

enum class PortTransport {
    Device,   // a terminal device: /dev/ttyUSB0, /dev/serial/by-id/...
    Tcp,      // tcp://HOST:PORT, raw bytes as serial device servers offer them
    Rfc2217,  // rfc2217://HOST:PORT, Telnet with the COM-PORT-OPTION
};

// How soon a silent device server is a lost line unless the URL says otherwise, in seconds.
constexpr uint32_t kDefaultKeepAliveS = 10;
constexpr uint32_t kMaxKeepAliveS = 3600;
// A USB adapter's latency timer holds between 1 and 255 ms of received bytes.
constexpr uint32_t kMinLatencyMs = 1;
constexpr uint32_t kMaxLatencyMs = 255;

struct PortUrl {
    std::string text;  // the name as it was given, for messages
    PortTransport transport = PortTransport::Device;
    std::string path;  // Device
    std::string host;  // Tcp, Rfc2217 (without the brackets of an IPv6 literal)
    uint16_t port = 0;

    // Kernel RS-485 mode: unset leaves the driver's setting as it is.
    std::optional<bool> rs485;
    std::optional<bool> rtsOnSend;
    std::optional<bool> rtsAfterSend;
    std::optional<uint32_t> delayBeforeMs;
    std::optional<uint32_t> delayAfterMs;

    // A device: the latency timer to give a USB adapter at open (its driver's sysfs latency_timer);
    // unset leaves it as it is. A terminal without one (a UART, a pty) ignores it.
    std::optional<uint32_t> latencyMs;

    // Network transports: a server that stops answering (gone from the network, its host down)
    // is a lost line after about this many seconds, by TCP keepalive and a limit on data left
    // unacknowledged; 0: neither, a silent server is waited for for ever.
    uint32_t keepAliveS = kDefaultKeepAliveS;

    bool echoDrop = false;  // every frame sent comes back first and is taken off the input
    std::string tracePath;  // empty: no trace
};

// The longest RTS delay the kernel's serial core accepts, in milliseconds.
constexpr uint32_t kMaxRs485DelayMs = 100;

// The transport for a URL's scheme ("tcp"), from the table of transports; false for none.
bool TransportForScheme(const std::string& scheme, PortTransport& transport);

// False for anything not understood: an unknown scheme or option, a malformed or repeated value,
// RS-485 settings or latency on a network transport, RS-485 details without rs485=on,
// keepalive on a device. Nothing is guessed.
bool ParsePortUrl(const std::string& text, PortUrl& url);

}  // namespace orvo
