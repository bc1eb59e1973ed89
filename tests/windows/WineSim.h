// The simulator, as a Windows test program under Wine sees it: a COM port (ORVO_TEST_COM) whose
// other side the simulator answers, and its control channel on a local TCP port
// (ORVO_SIM_CONTROL_PORT). The runner script starts the simulator for each test program.
#pragma once

#include <string>

#include "TestSupport.h"

namespace orvowin {

using orvotest::Hex;
using orvotest::kDeadline;
using orvotest::WaitUntil;

int TestComPort();

class SimControl {
  public:
    SimControl();
    ~SimControl();
    bool Connected() const { return m_socket != ~0ull; }
    std::string Control(const std::string& line);
    long Query(const std::string& line);

  private:
    unsigned long long m_socket = ~0ull;
    std::string m_pending;
};

}  // namespace orvowin
