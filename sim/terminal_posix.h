// The simulator's end of the serial line: a new pseudo-terminal or an existing terminal device.
#pragma once

#include <optional>
#include <string>

namespace orvo::sim {

struct Terminal {
    int fd = -1;           // the simulator reads requests from and writes replies to this one
    int settingsFd = -1;   // the descriptor whose settings the host controls (the slave of a pseudo-terminal)
    int heldSlaveFd = -1;  // kept open so that a host closing the slave never hangs up the master
    std::string path;      // what the host opens
};

// Creates a pseudo-terminal in raw mode and keeps its slave side open for the simulator's whole life.
std::optional<Terminal> openPseudoTerminal(std::string& error);
// Opens a terminal device raw, 8N1, keeping its speed.
std::optional<Terminal> openTerminalDevice(const std::string& path, std::string& error);
void closeTerminal(Terminal& terminal);

// The line's speed in bits per second as the host set it, 0 when unknown.
long lineSpeed(int fd);
// Sets the line's speed (both directions); false when the terminal refuses it.
bool setLineSpeed(int fd, long bitsPerSecond);

}  // namespace orvo::sim
