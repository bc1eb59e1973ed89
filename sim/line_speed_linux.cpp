// Linux keeps any speed, standard or not, in termios2; the termios speed codes cannot express the others.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "sim/terminal_posix.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace orvo::sim {

long lineSpeed(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    return static_cast<long>(settings.c_ospeed);
}

bool setLineSpeed(int fd, long bitsPerSecond) {
    termios2 settings{};
    if (bitsPerSecond <= 0 || ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = settings.c_ospeed = static_cast<speed_t>(bitsPerSecond);
    return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace orvo::sim
