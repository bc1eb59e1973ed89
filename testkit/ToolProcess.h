// The real orvoctl (or another program of the build) in its own process, run to its end: its
// output collected, its exit status waited for with a deadline, and signals sent to it alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace orvotest {

struct ToolResult {
    int exitCode = -1;  // -1: did not exit by itself within the deadline (then killed)
    std::string out;
    std::string err;
};

class ToolProcess {
  public:
    // With stderrTerminal the tool's stderr is a pseudo-terminal, as in an interactive shell; with
    // ownGroup it leads a process group of its own, as a shell's foreground job does.
    // A launcher (such as setpriv and its options, by absolute path) runs the tool through it.
    explicit ToolProcess(const std::vector<std::string>& args, bool stderrTerminal = false,
                         bool ownGroup = false, const std::vector<std::string>& launcher = {});
    // Another program of the build, such as the daemon, run the same way.
    ToolProcess(const std::string& program, const std::vector<std::string>& args, bool stderrTerminal = false,
                bool ownGroup = false, const std::vector<std::string>& launcher = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Started() const { return m_child.Started(); }
    pid_t Pid() const { return m_child.Pid(); }
    // Reads whatever output is there, waiting at most waitMs for some.
    void Pump(int waitMs = 5) { m_child.Pump(waitMs); }
    const std::string& Out() const { return m_child.Out(); }
    const std::string& Err() const { return m_child.Err(); }
    void Signal(int sig) { m_child.Signal(sig); }
    // To the tool's whole process group (ownGroup), as a terminal's Ctrl-C goes.
    void SignalGroup(int sig) { m_child.SignalGroup(sig); }
    // Collects all output and the exit status.
    ToolResult Finish(std::chrono::milliseconds deadline = 6 * kDeadline);

  private:
    ChildProcess m_child;
};

// Runs orvoctl with these arguments to its end.
ToolResult RunTool(const std::vector<std::string>& args);

// Splits text into lines, without the line ends ("\n" or "\r\n").
std::vector<std::string> Lines(const std::string& text);

}  // namespace orvotest
