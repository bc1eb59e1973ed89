// orvod's cost and throughput: an exchange through the daemon (library, tcp://, orvod, the
// terminal) against the same exchange on the terminal directly, in alternating blocks of the same
// run; then exchanges per second and each exchange's wait with 1, 4 and 16 clients at once, against
// one host on the terminal directly. Every figure is a ratio against a baseline of this run.
// Usage: orvod-bench [--quick]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "OrvoMotionApi.h"
#include "ToolProcess.h"

namespace {

using namespace orvobench;

constexpr int kDirectPort = 3;
constexpr int kFirstDaemonPort = 10;  // COM10 to COM25: one connection to the daemon each

void MapPort(int port, const std::string& name) {
    setenv(("ORVO_COM" + std::to_string(port)).c_str(), name.c_str(), 1);
}

// One exchange of a host program: the waiting read of axis parameter 4; its time in µs.
double Exchange(int port) {
    int value = 0;
    Clock::time_point start = Clock::now();
    int code = ORVOTech_QDRV_Sync_GetAxisParam(port, 1, 4, value);
    Clock::time_point end = Clock::now();
    if (code != 100) {
        std::cerr << "orvod-bench: COM" << port << " answered " << code << "\n";
        std::exit(1);
    }
    return ElapsedUs(start, end);
}

std::vector<double> Block(int port, int count) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) times.push_back(Exchange(port));
    return times;
}

struct Load {
    double perSecond = 0;
    std::vector<double> times;  // every exchange of every client
};

// Clients each on their own connection to the daemon, all started together, each doing count
// exchanges.
Load RunClients(int clients, int count) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            ++ready;
            while (!go) std::this_thread::yield();
            times[static_cast<size_t>(c)] = Block(kFirstDaemonPort + c, count);
        });
    }
    while (ready < clients) std::this_thread::yield();
    Clock::time_point start = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    double seconds = ElapsedUs(start, Clock::now()) / 1e6;
    Load load;
    load.perSecond = clients * count / seconds;
    for (auto& t : times) load.times.insert(load.times.end(), t.begin(), t.end());
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int blocks = quick ? 4 : 10, perBlock = quick ? 200 : 1000, perClient = quick ? 300 : 2000;

    // Two simulators alike: one on the terminal that the host opens, one behind the daemon.
    Sim direct({"--ids", "1"});
    Sim shared({"--ids", "1"});
    if (!direct.Started() || !shared.Started()) {
        std::cerr << "orvod-bench: orvo-sim did not start\n";
        return 1;
    }
    orvotest::ToolProcess daemon(ORVOD_PATH,
                                 {"--bus", "port=3,device=" + shared.Device() + ",tcp=0", "--http", "-1"});
    unsigned short framePort = 0;
    WaitFor(
        [&] {
            daemon.Pump();
            return daemon.Out().find("ready\n") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    std::istringstream announced(daemon.Out());
    for (std::string word; announced >> word;) {
        if (word == "frame-port") {
            int bus = 0;
            announced >> bus >> framePort;
        }
    }
    if (framePort == 0) {
        std::cerr << "orvod-bench: orvod did not start: " << daemon.Err() << "\n";
        return 1;
    }
    MapPort(kDirectPort, direct.Device());
    for (int c = 0; c < 16; ++c)
        MapPort(kFirstDaemonPort + c, "tcp://127.0.0.1:" + std::to_string(framePort));
    if (ORVOTech_QDRV_OpenComm(kDirectPort, 115200) != 1) return 1;
    for (int c = 0; c < 16; ++c) {
        if (ORVOTech_QDRV_OpenComm(kFirstDaemonPort + c, 115200) != 1) {
            std::cerr << "orvod-bench: COM" << kFirstDaemonPort + c << " did not reach the daemon\n";
            return 1;
        }
    }
    Block(kDirectPort, 100);  // warm both roads up
    Block(kFirstDaemonPort, 100);

    // The added cost: blocks taking turns, so that the machine's drift falls on both alike.
    std::vector<double> directTimes, daemonTimes;
    for (int b = 0; b < blocks; ++b) {
        for (double t : Block(kDirectPort, perBlock)) directTimes.push_back(t);
        for (double t : Block(kFirstDaemonPort, perBlock)) daemonTimes.push_back(t);
    }
    const double directUs = Median(directTimes), daemonUs = Median(daemonTimes);
    std::cout
        << "| # | what | measured (median) | baseline, same run (median) | ratio |\n|---|---|---|---|---|\n";
    std::cout << "| D1 | one exchange through orvod (library, tcp://, daemon, terminal) | " << Us(daemonUs)
              << " (p90 " << Us(Percentile(daemonTimes, 0.9))
              << ") | the same exchange on the terminal directly: " << Us(directUs) << " (p90 "
              << Us(Percentile(directTimes, 0.9)) << ") | "
              << Format("%.2f (+%s)", daemonUs / directUs, Us(daemonUs - directUs).c_str()) << " |\n";

    // Throughput and waits with many clients, against one host on the terminal directly.
    Clock::time_point start = Clock::now();
    Block(kDirectPort, perClient);
    const double directPerSecond = perClient / (ElapsedUs(start, Clock::now()) / 1e6);
    double oneClientUs = 0;
    for (int clients : {1, 4, 16}) {
        Load load = RunClients(clients, clients == 1 ? perClient : perClient / 2);
        const double median = Median(load.times);
        if (clients == 1) oneClientUs = median;
        std::cout << "| D"
                  << (clients == 1   ? 2
                      : clients == 4 ? 3
                                     : 4)
                  << " | exchanges/s through orvod, " << clients
                  << (clients == 1 ? " client" : " clients at once") << " | "
                  << Format("%.0f /s", load.perSecond)
                  << " | one host on the terminal directly: " << Format("%.0f /s", directPerSecond) << " | "
                  << Format("%.2f", load.perSecond / directPerSecond) << " |\n";
        // Fair share: with n clients each exchange waits for at most the n - 1 others ahead of it.
        const double fairUs = clients * oneClientUs;
        std::cout << "| D"
                  << (clients == 1   ? 2
                      : clients == 4 ? 3
                                     : 4)
                  << "w | a client's exchange with " << clients << (clients == 1 ? " client" : " clients")
                  << ": median " << Us(median) << ", p99 " << Us(Percentile(load.times, 0.99)) << ", longest "
                  << Us(*std::max_element(load.times.begin(), load.times.end())) << " | its fair share, "
                  << clients << " × one client's median: " << Us(fairUs) << " | "
                  << Format("p99 %.2f", Percentile(load.times, 0.99) / fairUs) << " |\n";
    }
    ORVOTech_QDRV_CloseComm(-1);
    daemon.Signal(SIGTERM);
    daemon.Finish();
    return 0;
}
