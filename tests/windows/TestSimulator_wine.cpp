// The shared API tests' simulator under Wine: the one that run-under-wine.sh started for the whole
// program on COM<ORVO_TEST_COM>, with the arguments in ORVO_SIM_ARGS, reached over its TCP control
// channel and restarted for each test, so that every test meets a simulator as it starts.
#include <windows.h>

#include <cstdlib>
#include <cstdio>

#include "TestSimulator.h"
#include "WineSim.h"

namespace orvotest {

long TestSimulator::Query(const std::string& line) {
    const std::string answer = Control(line);
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::strtol(answer.c_str() + 3, nullptr, 10);
}

int TestComPort(int /*nPreferred*/) {
    return orvowin::TestComPort();
}

namespace {

class RunnerSimulator : public TestSimulator {
  public:
    explicit RunnerSimulator(const std::vector<std::string>& args) {
        std::string wanted;
        for (const auto& arg : args) wanted += (wanted.empty() ? "" : " ") + arg;
        const char* given = std::getenv("ORVO_SIM_ARGS");
        if (!given || wanted != given) {
            std::fprintf(stderr, "the runner's simulator has arguments '%s', this test needs '%s'\n",
                         given ? given : "(unknown)", wanted.c_str());
            return;
        }
        m_started = m_control.Connected() && m_control.Control("restart") == "ok";
    }
    bool Started() const override { return m_started; }
    std::string Control(const std::string& line) override { return m_control.Control(line); }
    int AlsoAs(int /*nPreferred*/) override {
        const char* text = std::getenv("ORVO_TEST_COM_ALSO");
        return text ? std::atoi(text) : 0;
    }

  private:
    orvowin::SimControl m_control;
    bool m_started = false;
};

}  // namespace

std::unique_ptr<TestSimulator> StartTestSimulator(int /*nPortNum*/, const std::vector<std::string>& args) {
    return std::make_unique<RunnerSimulator>(args);
}

// Windows tells no thread's state cheaply: the CPU time of the whole process over the half second
// stands for it, and a spinning reader would use most of it. No sanitizer runs here.
int SpinningThreads() {
    auto cpu = [] {
        FILETIME created, exited, kernel, user;
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
        auto seconds = [](const FILETIME& t) {
            return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                       t.dwLowDateTime) *
                   1e-7;
        };
        return seconds(kernel) + seconds(user);
    };
    const double start = cpu();
    Sleep(500);  // the measuring window
    return cpu() - start > 0.2 ? 1 : 0;
}

}  // namespace orvotest
