// The network side of the POSIX backend: a TCP connection to a serial device server.
#pragma once

#include <cstdint>
#include <string>

namespace orvo {

// Connects to HOST:PORT (a name, an IPv4 address or an IPv6 literal), waiting at most
// dwTimeoutMs. Returns a non-blocking, close-on-exec socket with Nagle's delay off (a frame is
// small and wanted at once), or -1 with errno set: ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, or
// ENOENT for a name that does not resolve.
int ConnectTcp(const std::string& host, uint16_t port, uint32_t dwTimeoutMs);

}  // namespace orvo
