/*
 * Opens the serial line the simulator talks on, either as a new pseudo-terminal or as an existing
 * device, and makes it raw so that bytes pass unchanged. Both ways of opening fill a Terminal step
 * by step. When a step fails, the error text is built first and the descriptors are closed after
 * it, because close may change the errno the text describes. On success the caller owns the
 * descriptors and gives them back through closeTerminal.
 */
#include "sim/terminal_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace orvo::sim {

namespace {

std::string describeErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool makeRaw(int fd, bool setFraming) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    cfmakeraw(&settings);
    if (setFraming) {
        // cfmakeraw leaves the stop bits and hardware flow control as it found them, so a device
        // gets them cleared here; CLOCAL makes the line ignore the modem control signals.
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    }
    // A blocking read returns as soon as one byte is there, with no timer involved.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

std::optional<Terminal> openPseudoTerminal(std::string& error) {
    Terminal terminal;
    terminal.fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal.fd < 0) {
        error = describeErrno("posix_openpt");
        return std::nullopt;
    }
    if (grantpt(terminal.fd) != 0 || unlockpt(terminal.fd) != 0) {
        error = describeErrno("grantpt/unlockpt");
        closeTerminal(terminal);
        return std::nullopt;
    }
    const char* name = ptsname(terminal.fd);
    if (name == nullptr) {
        error = describeErrno("ptsname");
        closeTerminal(terminal);
        return std::nullopt;
    }
    terminal.path = name;
    terminal.heldSlaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.heldSlaveFd < 0) {
        error = describeErrno("open " + terminal.path);
        closeTerminal(terminal);
        return std::nullopt;
    }
    // Raw from the start: an echoing slave would send the host's own frames back to it.
    if (!makeRaw(terminal.heldSlaveFd, false)) {
        error = describeErrno("raw mode on " + terminal.path);
        closeTerminal(terminal);
        return std::nullopt;
    }
    // An alias of the held slave, not a further descriptor to close.
    terminal.settingsFd = terminal.heldSlaveFd;
    const int flags = fcntl(terminal.fd, F_GETFL);
    if (flags < 0 || fcntl(terminal.fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(terminal.fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = describeErrno("fcntl");
        closeTerminal(terminal);
        return std::nullopt;
    }
    return terminal;
}

std::optional<Terminal> openTerminalDevice(const std::string& path, std::string& error) {
    Terminal terminal;
    terminal.path = path;
    // O_NONBLOCK also keeps the open itself from waiting for a carrier on a serial port.
    terminal.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal.fd < 0) {
        error = describeErrno("open " + path);
        return std::nullopt;
    }
    if (!isatty(terminal.fd)) {
        error = path + " is not a terminal";
        closeTerminal(terminal);
        return std::nullopt;
    }
    if (!makeRaw(terminal.fd, true)) {
        error = describeErrno("raw mode on " + path);
        closeTerminal(terminal);
        return std::nullopt;
    }
    // Drops bytes queued before the new settings took effect.
    tcflush(terminal.fd, TCIOFLUSH);
    terminal.settingsFd = terminal.fd;
    return terminal;
}

// settingsFd equals one of the other two, so it is reset but not closed by itself. The -1 values
// make a second call harmless.
void closeTerminal(Terminal& terminal) {
    if (terminal.heldSlaveFd >= 0) close(terminal.heldSlaveFd);
    if (terminal.fd >= 0) close(terminal.fd);
    terminal.fd = terminal.settingsFd = terminal.heldSlaveFd = -1;
}

}  // namespace orvo::sim
