// What orvoctl needs from the operating system, behind one seam: orvoctl_platform_posix.cpp and
// its Win32 twin orvoctl_platform_win32.cpp, with the same functions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvoctl {

// How long a USB serial adapter's driver may sit on received bytes before it hands them on: what
// a time-out derived from wire times must allow on top.
int AdapterLatencyMs();

// True when standard error is a terminal, so that a live progress line can be redrawn in place.
bool StderrIsTerminal();

// From now on Ctrl-C (and a polite termination request) only raises a flag, so that a running
// move can be stopped on the module before the tool exits.
void InstallInterruptHandler();
bool Interrupted();

// Makes COM port nPortNum of this process name the given device (before ORVOTech_QDRV_OpenComm);
// false where the platform has no such mapping.
bool MapPortToDevice(int nPortNum, const std::string& device);
// Sets a variable of this process's environment for the library to read; false when it cannot.
bool SetLibraryVariable(const std::string& name, const std::string& value);
// The device that COM port nPortNum opens, for messages.
std::string PortDeviceName(int nPortNum);

// Why an open of device just failed, read from the platform's last error right after it.
struct OpenFailure {
    int code = 0;        // errno, or GetLastError() on Windows
    std::string name;    // "EACCES", when known
    std::string reason;  // in words
    std::string hint;    // what to do about it, or nothing
};
// startedSimulator: the process of the simulator that orvoctl sim start left running, 0 when none
// runs (a line held by that simulator alone can be freed by restarting it); asked only when the
// hint needs it, after the error has been read.
OpenFailure DescribeOpenFailure(
    const std::string& device, const std::function<long long()>& startedSimulator = [] { return 0LL; });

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

// ---- a simulator that outlives one command (orvoctl sim start|stop|status) ----------------------

// What identifies a process beyond its id, which the system hands out again once it has ended.
struct ProcessId {
    long long pid = 0;
    long long startTime = 0;  // in the system's own units, read back to tell a reused id apart
};

// Starts program with args apart from this process (its own session, no terminal, standard output
// and error in logPath, a control input that never ends), and reads the device and the control
// port it announces; false and a message in error when it did not come up.
bool StartDetachedSimulator(const std::string& program, const std::vector<std::string>& args,
                            const std::string& logPath, ProcessId& process, std::string& device,
                            int& controlPort, std::string& error);
// True while that very process runs.
bool ProcessRuns(const ProcessId& process);
// Asks it to end and waits for that (a kill after 5 s); false when it would not end.
bool EndProcess(const ProcessId& process);
// The folder for the started simulator's state: ORVO_SIM_DIR, else a private one of this user;
// made when create says so. Empty when it is not there, or not this user's own.
std::string SimulatorStateDir(bool create);
// Sends one line to a control channel on 127.0.0.1:port; its answer line, or nothing and error.
std::string AskControlChannel(int port, const std::string& line, std::string& error);

// ---- finding ports ------------------------------------------------------------------------------

struct ProcessHolding {
    long long pid = 0;
    std::string name;
};

// One serial device of the machine, as orvoctl ports lists it.
struct SerialPortInfo {
    std::string device;                // /dev/ttyUSB0, COM3
    std::vector<std::string> aliases;  // the /dev/serial/by-id (and by-path) links to it
    std::string driver;                // ftdi_sio, serial8250, ...
    std::string vendorId, productId;   // USB ids in hex, where the device is on USB
    std::string manufacturer, product, serial;
    bool mayOpen = false;  // this user may open it for reading and writing
    std::vector<ProcessHolding> holders;
    int latencyTimerMs = -1;  // how long a USB adapter holds received bytes back; -1: not known
};

// The serial devices under devRoot ("/dev") as sysRoot ("/sys") describes them, sorted by name.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& devRoot = "/dev",
                                            const std::string& sysRoot = "/sys");
// The latency timer of the USB serial adapter behind device (its driver's sysfs latency_timer,
// 16 ms by default on FTDI chips), in ms, and in file the file that holds it; -1 where the driver
// shows none or device is no adapter.
int LatencyTimerMs(const std::string& device, std::string* file = nullptr,
                   const std::string& devRoot = "/dev", const std::string& sysRoot = "/sys");
// The name that finds device again after its adapter was unplugged and plugged back: its
// /dev/serial/by-id link when it has one, else device itself.
std::string StableDeviceName(const std::string& device, const std::string& devRoot = "/dev");

}  // namespace orvoctl
