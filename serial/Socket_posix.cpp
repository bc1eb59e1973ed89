// POSIX sockets: a non-blocking, close-on-exec TCP socket and an eventfd that wakes its waiter.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "SerialLinux.h"
#include "Socket.h"

namespace orvo {

namespace {

// Waits for a non-blocking connect to finish; 0 or the error it ended with.
int FinishConnect(int fd, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

int ConnectTcp(const std::string& host, uint16_t port, uint32_t dwTimeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        errno = ENOENT;
        return -1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) error = FinishConnect(fd, end);
        if (error != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

}  // namespace

struct CSocket::Impl {
    int fd = -1;
    int wakeFd = -1;
    std::atomic<bool> parked{false};
};

CSocket::CSocket() : m_impl(std::make_unique<Impl>()) {}

CSocket::~CSocket() {
    Close();
}

bool CSocket::Connect(const std::string& host, uint16_t port, uint32_t dwTimeoutMs) {
    Close();
    m_impl->fd = ConnectTcp(host, port, dwTimeoutMs);
    if (m_impl->fd >= 0) m_impl->wakeFd = CreateWakeDescriptor();
    if (m_impl->fd >= 0 && m_impl->wakeFd >= 0) return true;
    const int error = errno;  // the reason the connect failed, not what the clean-up met
    Close();
    errno = error;
    return false;
}

void CSocket::KeepAlive(uint32_t dwSeconds) {
    if (dwSeconds == 0) return;
    // Probes from half the time on, three of them within the other half; the user time-out
    // bounds both the probes and data sent into silence. Refusals leave the default, harmlessly.
    const int fd = m_impl->fd;
    const int on = 1;
    const int idle = static_cast<int>(std::max<uint32_t>(dwSeconds / 2, 1));
    const int interval = static_cast<int>(std::max<uint32_t>(dwSeconds / 6, 1));
    const int count = 3;
    const unsigned userTimeout = dwSeconds * 1000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void CSocket::Close() {
    if (m_impl->fd >= 0) {
        // Ends the connection itself, not just our descriptor: a forked child's copy would
        // otherwise keep it open, and the server's line taken.
        shutdown(m_impl->fd, SHUT_RDWR);
        ::close(m_impl->fd);
        m_impl->fd = -1;
    }
    if (m_impl->wakeFd >= 0) {
        ::close(m_impl->wakeFd);
        m_impl->wakeFd = -1;
    }
}

int CSocket::Receive(uint8_t* pBuffer, int nLength) {
    for (;;) {
        const ssize_t n = ::recv(m_impl->fd, pBuffer, static_cast<size_t>(nLength), 0);
        if (n > 0) return static_cast<int>(n);
        // End of file on a stream socket is the server's close: the line has ended, as a terminal
        // ends when its device vanishes, never a read that merely found nothing.
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool CSocket::Send(const uint8_t* pData, int nLength) {
    int done = 0;
    while (done < nLength) {
        // A server that has gone away must fail the write, not raise SIGPIPE in the host.
        const ssize_t n = ::send(m_impl->fd, pData + done, static_cast<size_t>(nLength - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Send buffer full: a server that takes nothing for a second is stuck, and the write
            // fails rather than hang the caller.
            pollfd pfd{m_impl->fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
        }
        return false;
    }
    return true;
}

WaitResult CSocket::Wait(bool watchSocket, const Deadline* deadline) {
    pollfd fds[2] = {{m_impl->wakeFd, POLLIN, 0}, {m_impl->fd, POLLIN, 0}};
    const nfds_t count = watchSocket ? 2 : 1;
    for (;;) {
        int n;
        if (deadline) {
            const auto left =
                std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            n = ::ppoll(fds, count, &ts, nullptr);
            if (n == 0) return WaitResult::TimedOut;
        } else {
            n = ::poll(fds, count, -1);
        }
        if (n > 0) break;
        if (errno != EINTR) return WaitResult::HungUp;
    }
    if (fds[0].revents != 0) {
        // Reset the counter, or poll would report it again at once and the reader would spin; a
        // caller leaves it for the reader to see.
        if (!deadline) DrainWakeDescriptor(m_impl->wakeFd);
        return WaitResult::Woken;
    }
    return (fds[1].revents & (POLLHUP | POLLERR)) != 0 ? WaitResult::HungUp : WaitResult::Input;
}

void CSocket::Wake() {
    SignalWakeDescriptor(m_impl->wakeFd);
}

// An unload here always runs where the reader can be joined, so parking is not used; it is kept
// so that both backends offer the same operations.
void CSocket::RequestPark() {
    Wake();
}

bool CSocket::WaitParked(uint32_t dwMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    while (!m_impl->parked) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void CSocket::Park() {
    m_impl->parked = true;
    for (;;) pause();
}

}  // namespace orvo
