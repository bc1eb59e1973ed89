// Linux-only parts of the POSIX backend, kept apart because <asm/termbits.h> and <termios.h>
// cannot share a translation unit.
#pragma once

#include <string>

namespace orvo {

// Sets a baud rate that has no B-constant (termios2 with BOTHER), then reads it back:
// false when the device refused it or runs more than 2 % away from it.
bool SetCustomBaudRate(int fd, unsigned dwBaudRate);
// False when the port is a 16550-class UART of the 8250 driver whose divisor cannot make the rate
// within 2 %; true for every other driver, which keeps its own divisor scheme.
bool UartCanMakeRate(int fd, unsigned dwBaudRate);
// Asks the driver to hand over received bytes at once; a refusal is harmless.
void RequestLowLatency(int fd);
// Gives the USB adapter behind fd a latency timer of dwMilliseconds through its driver's sysfs
// latency_timer, and reads it back. True when it holds that value, or when the terminal has no
// such timer (a UART, a pty); false, with what went wrong in problem, when the timer is there but
// could not be set (sysfs files are root's unless a udev rule says otherwise).
bool SetLatencyTimer(int fd, unsigned dwMilliseconds, std::string& problem);
// A descriptor that stays readable once signalled, so a wake-up before the wait is not lost.
int CreateWakeDescriptor();
void SignalWakeDescriptor(int fd);
// Resets the descriptor once its signal has been seen.
void DrainWakeDescriptor(int fd);

// How long a write waits for a full output queue to take more: a line that takes nothing for a
// second is stuck, and the write fails rather than hang the caller.
constexpr int kWriteGraceMs = 1000;
// Waits up to nMilliseconds for room to write, for all of that time however many signals
// interrupt it; false when none came or the descriptor failed.
bool WaitWritable(int fd, int nMilliseconds);

}  // namespace orvo
