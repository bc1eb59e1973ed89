// The real simulator in its own process on a pseudo-terminal, driven over its control channel:
// for the tests and the benchmarks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace orvotest {

class SimProcess {
  public:
    // The build's orvo-sim, or the program given.
    explicit SimProcess(const std::vector<std::string>& args = {});
    SimProcess(const std::string& program, const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Started() const { return !m_device.empty(); }
    const std::string& Device() const { return m_device; }
    pid_t Pid() const { return m_child.Pid(); }

    // Sends one control line; returns the answer line ("ok", "ok <value>", "error ...").
    std::string Control(const std::string& line);
    // The value after "ok ", for queries such as "received".
    long Query(const std::string& line);
    // The frames it received since the last call, as its history gives them ("020504...").
    std::vector<std::string> ReceivedFrames();
    // Ends the simulator at once: its side of the terminal closes, as an unplugged adapter does.
    void Kill();
    // The next line of its output that is not a control answer, such as a port it announces.
    std::string NextLine() { return ReadLine(); }

  private:
    std::string ReadLine();

    ChildProcess m_child;
    std::string m_device;
};

// Frames of one module with one command byte, by their first bytes ("0205": module 2, set axis
// parameter).
int CountFrames(const std::vector<std::string>& frames, const std::string& prefix);

// A TCP connection to a port on 127.0.0.1: its descriptor, or -1.
int ConnectLoopback(unsigned short port);

// Entries of a /proc folder, such as /proc/self/fd or /proc/self/task.
int CountEntries(const char* dir);

// Points COM port nPortNum of this process at a device (ORVO_COM<N>).
void MapPort(int nPortNum, const std::string& device);

}  // namespace orvotest
