// The C# example as a .NET integrator runs it: compiled by mcs, run by Mono against this build's
// library (P/Invoke, cdecl, ref int and the 60-byte status record), talking to the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "OrvoMotionApi.h"
#include "SimProcess.h"

namespace {

using namespace orvotest;

constexpr int kPort = 41;

// The program's whole output and exit status; the test's time-out bounds a program that hangs.
std::string RunToEnd(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

TEST(CSharpExample, ReadsVersionPositionAndStatusThroughPInvoke) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(sim.Control("version 2 CS-1.0"), "ok");
    MapPort(kPort, sim.Device());
    // A position of our own, set through the library, which the example must read back both ways.
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    int value = 0;
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetAxisParam(kPort, 2, 1, -98765, value), 100);
    ORVOTech_QDRV_CloseComm(kPort);

    setenv("LD_LIBRARY_PATH", ORVO_LIBRARY_DIR, 1);
    int status = -1;
    const std::string out = RunToEnd(
        std::string(ORVO_MONO) + " " + ORVO_CSHARP_EXAMPLE + " " + std::to_string(kPort) + " 115200 2",
        status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("COM41 module 2: version CS-1.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("COM41 module 2: position -98765\n"), std::string::npos) << out;
    EXPECT_NE(out.find("COM41 module 2: status position -98765 speed 0 moving 0\n"), std::string::npos)
        << out;
}

}  // namespace
