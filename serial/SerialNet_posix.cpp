/*
 * Resolves a host and tries its addresses in turn until one accepts a TCP connection. An attempt
 * still in progress is waited for with poll, against one deadline shared by the whole list. The
 * caller owns the returned descriptor.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "SerialNet.h"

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
        // Goes back to the check at the top, which returns ETIMEDOUT once no whole millisecond is
        // left.
        if (n == 0) continue;
        // Poll wakes for a failed connect too; only SO_ERROR tells success (0) from failure.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

}  // namespace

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
    // If the first address uses up 3000 of 5000 ms, the second has 2000 left.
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
            // Back to -1, or the loop would stop here as if connected.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        // Set last, since close and freeaddrinfo may change errno; the value comes from the last
        // address tried.
        errno = error;
        return -1;
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

}  // namespace orvo
