#include <asm/termbits.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "SerialLinux.h"
#include "UartDivisor.h"

namespace orvo {

bool SetCustomBaudRate(int fd, unsigned dwBaudRate) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = dwBaudRate;
    tio.c_ospeed = dwBaudRate;
    if (ioctl(fd, TCSETS2, &tio) != 0) return false;
    struct termios2 got {};
    if (ioctl(fd, TCGETS2, &got) != 0) return false;
    const uint64_t actual = got.c_ospeed;
    const uint64_t wanted = dwBaudRate;
    return actual * 50 >= wanted * 49 && actual * 50 <= wanted * 51;
}

bool UartCanMakeRate(int fd, unsigned dwBaudRate) {
    // The 8250 driver's ports are the ttyS devices, major 4 from minor 64 on; USB adapters (major
    // 188, 166) may report a baud_base too, but divide their clocks in ways of their own.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 4 || minor(st.st_rdev) < 64)
        return true;
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || ss.baud_base <= 0) return true;
    switch (ss.type) {
        case PORT_8250:
        case PORT_16450:
        case PORT_16550:
        case PORT_16550A:
        case PORT_16650:
        case PORT_16650V2:
        case PORT_16750:
        case PORT_16654:
        case PORT_16850:
        case PORT_16C950:
            return UartDivisorRateAcceptable(static_cast<uint32_t>(ss.baud_base), dwBaudRate);
        default:
            return true;
    }
}

void RequestLowLatency(int fd) {
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}

bool SetLatencyTimer(int fd, unsigned dwMilliseconds, std::string& problem) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return true;
    // The tty's device link leads to the usb-serial port, where ftdi_sio keeps the timer.
    const std::string file = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/device/latency_timer";
    std::FILE* timer = std::fopen(file.c_str(), "r+");
    if (!timer) {
        if (errno == ENOENT || errno == ENOTDIR) return true;  // no such timer on this terminal
        problem = file + ": " + std::strerror(errno);
        return false;
    }
    unsigned held = 0;
    const bool written = std::fprintf(timer, "%u\n", dwMilliseconds) > 0 && std::fflush(timer) == 0;
    const int error = errno;
    std::rewind(timer);
    const bool readBack = std::fscanf(timer, "%u", &held) == 1;
    std::fclose(timer);
    if (written && readBack && held == dwMilliseconds) return true;
    problem = file + ": " +
              (written ? "holds " + (readBack ? std::to_string(held) : std::string("no number")) + " ms"
                       : std::string(std::strerror(error)));
    return false;
}

int CreateWakeDescriptor() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void SignalWakeDescriptor(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    // Only fails when the counter is saturated, and then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void DrainWakeDescriptor(int fd) {
    uint64_t count = 0;
    // Non-blocking: a descriptor already drained reads nothing, which is fine.
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

bool WaitWritable(int fd, int nMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n > 0) return (pfd.revents & POLLOUT) != 0;
        if (n == 0) return false;
        // A signal cuts the wait short, not the grace: wait again for what is left of it.
        if (errno != EINTR) return false;
    }
}

}  // namespace orvo
