// The fixture of the tests through the library: a port of its own on a simulator of its own,
// opened at 115200 baud with the harness's reply time-out (seconds: a test whose point is a
// time-out sets its own), closed with every other port after.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "TestSimulator.h"  // SpinningThreads

namespace orvotest {

class SimPortTest : public ::testing::Test {
  protected:
    SimPortTest(int nPortNum, const std::vector<std::string>& simArgs) : m_nPortNum(nPortNum), sim(simArgs) {}

    void SetUp() override {
        ASSERT_TRUE(sim.Started());
        MapPort(m_nPortNum, sim.Device());
        ORVOTech_QDRV_SetTimeout(m_nPortNum, kReplyTimeoutMs);  // it outlives a test run in one process
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(m_nPortNum, 115200), 1);
    }
    void TearDown() override { ORVOTech_QDRV_CloseComm(-1); }

    const int m_nPortNum;
    SimProcess sim;
};

}  // namespace orvotest
