// The simulator's network line beside a host on its pseudo-terminal: with no TCP client connected,
// every reply goes to the host on the terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "OrvoMotionApi.h"
#include "SimProcess.h"

namespace {

constexpr int kPort = 42;

TEST(SimNetworkLine, AHostOnThePseudoTerminalGetsEveryReplyWhileNoClientIsConnected) {
    for (const char* option : {"--tcp", "--rfc2217"}) {
        SCOPED_TRACE(option);
        orvotest::SimProcess sim({"--ids", "1", option, "0"});
        ASSERT_TRUE(sim.Started());
        const std::string announced = sim.NextLine();  // "tcp-port N": the line is served
        ASSERT_NE(announced.find("-port "), std::string::npos) << announced;
        orvotest::MapPort(kPort, sim.Device());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        ORVOTech_QDRV_SetTimeout(kPort, 2000);  // generous: a reply that comes at all comes in time
        constexpr int kCalls = 3000;
        int missed = 0;
        for (int i = 0; i < kCalls; ++i) {
            int value = -7;
            if (ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value) != 100 || value != 1) ++missed;
        }
        EXPECT_EQ(missed, 0) << "of " << kCalls << " calls";
        ORVOTech_QDRV_CloseComm(kPort);
        ORVOTech_QDRV_SetTimeout(kPort, 100);
    }
}

}  // namespace
