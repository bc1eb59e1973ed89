// Linux-only parts of the POSIX backend, kept apart because <asm/termbits.h> and <termios.h>
// cannot share a translation unit.
#pragma once

namespace orvo {

// Sets a baud rate that has no B-constant (termios2 with BOTHER), then reads it back:
// false when the device refused it or runs more than 2 % away from it.
bool SetCustomBaudRate(int fd, unsigned dwBaudRate);
// Asks the driver to hand over received bytes at once; a refusal is harmless.
void RequestLowLatency(int fd);
// A descriptor that stays readable once signalled, so a wake-up before the wait is not lost.
int CreateWakeDescriptor();
void SignalWakeDescriptor(int fd);

}  // namespace orvo
