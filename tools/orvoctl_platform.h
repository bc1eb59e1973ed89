// What orvoctl needs from the operating system, behind one seam: orvoctl_platform_posix.cpp and
// its Win32 twin orvoctl_platform_win32.cpp, with the same functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvoctl {

// True when standard error is a terminal, so that a live progress line can be redrawn in place.
bool StderrIsTerminal();

// From now on Ctrl-C (and a polite termination request) only raises a flag, so that a running
// move can be stopped on the module before the tool exits.
void InstallInterruptHandler();
bool Interrupted();

// Makes COM port nPortNum of this process name the given device (before ORVOTech_QDRV_OpenComm);
// false where the platform has no such mapping.
bool MapPortToDevice(int nPortNum, const std::string& device);
// The device that COM port nPortNum opens, for messages.
std::string PortDeviceName(int nPortNum);

// Why an open of device just failed, read from the platform's last error right after it.
struct OpenFailure {
    int code = 0;        // errno, or GetLastError() on Windows
    std::string name;    // "EACCES", when known
    std::string reason;  // in words
    std::string hint;    // what to do about it, or nothing
};
OpenFailure DescribeOpenFailure(const std::string& device);

// Where orvo-sim is looked for, in order, when ORVO_SIM does not name it.
std::vector<std::string> SimulatorCandidates();

// A private orvo-sim in its own process, ended with the object. It runs apart from the terminal's
// Ctrl-C, so that the tool can still send a stop to its modules after an interrupt.
class SimulatorProcess {
  public:
    virtual ~SimulatorProcess() = default;
    // The simulator's terminal device, from its first line of output.
    virtual const std::string& Device() const = 0;
};

// Starts program with args; nullptr and a message in error when it did not come up.
std::unique_ptr<SimulatorProcess> StartSimulator(const std::string& program,
                                                 const std::vector<std::string>& args, std::string& error);

// True when --sim can work here.
bool SimulatorSupported();

}  // namespace orvoctl
