#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "SerialLinux.h"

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

void RequestLowLatency(int fd) {
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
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

}  // namespace orvo
