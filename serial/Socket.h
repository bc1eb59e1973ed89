// A TCP connection to a serial device server, and the means to wake the thread waiting on it: the
// platform part of the network transports. Socket_posix.cpp and Socket_win32.cpp (Winsock) have
// the same members; TcpLink.cpp holds what both share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ByteLink.h"

namespace orvo {

class CSocket {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    CSocket();
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Connects to HOST:PORT (a name, an IPv4 address or an IPv6 literal), waiting at most
    // dwTimeoutMs, with Nagle's delay off (a frame is small and wanted at once). False, with the
    // last error set, when it cannot: ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, or ENOENT for a name
    // that does not resolve (Winsock's codes for them on Windows).
    bool Connect(const std::string& host, uint16_t port, uint32_t dwTimeoutMs);
    void Close();
    // A peer that stops answering ends the connection with ETIMEDOUT after about dwSeconds:
    // keepalive probes while the line is idle, a limit on data left unacknowledged while it is
    // not. 0 leaves both off.
    void KeepAlive(uint32_t dwSeconds);

    // Bytes received, at most nLength: more than 0; 0 when none are pending; -1 when the
    // connection has ended (the server closed it, or it failed).
    int Receive(uint8_t* pBuffer, int nLength);
    // All nLength bytes, or false. A send buffer that stays full for a second is a stuck line.
    bool Send(const uint8_t* pData, int nLength);

    // Sleeps until the socket has input or has ended (only while watchSocket), Wake() is called or
    // the deadline passes (null: no deadline). Without a deadline, a wake-up seen is used up;
    // with one it is left for the reader. HungUp: the connection failed or was shut both ways.
    WaitResult Wait(bool watchSocket, const Deadline* deadline);
    void Wake();

    // Unload where the waiting thread cannot be joined; see COrvoSerialDevice.
    void RequestPark();
    bool WaitParked(uint32_t dwMilliseconds);
    void Park();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvo
