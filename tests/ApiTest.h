// The fixture of the API tests that both suites run: a simulator of the test's own (TestSimulator)
// answering on the port, opened at 115200 baud with the harness's reply time-out (seconds: a test
// whose point is a time-out sets its own), and every port closed after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "TestSimulator.h"

namespace orvotest {

class ApiTest : public ::testing::Test {
  protected:
    ApiTest(int nPortNum, const std::vector<std::string>& simArgs)
        : m_nPortNum(nPortNum), m_sim(StartTestSimulator(nPortNum, simArgs)), sim(*m_sim) {}

    void SetUp() override {
        ASSERT_TRUE(sim.Started());
        ORVOTech_QDRV_SetTimeout(m_nPortNum, kReplyTimeoutMs);  // it outlives a test run in one process
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(m_nPortNum, 115200), 1);
    }
    void TearDown() override { ORVOTech_QDRV_CloseComm(-1); }

    const int m_nPortNum;

  private:
    std::unique_ptr<TestSimulator> m_sim;

  protected:
    TestSimulator& sim;
};

}  // namespace orvotest
