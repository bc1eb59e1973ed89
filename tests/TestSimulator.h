// The simulator as the API tests shared by the Linux and the Windows suites see it: a line on a
// COM number, and the simulator's control channel. Two implementations, chosen by the build: on
// Linux a simulator process of the test's own on a pseudo-terminal (TestSimulator_posix.cpp);
// under Wine the one that run-under-wine.sh started for the whole test program, reached over TCP
// and restarted for each test (windows/TestSimulator_wine.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace orvotest {

class TestSimulator {
  public:
    virtual ~TestSimulator() = default;
    virtual bool Started() const = 0;
    // Sends one control line; returns the answer line ("ok", "ok <value>", "error ...").
    virtual std::string Control(const std::string& line) = 0;
    // Names the simulator's line by a second COM number as well and returns it: nPreferred on
    // Linux, the runner's second number under Wine.
    virtual int AlsoAs(int nPreferred) = 0;
    // The value after "ok ", for queries such as "received"; -1 for any other answer.
    long Query(const std::string& line);
};

// The COM number that a test file's tests use: nPreferred on Linux, where every test maps its own
// line; under Wine the one that the runner gave the prefix.
int TestComPort(int nPreferred);

// A simulator with these command-line arguments (modules and options) answering on COM nPortNum.
// Under Wine the runner's simulator must have been started with the same arguments (it says
// which in ORVO_SIM_ARGS); otherwise Started() is false.
std::unique_ptr<TestSimulator> StartTestSimulator(int nPortNum, const std::vector<std::string>& args);

// The threads of this process, the caller's aside, that spin over a quiet half second (a measuring
// window, not a synchronisation): each found ready to run in most of the looks taken meanwhile. A
// thread asleep in its wait is never among them however loaded the machine is, and a spinning one
// always is, since a thread that waits for a CPU counts as ready too; no time is measured.
int SpinningThreads();

}  // namespace orvotest
