// The real orvoctl in its own process: its output collected, its exit status waited for with a
// deadline, and signals sent to it alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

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

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Reads whatever output is there, waiting at most waitMs for some.
    void Pump(int waitMs = 5);
    const std::string& Out() const { return m_result.out; }
    const std::string& Err() const { return m_result.err; }
    void Signal(int sig);
    // To the tool's whole process group (ownGroup), as a terminal's Ctrl-C goes.
    void SignalGroup(int sig);
    // Collects all output and the exit status.
    ToolResult Finish(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_exited = false;
    bool m_group = false;
    ToolResult m_result;
};

// Runs orvoctl with these arguments to its end.
ToolResult RunTool(const std::vector<std::string>& args);

// Splits text into lines, without the line ends ("\n" or "\r\n").
std::vector<std::string> Lines(const std::string& text);

}  // namespace orvotest
