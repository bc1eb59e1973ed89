// orvoctl's Win32 seam: the console, Ctrl-C, and COM ports named by the system.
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

bool StderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
    return g_interrupted;
}

// COM port N is always \\.\COMN here: there is no mapping to make.
bool MapPortToDevice(int /*nPortNum*/, const std::string& /*device*/) {
    return false;
}

std::string PortDeviceName(int nPortNum) {
    return "\\\\.\\COM" + std::to_string(nPortNum);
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

}  // namespace orvoctl
