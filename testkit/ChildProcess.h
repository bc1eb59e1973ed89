// A program of the build (or any other) in a process of its own, for the tests and the benchmarks:
// started with pipes, its output read with a deadline, signalled, killed and reaped. The one place
// where a child process is started; the simulator, orvoctl, orvod, mosquitto and ser2net each run
// through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace orvotest {

struct ChildOptions {
    enum class Stream {
        Pipe,      // read (stdout, stderr) or written (stdin) by this process
        Null,      // /dev/null
        Inherit,   // this process's own
        Terminal,  // stderr only: a pseudo-terminal, as in an interactive shell
    };
    std::vector<std::string> argv;  // argv[0] is the program's path
    Stream in = Stream::Pipe;
    Stream out = Stream::Pipe;
    Stream err = Stream::Inherit;
    bool ownGroup = false;  // leads a process group of its own, as a shell's foreground job does
};

class ChildProcess {
  public:
    explicit ChildProcess(ChildOptions options);
    // Ends the input, gives the child the deadline to exit, then kills it; always reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Exited() const { return m_exited; }

    // To its standard input; false when the input is closed or the write fails.
    bool Write(const std::string& text);
    // Its end of file on standard input.
    void CloseInput();

    // The next line of its standard output, without the line end; nothing at the deadline or at
    // the end of its output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = kDeadline);
    // Collects whatever output is there, waiting at most waitMs for some.
    void Pump(int waitMs);
    // Everything collected from its standard output and error so far.
    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }
    // Whether both output streams have reached their end.
    bool OutputEnded() const { return m_outFd < 0 && m_errFd < 0; }

    void Signal(int sig);
    // To its whole process group (ownGroup), as a terminal's Ctrl-C goes.
    void SignalGroup(int sig);

    // Waits for it to exit, collecting output meanwhile: its exit status, 128 + the signal that
    // ended it, or nothing when it still runs at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = kDeadline);
    // Its exit status once Wait or Kill has seen it end; -1 before.
    int ExitCode() const { return m_exitCode; }
    // SIGKILL, then reaped.
    void Kill();

  private:
    bool Reap(bool block);

    pid_t m_pid = -1;
    bool m_exited = false;
    bool m_group = false;
    int m_exitCode = -1;
    int m_inFd = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
    std::size_t m_lineStart = 0;  // where ReadLine goes on in m_out
};

}  // namespace orvotest
