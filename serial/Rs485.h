// The kernel's RS-485 mode of a terminal: the driver switches the transceiver with RTS.
#pragma once

#include "PortUrl.h"

namespace orvo {

// The ioctl the settings go through; a test passes its own to see the sequence.
using IoctlFunction = int (*)(int fd, unsigned long request, void* argument);
int SystemIoctl(int fd, unsigned long request, void* argument);

// Read-modify-write of the driver's RS-485 settings as url asks (nothing when it asks nothing):
// every field not named keeps the driver's value, and the settings are read back. Returns 0 or
// the errno: ENOTTY from a driver without the mode (a USB adapter that switches by itself) only
// when the mode was asked on, EINVAL when the driver kept other values than those asked.
int ConfigureRs485(int fd, const PortUrl& url, IoctlFunction ioctlFunction = SystemIoctl);

}  // namespace orvo
