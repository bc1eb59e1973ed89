// orvoctl's Win32 seam: the console, Ctrl-C, and COM ports named by the system.
#include <winsock2.h>
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>

#include "orvoctl_platform.h"

namespace orvoctl {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_interrupted = true;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// FTDI's Windows driver holds received bytes for up to 16 ms unless its latency timer is set lower
// in the Device Manager; nothing in the serial API lowers it.
int AdapterLatencyMs() {
    return 16;
}

bool StderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
    return g_interrupted;
}

// The library reads ORVO_COM<N> from the process's environment block, where this puts it.
bool MapPortToDevice(int nPortNum, const std::string& device) {
    return SetLibraryVariable("ORVO_COM" + std::to_string(nPortNum), device);
}

bool SetLibraryVariable(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableA(name.c_str(), value.c_str()) != 0;
}

// For messages: the name ORVO_COM<N> gives, else the port itself. A port map file beside the DLL
// may name another; the library alone reads it.
std::string PortDeviceName(int nPortNum) {
    char value[1024];
    const DWORD n =
        GetEnvironmentVariableA(("ORVO_COM" + std::to_string(nPortNum)).c_str(), value, sizeof value);
    if (n > 0 && n < sizeof value) return std::string(value, n);
    return "\\\\.\\COM" + std::to_string(nPortNum);
}

OpenFailure DescribeOpenFailure(const std::string& device,
                                const std::function<long long()>& /*startedSimulator*/) {
    OpenFailure failure;
    const DWORD code = GetLastError();
    failure.code = static_cast<int>(code);
    char text[256] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
    failure.reason = text;
    while (!failure.reason.empty() && (failure.reason.back() == '\n' || failure.reason.back() == '\r'))
        failure.reason.pop_back();
    const std::string base = device.substr(0, device.find('?'));
    const bool network = base.rfind("tcp://", 0) == 0 || base.rfind("rfc2217://", 0) == 0;
    if (code == ERROR_FILE_NOT_FOUND)
        failure.hint = device + " does not exist; the Device Manager lists the COM ports";
    if (code == ERROR_ACCESS_DENIED) failure.hint = "another program may hold " + device;
    if (network && (code == WSAECONNREFUSED || code == WSAETIMEDOUT || code == WSAECONNRESET))
        failure.hint = "no serial device server answers at " + base;
    if (code == WSAHOST_NOT_FOUND) failure.hint = "the host name does not resolve";
    if (code == WSAEPROTONOSUPPORT)
        failure.hint = "the server at " + base + " refuses RFC 2217; try tcp:// for a raw port";
    return failure;
}

std::vector<std::string> SimulatorCandidates() {
    return {};
}

std::unique_ptr<SimulatorProcess> StartSimulator(const std::string& /*program*/,
                                                 const std::vector<std::string>& /*args*/,
                                                 std::string& error) {
    error = "the simulator runs on Linux; point orvoctl at its COM port instead";
    return nullptr;
}

bool SimulatorSupported() {
    return false;
}

bool StartDetachedSimulator(const std::string& /*program*/, const std::vector<std::string>& /*args*/,
                            const std::string& /*logPath*/, ProcessId& /*process*/, std::string& /*device*/,
                            int& /*controlPort*/, std::string& error) {
    error = "the simulator runs on Linux; point orvoctl at its COM port instead";
    return false;
}

bool ProcessRuns(const ProcessId& /*process*/) {
    return false;
}

bool EndProcess(const ProcessId& /*process*/) {
    return true;
}

std::string SimulatorStateDir(bool /*create*/) {
    return {};
}

std::string AskControlChannel(int /*port*/, const std::string& /*line*/, std::string& error) {
    error = "the simulator runs on Linux";
    return {};
}

// The COM ports the system knows, as its device map has them.
// The Windows drivers keep their latency timer in the registry, under names of their own.
int LatencyTimerMs(const std::string& /*device*/, std::string* /*file*/, const std::string& /*devRoot*/,
                   const std::string& /*sysRoot*/) {
    return -1;
}

std::vector<SerialPortInfo> ListSerialPorts(const std::string& /*devRoot*/, const std::string& /*sysRoot*/) {
    std::vector<SerialPortInfo> ports;
    for (int n = 1; n <= 255; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) continue;
        SerialPortInfo port;
        port.device = name;
        port.driver = target;
        // Any user may open a COM port here. It is not opened to find out whether another program
        // holds it: an open raises DTR, which resets many a device on the line.
        port.mayOpen = true;
        ports.push_back(port);
    }
    return ports;
}

std::string StableDeviceName(const std::string& device, const std::string& /*devRoot*/) {
    return device;
}

}  // namespace orvoctl
