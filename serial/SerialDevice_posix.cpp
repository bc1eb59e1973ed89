// POSIX backend: a terminal device, a wake-up descriptor, and our own receive buffer that plays
// the part of the driver's input queue, so that poll never fires again for bytes already seen.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LineFilter.h"
#include "PortUrl.h"
#include "Rs485.h"
#include "SerialDevice.h"
#include "SerialLinux.h"
#include "SerialNet.h"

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

// COM port N is the device or URL named by ORVO_COM<N>, else /dev/ttyS<N-1> as Wine numbers them.
// False for a name that is set but empty or not understood: nothing is guessed.
bool PortName(int nPortNum, PortUrl& url) {
    char name[32];
    std::snprintf(name, sizeof name, "ORVO_COM%d", nPortNum);
    if (const char* env = std::getenv(name)) return ParsePortUrl(env, url);
    if (nPortNum < 1) return false;
    url = PortUrl{};
    url.path = "/dev/ttyS" + std::to_string(nPortNum - 1);
    return true;
}

// How long a serial device server may take to accept the connection, and to answer the settings.
constexpr uint32_t kConnectTimeoutMs = 5000;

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

}  // namespace

struct COrvoSerialDevice::Impl {
    int fd = -1;
    bool socket = false;  // a connection to a device server rather than a terminal
    int wakeFd = -1;
    bool exclusiveSet = false;        // this descriptor set TIOCEXCL, so it may clear it
    bool locked = false;              // this descriptor holds the terminal's flock
    std::atomic<bool> hungUp{false};  // set by the reader, read by writers
    std::atomic<bool> parked{false};
    uint8_t queue[kQueueSize];  // bytes received and not yet read
    uint32_t fill = 0;
    // Set when the line needs Telnet coding, an echo taken off or a trace: input then passes
    // through it, and what it hands on beyond the queue's room waits in spill.
    std::unique_ptr<LineFilter> line;
    uint8_t wireInput[kQueueSize];
    std::vector<uint8_t> spill;
    // Bytes the open itself took off the device (data after the answer to the Telnet purge): the
    // device will not report them, so the reader's first wait must not sleep on them.
    bool heldInput = false;
    std::mutex wireLock;  // the reader's Telnet answers and the caller's writes, whole
    std::FILE* trace = nullptr;

    // Moves what the device holds into the queue, as far as it has room.
    void Drain() {
        Unspill();
        while (!hungUp && spill.empty() && fill < sizeof queue) {
            const size_t room = sizeof queue - fill;
            const ssize_t n = line ? ReadSome(wireInput, room) : ReadSome(queue + fill, room);
            if (n > 0) {
                if (line)
                    Accept(wireInput, static_cast<size_t>(n));
                else
                    fill += static_cast<uint32_t>(n);
                if (static_cast<size_t>(n) < room) return;  // a terminal read returns all it has
                continue;
            }
            // Nothing pending: another process took the bytes, or the wake-up was spurious. Only
            // poll's POLLHUP or POLLERR, or EIO, say that the line is gone.
            if (n == 0) return;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            hungUp = true;  // EIO: the other side is gone
        }
    }

    ssize_t ReadSome(uint8_t* buffer, size_t length) {
        if (!socket) return ::read(fd, buffer, length);
        const ssize_t n = ::recv(fd, buffer, length, 0);
        // End of file on a stream socket is the server's close: reported as a terminal reports
        // a vanished device, never as a read that merely found nothing.
        if (n == 0) errno = EIO;
        return n == 0 ? -1 : n;
    }

    ssize_t WriteSome(const uint8_t* data, size_t length) {
        // A server that has gone away must fail the write, not raise SIGPIPE in the host.
        return socket ? ::send(fd, data, length, MSG_NOSIGNAL) : ::write(fd, data, length);
    }

    void Accept(const uint8_t* wire, size_t size) {
        std::vector<uint8_t> data;
        std::vector<uint8_t> reply;
        line->Incoming(wire, size, data, reply);
        if (!reply.empty()) WriteWire(reply.data(), reply.size());
        spill.insert(spill.end(), data.begin(), data.end());
        Unspill();
    }

    void Unspill() {
        const size_t n = std::min(spill.size(), sizeof queue - fill);
        if (n == 0) return;
        std::memcpy(queue + fill, spill.data(), n);
        fill += static_cast<uint32_t>(n);
        spill.erase(spill.begin(), spill.begin() + static_cast<std::ptrdiff_t>(n));
    }

    bool WriteWire(const uint8_t* pData, size_t nLength) {
        std::lock_guard<std::mutex> guard(wireLock);
        return WriteAll(pData, static_cast<int>(nLength));
    }

    bool WriteAll(const uint8_t* pData, int nLength);
    bool OpenTerminal(const PortUrl& url, int dwBaudRate);
    bool OpenNetwork(const PortUrl& url);
    bool OpenLine(const PortUrl& url, int dwBaudRate);
    bool NegotiateTelnet();
};

bool COrvoSerialDevice::Impl::OpenTerminal(const PortUrl& url, int dwBaudRate) {
    fd = ::open(url.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Only a terminal is a serial port, and it is ours alone, in this process and in others.
    if (!isatty(fd)) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno == EWOULDBLOCK ? EBUSY : errno;  // another process holds the port
        // Held by another: leave its line as it was. The open raised DTR, which its holder keeps off.
        int dtr = TIOCM_DTR;
        ioctl(fd, TIOCMBIC, &dtr);
        errno = cause;
        return false;
    }
    locked = true;
    exclusiveSet = ioctl(fd, TIOCEXCL) == 0;
    if (!exclusiveSet) return false;
    errno = 0;
    if (!ApplyFraming(fd, dwBaudRate)) {
        if (errno == 0) errno = EINVAL;  // a setting read back differs from the one asked for
        return false;
    }
    if (const int error = ConfigureRs485(fd, url); error != 0) {
        errno = error;  // ENOTTY: the adapter must switch direction by itself; the tools say so
        return false;
    }
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);  // a device without modem lines refuses this, which is fine
    RequestLowLatency(fd);
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool COrvoSerialDevice::Impl::OpenNetwork(const PortUrl& url) {
    fd = ConnectTcp(url.host, url.port, kConnectTimeoutMs);
    if (fd < 0) return false;
    socket = true;
    return true;
}

// The filter that the options ask for, the trace file opened, the Telnet settings made.
bool COrvoSerialDevice::Impl::OpenLine(const PortUrl& url, int dwBaudRate) {
    LineFilter::Settings settings;
    settings.telnet = url.transport == PortTransport::Rfc2217;
    settings.dwBaudRate = static_cast<uint32_t>(dwBaudRate);
    settings.echoDrop = url.echoDrop;
    if (!url.tracePath.empty()) {
        trace = std::fopen(url.tracePath.c_str(), "ae");
        if (trace == nullptr) return false;
        std::FILE* file = trace;
        // One write per line, flushed, so that a reader of the file sees whole lines at once.
        settings.trace = [file](const std::string& text) {
            std::fputs((text + "\n").c_str(), file);
            std::fflush(file);
        };
    }
    if (!LineFilter::Needed(settings)) return true;
    line = std::make_unique<LineFilter>(std::move(settings));
    return !line->Telnet() || NegotiateTelnet();
}

// Offers the COM-PORT-OPTION and waits until the server has answered every setting and the purge.
bool COrvoSerialDevice::Impl::NegotiateTelnet() {
    telnet::Client& client = *line->Telnet();
    const std::vector<uint8_t> offer = client.Start();
    if (!WriteWire(offer.data(), offer.size())) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (client.GetState() != telnet::Client::State::Ready &&
           client.GetState() != telnet::Client::State::Refused) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        Drain();  // data that came after the purge's answer is kept for the host
        if (hungUp) {
            errno = ECONNRESET;
            return false;
        }
    }
    if (client.GetState() == telnet::Client::State::Refused) {
        errno = client.Error();
        return false;
    }
    return true;
}

COrvoSerialDevice::COrvoSerialDevice() : m_impl(std::make_unique<Impl>()) {}

COrvoSerialDevice::~COrvoSerialDevice() {
    Close();
}

bool COrvoSerialDevice::Open(int nPortNum, int dwBaudRate) {
    Close();
    PortUrl url;
    if (dwBaudRate <= 0 || !PortName(nPortNum, url)) {
        errno = EINVAL;
        return false;
    }
    const bool ok = (url.transport == PortTransport::Device ? m_impl->OpenTerminal(url, dwBaudRate)
                                                            : m_impl->OpenNetwork(url)) &&
                    m_impl->OpenLine(url, dwBaudRate);
    if (ok) m_impl->wakeFd = CreateWakeDescriptor();
    if (!ok || m_impl->wakeFd < 0) {
        const int error = errno;  // the reason the open failed, not what the clean-up met
        Close();
        errno = error;
        return false;
    }
    m_impl->heldInput = m_impl->fill > 0;
    return true;
}

void COrvoSerialDevice::Close() {
    if (m_impl->fd >= 0) {
        // The exclusive flag outlives us while others hold the tty; only the one who set it clears it.
        if (m_impl->exclusiveSet) ioctl(m_impl->fd, TIOCNXCL);
        m_impl->exclusiveSet = false;
        // The lock belongs to the open file, which a forked child's copy keeps open: let go of it
        // here, or our next open finds the terminal held.
        if (m_impl->locked) flock(m_impl->fd, LOCK_UN);
        m_impl->locked = false;
        // Ends the connection itself, not just our descriptor: a forked child's copy would
        // otherwise keep it open, and the server's line taken.
        if (m_impl->socket) shutdown(m_impl->fd, SHUT_RDWR);
        ::close(m_impl->fd);
        m_impl->fd = -1;
    }
    if (m_impl->wakeFd >= 0) {
        ::close(m_impl->wakeFd);
        m_impl->wakeFd = -1;
    }
    if (m_impl->trace != nullptr) {
        std::fclose(m_impl->trace);
        m_impl->trace = nullptr;
    }
    m_impl->line.reset();
    m_impl->spill.clear();
    m_impl->fill = 0;
    m_impl->heldInput = false;
    m_impl->hungUp = false;
    m_impl->socket = false;
}

WaitResult COrvoSerialDevice::WaitForInput() {
    // Input already taken off the device, which it will not report again.
    if (!m_impl->spill.empty() || std::exchange(m_impl->heldInput, false)) return WaitResult::Input;
    pollfd fds[2] = {{m_impl->wakeFd, POLLIN, 0}, {m_impl->fd, POLLIN, 0}};
    // After a hang-up the device would report itself ready for ever: watch only the wake-up.
    const nfds_t count = m_impl->hungUp ? 1 : 2;
    for (;;) {
        const int n = ::poll(fds, count, -1);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            m_impl->hungUp = true;
            return WaitResult::HungUp;
        }
    }
    if (fds[0].revents != 0) {
        // Reset the counter, or poll would report it again at once and the reader would spin.
        DrainWakeDescriptor(m_impl->wakeFd);
        return WaitResult::Woken;
    }
    // A hung-up terminal reports POLLIN with POLLHUP for ever: the hang-up is tested first, and
    // whatever arrived before it is still read by the next pass.
    if ((fds[1].revents & (POLLHUP | POLLERR)) == 0) return WaitResult::Input;
    m_impl->Drain();
    m_impl->hungUp = true;
    return WaitResult::HungUp;
}

bool COrvoSerialDevice::CallerMayWait() const {
    return true;
}

WaitResult COrvoSerialDevice::WaitForInputUntil(std::chrono::steady_clock::time_point deadline) {
    // Input already taken off the device, which it will not report again.
    if (!m_impl->spill.empty() || std::exchange(m_impl->heldInput, false)) return WaitResult::Input;
    if (m_impl->hungUp) return WaitResult::HungUp;
    pollfd fds[2] = {{m_impl->wakeFd, POLLIN, 0}, {m_impl->fd, POLLIN, 0}};
    for (;;) {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int n = ::ppoll(fds, 2, &ts, nullptr);
        if (n == 0) return WaitResult::TimedOut;
        if (n > 0) break;
        if (errno != EINTR) {
            m_impl->hungUp = true;
            return WaitResult::HungUp;
        }
    }
    if (fds[0].revents != 0) return WaitResult::Woken;  // not drained: it is the reader's to see
    if ((fds[1].revents & (POLLHUP | POLLERR)) == 0) return WaitResult::Input;
    m_impl->Drain();
    m_impl->hungUp = true;
    return WaitResult::HungUp;
}

uint32_t COrvoSerialDevice::PendingBytes() {
    if (m_impl->fd < 0) return 0;
    m_impl->Drain();
    return m_impl->fill;
}

int COrvoSerialDevice::Read(uint8_t* pBuffer, int nLength, uint32_t /*dwTimeoutMs*/) {
    // The bytes are already here, so the read never has to wait.
    if (nLength <= 0) return 0;
    const uint32_t n = std::min(static_cast<uint32_t>(nLength), m_impl->fill);
    std::memcpy(pBuffer, m_impl->queue, n);
    std::memmove(m_impl->queue, m_impl->queue + n, m_impl->fill - n);
    m_impl->fill -= n;
    return static_cast<int>(n);
}

bool COrvoSerialDevice::Write(const uint8_t* pData, int nLength) {
    if (m_impl->fd < 0 || m_impl->hungUp) return false;
    if (!m_impl->line) return m_impl->WriteAll(pData, nLength);
    std::vector<uint8_t> wire;
    m_impl->line->Outgoing(pData, static_cast<size_t>(std::max(nLength, 0)), wire);
    return m_impl->WriteWire(wire.data(), wire.size());
}

bool COrvoSerialDevice::Impl::WriteAll(const uint8_t* pData, int nLength) {
    int done = 0;
    while (done < nLength) {
        const ssize_t n = WriteSome(pData + done, static_cast<size_t>(nLength - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output queue full: the line drains it at the baud rate; a line that does not drain
            // within a second is stuck, and the write fails rather than hang the caller.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
        }
        return false;
    }
    return true;
}

void COrvoSerialDevice::Wake() {
    SignalWakeDescriptor(m_impl->wakeFd);
}

// An unload here always runs where the reader can be joined, so parking is not used; it is kept
// so that both backends offer the same operations.
void COrvoSerialDevice::RequestPark() {
    Wake();
}

void COrvoSerialDevice::ParkReader() {
    m_impl->parked = true;
    for (;;) pause();
}

bool COrvoSerialDevice::WaitReaderParked(uint32_t dwMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    while (!m_impl->parked) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ReportReaderStartTimeout() {
    errno = EDEADLK;
}

uint32_t PlatformTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace orvo
