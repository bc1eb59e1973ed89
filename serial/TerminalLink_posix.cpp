// The terminal on POSIX: a termios device, a wake-up descriptor, and our own receive buffer that
// plays the part of the driver's input queue, so that poll never fires again for bytes already seen.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <thread>

#include "ByteLink.h"
#include "PortUrl.h"
#include "Rs485.h"
#include "SerialLinux.h"

namespace orvo {

namespace {

speed_t StandardSpeed(int dwBaudRate) {
    switch (dwBaudRate) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
#ifdef B460800
        case 460800:
            return B460800;
        case 921600:
            return B921600;
#endif
        default:
            return B0;
    }
}

bool ApplyFraming(int fd, int dwBaudRate) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = StandardSpeed(dwBaudRate);
    if (speed != B0) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;

    // tcsetattr succeeds when any one change took, so read back what the device holds.
    termios got{};
    if (tcgetattr(fd, &got) != 0) return false;
    if ((got.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8) return false;
    if ((got.c_iflag & (IXON | IXOFF)) != 0) return false;
    if (speed != B0 ? cfgetospeed(&got) != speed : !SetCustomBaudRate(fd, static_cast<unsigned>(dwBaudRate)))
        return false;
    // The driver's read-back is not the line's rate where a UART's divisor cannot make it.
    if (UartCanMakeRate(fd, static_cast<unsigned>(dwBaudRate))) return true;
    errno = EINVAL;
    return false;
}

class CTerminalLink final : public CByteLink {
  public:
    ~CTerminalLink() override { Close(); }
    bool Open(const PortUrl& url, int dwBaudRate);

    WaitResult WaitForInput() override;
    bool CallerMayWait() const override { return true; }
    WaitResult WaitForInputUntil(Deadline deadline) override;
    uint32_t PendingBytes() override {
        Drain();
        return m_fill;
    }
    int Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs) override;
    bool Write(const uint8_t* pData, int nLength) override;
    void Wake() override { SignalWakeDescriptor(m_wakeFd); }

    // An unload here always runs where the reader can be joined, so parking is not used; it is
    // kept so that every link offers the same operations.
    void RequestPark() override { Wake(); }
    bool WaitReaderParked(uint32_t dwMilliseconds) override;
    void ParkReader() override {
        m_parked = true;
        for (;;) pause();
    }

  private:
    void Close();
    void Drain();

    int m_fd = -1;
    int m_wakeFd = -1;
    bool m_exclusiveSet = false;        // this descriptor set TIOCEXCL, so it may clear it
    bool m_locked = false;              // this descriptor holds the terminal's flock
    std::atomic<bool> m_hungUp{false};  // set by the reader, read by writers
    bool m_hangUpUnreported = false;    // a read pass met the hang-up: the next wait reports it
    std::atomic<bool> m_parked{false};
    uint8_t m_queue[kLinkQueueSize];  // bytes received and not yet read
    uint32_t m_fill = 0;
};

bool CTerminalLink::Open(const PortUrl& url, int dwBaudRate) {
    m_fd = ::open(url.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return false;
    // Only a terminal is a serial port, and it is ours alone, in this process and in others.
    if (!isatty(m_fd)) return false;
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno == EWOULDBLOCK ? EBUSY : errno;  // another process holds the port
        // Held by another: leave its line as it was. The open raised DTR, which its holder keeps off.
        int dtr = TIOCM_DTR;
        ioctl(m_fd, TIOCMBIC, &dtr);
        errno = cause;
        return false;
    }
    m_locked = true;
    m_exclusiveSet = ioctl(m_fd, TIOCEXCL) == 0;
    if (!m_exclusiveSet) return false;
    errno = 0;
    if (!ApplyFraming(m_fd, dwBaudRate)) {
        if (errno == 0) errno = EINVAL;  // a setting read back differs from the one asked for
        return false;
    }
    if (const int error = ConfigureRs485(m_fd, url); error != 0) {
        errno = error;  // ENOTTY: the adapter must switch direction by itself; the tools say so
        return false;
    }
    int dtr = TIOCM_DTR;
    ioctl(m_fd, TIOCMBIC, &dtr);  // a device without modem lines refuses this, which is fine
    RequestLowLatency(m_fd);
    // A timer left slow costs time, not the line: the port opens, and the notice file says why.
    std::string problem;
    if (url.latencyMs && !SetLatencyTimer(m_fd, *url.latencyMs, problem))
        ReportPeerWords(url,
                        "latency timer not set to " + std::to_string(*url.latencyMs) + " ms: " + problem);
    tcflush(m_fd, TCIOFLUSH);
    m_wakeFd = CreateWakeDescriptor();
    return m_wakeFd >= 0;
}

void CTerminalLink::Close() {
    if (m_fd >= 0) {
        // The exclusive flag outlives us while others hold the tty; only the one who set it clears it.
        if (m_exclusiveSet) ioctl(m_fd, TIOCNXCL);
        // The lock belongs to the open file, which a forked child's copy keeps open: let go of it
        // here, or our next open finds the terminal held.
        if (m_locked) flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

// Moves what the device holds into the queue, as far as it has room.
void CTerminalLink::Drain() {
    while (!m_hungUp && m_fill < sizeof m_queue) {
        const size_t room = sizeof m_queue - m_fill;
        const ssize_t n = ::read(m_fd, m_queue + m_fill, room);
        if (n > 0) {
            m_fill += static_cast<uint32_t>(n);
            if (static_cast<size_t>(n) < room) return;  // a terminal read returns all it has
            continue;
        }
        // Nothing pending: another process took the bytes, or the wake-up was spurious. Only
        // poll's POLLHUP or POLLERR, or EIO, say that the line is gone.
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        m_hungUp = true;  // EIO: the other side is gone
        m_hangUpUnreported = true;
    }
}

WaitResult CTerminalLink::WaitForInput() {
    if (std::exchange(m_hangUpUnreported, false)) return WaitResult::HungUp;
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
    // After a hang-up the device would report itself ready for ever: watch only the wake-up.
    const nfds_t count = m_hungUp ? 1 : 2;
    for (;;) {
        const int n = ::poll(fds, count, -1);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            m_hungUp = true;
            return WaitResult::HungUp;
        }
    }
    if (fds[0].revents != 0) {
        // Reset the counter, or poll would report it again at once and the reader would spin.
        DrainWakeDescriptor(m_wakeFd);
        return WaitResult::Woken;
    }
    // A hung-up terminal reports POLLIN with POLLHUP for ever: the hang-up is tested first, and
    // whatever arrived before it is still read by the next pass.
    if ((fds[1].revents & (POLLHUP | POLLERR)) == 0) return WaitResult::Input;
    Drain();
    m_hungUp = true;
    return WaitResult::HungUp;
}

WaitResult CTerminalLink::WaitForInputUntil(Deadline deadline) {
    if (m_hungUp) {
        m_hangUpUnreported = false;
        return WaitResult::HungUp;
    }
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
    for (;;) {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int n = ::ppoll(fds, 2, &ts, nullptr);
        if (n == 0) return WaitResult::TimedOut;
        if (n > 0) break;
        if (errno != EINTR) {
            m_hungUp = true;
            return WaitResult::HungUp;
        }
    }
    if (fds[0].revents != 0) return WaitResult::Woken;  // not drained: it is the reader's to see
    if ((fds[1].revents & (POLLHUP | POLLERR)) == 0) return WaitResult::Input;
    Drain();
    m_hungUp = true;
    return WaitResult::HungUp;
}

int CTerminalLink::Read(uint8_t* pBuffer, int nLength, uint32_t /*dwTimeoutMs*/) {
    // The bytes are already here, so the read never has to wait.
    if (nLength <= 0) return 0;
    const uint32_t n = std::min(static_cast<uint32_t>(nLength), m_fill);
    std::memcpy(pBuffer, m_queue, n);
    std::memmove(m_queue, m_queue + n, m_fill - n);
    m_fill -= n;
    return static_cast<int>(n);
}

bool CTerminalLink::Write(const uint8_t* pData, int nLength) {
    if (m_fd < 0 || m_hungUp) return false;
    int done = 0;
    while (done < nLength) {
        const ssize_t n = ::write(m_fd, pData + done, static_cast<size_t>(nLength - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output queue full: the line drains it at the baud rate; a line that does not drain
            // within a second is stuck, and the write fails rather than hang the caller.
            if (WaitWritable(m_fd, kWriteGraceMs)) continue;
        }
        return false;
    }
    return true;
}

bool CTerminalLink::WaitReaderParked(uint32_t dwMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    while (!m_parked) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

std::unique_ptr<CByteLink> OpenTerminalLink(const PortUrl& url, int dwBaudRate) {
    auto link = std::make_unique<CTerminalLink>();
    if (!link->Open(url, dwBaudRate)) {
        const int error = errno;  // the reason the open failed, not what the clean-up met
        link.reset();
        errno = error;
        return nullptr;
    }
    return FilterLink(std::move(link), url, dwBaudRate, false);
}

}  // namespace orvo
