// The shared API tests' simulator on Linux: a process of the test's own, its pseudo-terminal
// mapped to the COM number.
#include "TestSimulator.h"

#include <time.h>

#include <cstdlib>

#include "SimProcess.h"

namespace orvotest {

long TestSimulator::Query(const std::string& line) {
    const std::string answer = Control(line);
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::strtol(answer.c_str() + 3, nullptr, 10);
}

int TestComPort(int nPreferred) {
    return nPreferred;
}

namespace {

class ChildSimulator : public TestSimulator {
  public:
    ChildSimulator(int nPortNum, const std::vector<std::string>& args) : m_sim(args) {
        if (m_sim.Started()) MapPort(nPortNum, m_sim.Device());
    }
    bool Started() const override { return m_sim.Started(); }
    std::string Control(const std::string& line) override { return m_sim.Control(line); }
    int AlsoAs(int nPreferred) override {
        MapPort(nPreferred, m_sim.Device());
        return nPreferred;
    }

  private:
    SimProcess m_sim;
};

}  // namespace

double CpuOverHalfASecond() {
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double start = cpu();
    timespec half{0, 500000000};
    nanosleep(&half, nullptr);
    return cpu() - start;
}

std::unique_ptr<TestSimulator> StartTestSimulator(int nPortNum, const std::vector<std::string>& args) {
    return std::make_unique<ChildSimulator>(nPortNum, args);
}

}  // namespace orvotest
