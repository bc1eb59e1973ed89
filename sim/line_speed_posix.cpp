// Systems without termios2: the speed codes of termios.
#include <termios.h>

#include "sim/terminal_posix.h"

namespace orvo::sim {

namespace {

struct Code {
    speed_t code;
    long bitsPerSecond;
};
// Both functions search this one table, so a rate that can be set can also be read back.
const Code kCodes[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200},
                       {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

}  // namespace

// Starts from the current settings so that nothing but the speed changes. A rate without a table
// entry returns false before anything is written to the device.
bool setLineSpeed(int fd, long bitsPerSecond) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    for (const Code& entry : kCodes)
        if (entry.bitsPerSecond == bitsPerSecond)
            return cfsetspeed(&settings, entry.code) == 0 && tcsetattr(fd, TCSANOW, &settings) == 0;
    return false;
}

// Returns 0 both when the settings cannot be read and when the code has no entry.
long lineSpeed(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return 0;
    const speed_t code = cfgetospeed(&settings);
    for (const Code& entry : kCodes)
        if (entry.code == code) return entry.bitsPerSecond;
    return 0;
}

}  // namespace orvo::sim
