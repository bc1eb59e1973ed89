/*
 * Applies a URL's RS-485 options to an open terminal in three ioctl steps: read the driver's
 * settings, write them back with the named fields changed, and read again to compare. Each step
 * goes through the function passed in, and the first failure ends the sequence with its errno.
 */
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "Rs485.h"

namespace orvo {

// Gives the variadic ioctl the fixed signature that IoctlFunction needs.
int SystemIoctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}

int ConfigureRs485(int fd, const PortUrl& url, IoctlFunction ioctlFunction) {
    if (!url.rs485) return 0;
    serial_rs485 settings{};
    if (ioctlFunction(fd, TIOCGRS485, &settings) != 0) {
        const int error = errno;
        // A driver without the mode has it off already.
        return error == ENOTTY && !*url.rs485 ? 0 : error;
    }
    auto setFlag = [&](uint32_t flag, bool on) {
        settings.flags = on ? (settings.flags | flag) : (settings.flags & ~flag);
    };
    setFlag(SER_RS485_ENABLED, *url.rs485);
    if (url.rtsOnSend) setFlag(SER_RS485_RTS_ON_SEND, *url.rtsOnSend);
    if (url.rtsAfterSend) setFlag(SER_RS485_RTS_AFTER_SEND, *url.rtsAfterSend);
    if (url.delayBeforeMs) settings.delay_rts_before_send = *url.delayBeforeMs;
    if (url.delayAfterMs) settings.delay_rts_after_send = *url.delayAfterMs;
    // Copied before the call, since the driver may write its adjusted values into settings.
    const serial_rs485 wanted = settings;
    if (ioctlFunction(fd, TIOCSRS485, &settings) != 0) return errno;
    // The driver may adjust what it cannot do and still succeed: see what it holds.
    serial_rs485 got{};
    if (ioctlFunction(fd, TIOCGRS485, &got) != 0) return errno;
    // Only named flags are compared: with "rs485=on&rts-on-send" the driver's RTS-after-send bit
    // may have either value.
    const uint32_t asked = SER_RS485_ENABLED | (url.rtsOnSend ? SER_RS485_RTS_ON_SEND : 0u) |
                           (url.rtsAfterSend ? SER_RS485_RTS_AFTER_SEND : 0u);
    const bool kept = (got.flags & asked) == (wanted.flags & asked) &&
                      (!url.delayBeforeMs || got.delay_rts_before_send == wanted.delay_rts_before_send) &&
                      (!url.delayAfterMs || got.delay_rts_after_send == wanted.delay_rts_after_send);
    return kept ? 0 : EINVAL;
}

}  // namespace orvo
