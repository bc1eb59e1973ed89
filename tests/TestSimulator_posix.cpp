// The shared API tests' simulator on Linux: a process of the test's own, its pseudo-terminal
// mapped to the COM number.
#include "TestSimulator.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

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

int SpinningThreads() {
    // Linux's view of each thread: R while it runs or waits for a CPU, S or D while it sleeps.
    const auto runnable = [](std::map<pid_t, int>& counts) {
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        DIR* dir = opendir("/proc/self/task");
        if (!dir) return;
        while (const dirent* entry = readdir(dir)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0 || tid == self) continue;
            std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command name, which is in parentheses and may hold spaces.
            const std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R')
                ++counts[tid];
            counts.emplace(tid, 0);
        }
        closedir(dir);
    };
    constexpr int kLooks = 50;
    std::map<pid_t, int> counts;
    for (int look = 0; look < kLooks; ++look) {
        runnable(counts);
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    int spinning = 0;
    for (const auto& [tid, ready] : counts)
        if (ready > kLooks / 2) ++spinning;
    return spinning;
}

std::unique_ptr<TestSimulator> StartTestSimulator(int nPortNum, const std::vector<std::string>& args) {
    return std::make_unique<ChildSimulator>(nPortNum, args);
}

}  // namespace orvotest
