// Winsock: a TCP socket whose input and close signal an event (WSAEventSelect), and a stop event
// that wakes its waiter. Only ws2_32, a system DLL.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "Platform.h"
#include "Socket.h"

namespace orvo {

namespace {

// TCP_MAXRT of Microsoft's SDK (Vista on), which MinGW's headers lack: the seconds that sent data
// may go unacknowledged before the connection ends.
constexpr int kTcpMaxRetransmitTime = 5;

// Waits for a non-blocking connect to finish; 0 or the error it ended with.
int FinishConnect(SOCKET s, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WSAETIMEDOUT;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
        const int n = select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return WSAGetLastError();
        if (n == 0) continue;
        int error = 0;
        int length = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
            return WSAGetLastError();
        // Some stacks report a refused connect only in the failed set, with SO_ERROR still 0.
        return error != 0 ? error : FD_ISSET(s, &failed) ? WSAECONNREFUSED : 0;
    }
}

HANDLE NewEvent() {
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CloseIfOpen(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

}  // namespace

struct CSocket::Impl {
    bool started = false;  // WSAStartup made, to be matched by WSACleanup
    SOCKET s = INVALID_SOCKET;
    HANDLE hNetEvent = nullptr;   // input or close on the socket
    HANDLE hStopEvent = nullptr;  // set by Wake(): ends the waits, also one not yet begun
    HANDLE hParkedEvent = nullptr;
    std::atomic<bool> parkRequested{false};

    SOCKET Connect(const std::string& host, uint16_t port, uint32_t dwTimeoutMs, int& error);
    [[noreturn]] void ParkHere() { ParkThisThread(hParkedEvent); }
};

SOCKET CSocket::Impl::Connect(const std::string& host, uint16_t port, uint32_t dwTimeoutMs, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        error = WSAHOST_NOT_FOUND;
        return INVALID_SOCKET;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    error = WSAECONNREFUSED;
    SOCKET result = INVALID_SOCKET;
    for (addrinfo* a = found; a != nullptr && result == INVALID_SOCKET; a = a->ai_next) {
        // Not inherited: a child process of the host must not keep the server's line taken.
        SOCKET c = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (c == INVALID_SOCKET)  // before Windows 7 SP1 the flag is not known
            c = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (c == INVALID_SOCKET) {
            error = WSAGetLastError();
            continue;
        }
        SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
        u_long nonBlocking = 1;
        ioctlsocket(c, FIONBIO, &nonBlocking);
        error = ::connect(c, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ? 0 : WSAGetLastError();
        if (error == WSAEWOULDBLOCK) error = FinishConnect(c, end);
        if (error != 0) {
            closesocket(c);
            continue;
        }
        result = c;
    }
    freeaddrinfo(found);
    if (result == INVALID_SOCKET) return result;
    const BOOL yes = TRUE;
    setsockopt(result, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return result;
}

CSocket::CSocket() : m_impl(std::make_unique<Impl>()) {}

CSocket::~CSocket() {
    Close();
}

bool CSocket::Connect(const std::string& host, uint16_t port, uint32_t dwTimeoutMs) {
    Close();
    Impl& d = *m_impl;
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        SetLastError(static_cast<DWORD>(started));
        return false;
    }
    d.started = true;
    int error = 0;
    d.s = d.Connect(host, port, dwTimeoutMs, error);
    if (d.s != INVALID_SOCKET) {
        d.hNetEvent = NewEvent();
        d.hStopEvent = NewEvent();
        d.hParkedEvent = NewEvent();
        error = ERROR_NOT_ENOUGH_MEMORY;
        if (d.hNetEvent && d.hStopEvent && d.hParkedEvent &&
            WSAEventSelect(d.s, d.hNetEvent, FD_READ | FD_CLOSE) == 0)
            return true;
    }
    Close();
    SetLastError(static_cast<DWORD>(error));
    return false;
}

void CSocket::KeepAlive(uint32_t dwSeconds) {
    if (dwSeconds == 0) return;
    // Probes from half the time on; Windows sends ten of them, spread over the other half.
    // TCP_MAXRT bounds data sent into silence. Refusals leave the default, harmlessly.
    const SOCKET s = m_impl->s;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = std::max<uint32_t>(dwSeconds / 2, 1) * 1000;
    values.keepaliveinterval = std::max<uint32_t>(dwSeconds * 1000 / 20, 100);
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    const DWORD maxRetransmitS = dwSeconds;
    setsockopt(s, IPPROTO_TCP, kTcpMaxRetransmitTime, reinterpret_cast<const char*>(&maxRetransmitS),
               sizeof maxRetransmitS);
}

void CSocket::Close() {
    Impl& d = *m_impl;
    if (d.s != INVALID_SOCKET) {
        // Ends the connection itself at once, as a local close of a serial port would.
        shutdown(d.s, SD_BOTH);
        closesocket(d.s);
        d.s = INVALID_SOCKET;
    }
    CloseIfOpen(d.hNetEvent);
    CloseIfOpen(d.hStopEvent);
    CloseIfOpen(d.hParkedEvent);
    if (d.started) WSACleanup();
    d.started = false;
}

int CSocket::Receive(uint8_t* pBuffer, int nLength) {
    const int n = recv(m_impl->s, reinterpret_cast<char*>(pBuffer), nLength, 0);
    if (n > 0) return n;
    // End of file is the server's close: the line has ended, never a read that found nothing.
    if (n == 0) return -1;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool CSocket::Send(const uint8_t* pData, int nLength) {
    int done = 0;
    while (done < nLength) {
        const int n = send(m_impl->s, reinterpret_cast<const char*>(pData) + done, nLength - done, 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            // Send buffer full: a server that takes nothing for a second is stuck, and the write
            // fails rather than hang the caller.
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(m_impl->s, &writable);
            timeval tv{1, 0};
            if (select(0, nullptr, &writable, nullptr, &tv) > 0) continue;
        }
        return false;
    }
    return true;
}

WaitResult CSocket::Wait(bool watchSocket, const Deadline* deadline) {
    Impl& d = *m_impl;
    if (!deadline && d.parkRequested) d.ParkHere();
    DWORD limit = INFINITE;
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
        limit = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
    }
    const HANDLE handles[2] = {d.hStopEvent, d.hNetEvent};
    const DWORD which = WaitForMultipleObjects(watchSocket ? 2 : 1, handles, FALSE, limit);
    if (which == WAIT_TIMEOUT) return WaitResult::TimedOut;
    if (which == WAIT_OBJECT_0) {
        if (deadline) return WaitResult::Woken;  // left set: it is the reader's to see
        if (d.parkRequested) d.ParkHere();
        ResetEvent(d.hStopEvent);
        return WaitResult::Woken;
    }
    if (which != WAIT_OBJECT_0 + 1) return WaitResult::HungUp;
    // Resets the event; a close, with or without an error, is found by the next receive, after
    // the bytes that came before it.
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(d.s, d.hNetEvent, &events) != 0) return WaitResult::HungUp;
    return WaitResult::Input;
}

void CSocket::Wake() {
    if (m_impl->hStopEvent) SetEvent(m_impl->hStopEvent);
}

void CSocket::RequestPark() {
    m_impl->parkRequested = true;
    Wake();
}

bool CSocket::WaitParked(uint32_t dwMilliseconds) {
    return WaitForSingleObject(m_impl->hParkedEvent, dwMilliseconds) == WAIT_OBJECT_0;
}

void CSocket::Park() {
    m_impl->ParkHere();
}

}  // namespace orvo
