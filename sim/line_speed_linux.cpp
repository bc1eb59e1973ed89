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

}  // namespace orvo::sim
