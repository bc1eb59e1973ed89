// Linux-only parts of the POSIX backend, kept apart because <asm/termbits.h> and <termios.h>
// cannot share a translation unit.
#pragma once

#include <ctime>

namespace orvo {

// Sets a baud rate that has no B-constant (termios2 with BOTHER), then reads it back:
// false when the device refused it or runs more than 2 % away from it.
bool SetCustomBaudRate(int fd, unsigned dwBaudRate);
// False when the port is a 16550-class UART of the 8250 driver whose divisor cannot make the rate
// within 2 %; true for every other driver, which keeps its own divisor scheme.
bool UartCanMakeRate(int fd, unsigned dwBaudRate);
// Asks the driver to hand over received bytes at once; a refusal is harmless.
void RequestLowLatency(int fd);
// A descriptor that stays readable once signalled, so a wake-up before the wait is not lost.
int CreateWakeDescriptor();
void SignalWakeDescriptor(int fd);
// Resets the descriptor once its signal has been seen.
void DrainWakeDescriptor(int fd);

// What a wait on the line and the wake-up found.
struct LineEvents {
    bool woken = false;   // the wake-up descriptor is signalled
    bool input = false;   // the line has input
    bool hungUp = false;  // the line reports a hang-up or an error
};
// The line and the wake-up watched together through one descriptor, on which each is registered
// once: a wait then costs no entry on the terminal's and the wake-up's wait queues, which a
// poll of both adds and takes away again at every wait. -1 where the system offers none.
int CreateLineWatch(int lineFd, int wakeFd);
// Sleeps until the line or the wake-up is ready or the time-out (null: none) passes. 1 with
// `events` set, 0 at the time-out, -1 with errno otherwise; ENOSYS (or EPERM from a sandbox
// that forbids the call) means the system cannot wait this way, and the caller polls instead.
int WaitLineWatch(int watchFd, const timespec* timeout, LineEvents& events);

}  // namespace orvo
