// orvod's cost and throughput: an exchange through the daemon (library, tcp://, orvod, the
// terminal) against the same exchange on the terminal directly and through Debian's ser2net (raw
// TCP), in alternating blocks of the same run, each road on a simulator of its own alike; then
// exchanges per second and each exchange's wait with 1, 4 and 16 clients at once, against one host
// on the terminal directly; then one bus measured while another bus of the same daemon polls a
// silent module, against the same bus quiet. Every figure is a ratio against a baseline of this run.
// Usage: orvod-bench [--quick]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "OrvoMotionApi.h"
#include "ToolProcess.h"

namespace {

using namespace orvobench;

extern "C" char** environ;

constexpr int kDirectPort = 3;
constexpr int kSer2NetPort = 4;
constexpr int kSer2NetPromptPort = 6;  // ser2net without its character delay
constexpr int kIsolatedPort = 5;       // the daemon's second bus, whose module is silent
constexpr int kFirstDaemonPort = 10;   // COM10 to COM25: one connection to the daemon each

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

// Debian's ser2net serving one terminal as raw TCP on 127.0.0.1.
class Ser2Net {
  public:
    // chardelay: ser2net's default wait of two characters' time (at least 1 ms) after the last
    // byte from the terminal before it sends; without it, each byte read goes out at once.
    Ser2Net(const std::string& device, bool chardelay) {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        close(probe);
        m_config =
            "/tmp/orvod-bench-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(m_port) + ".yaml";
        std::ofstream(m_config) << "connection: &line\n"
                                << "    accepter: tcp,127.0.0.1," << m_port << "\n"
                                << "    connector: serialdev," << device << ",115200n81,local\n"
                                << "    options:\n"
                                << "      mdns: false\n"
                                << "      chardelay: " << (chardelay ? "true" : "false") << "\n";
        std::vector<std::string> args = {"/usr/sbin/ser2net", "-n", "-c", m_config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Ser2Net() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove(m_config.c_str());
    }
    bool Started() const { return m_pid > 0; }
    int Port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_config;
};

// Exchanges that may fail, for the bus beside a silent one: their times and the failures.
std::vector<double> TolerantBlock(int port, int count, int& failures) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        int value = 0;
        Clock::time_point start = Clock::now();
        int code = ORVOTech_QDRV_Sync_GetAxisParam(port, 1, 4, value);
        times.push_back(ElapsedUs(start, Clock::now()));
        if (code != 100) ++failures;
    }
    return times;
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
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "usage: orvod-bench [--quick]\n"
                     "An exchange through orvod against the terminal directly and through ser2net, with\n"
                     "1, 4 and 16 clients, and one bus beside another polling a silent module; each a\n"
                     "ratio against a baseline of the same run, as a Markdown table on stdout.\n"
                     "  --quick  a fraction of the exchanges, for a first look\n";
        return 0;
    }
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int blocks = quick ? 4 : 10, perBlock = quick ? 200 : 1000, perClient = quick ? 300 : 2000;

    // Simulators alike: one on the terminal that the host opens, one behind ser2net, one behind
    // the daemon, and one for the daemon's second bus, with no module 9.
    Sim direct({"--ids", "1"});
    Sim relayed({"--ids", "1"});
    Sim prompt({"--ids", "1"});
    Sim shared({"--ids", "1"});
    Sim silent({"--ids", "1"});
    if (!direct.Started() || !relayed.Started() || !prompt.Started() || !shared.Started() ||
        !silent.Started()) {
        std::cerr << "orvod-bench: orvo-sim did not start\n";
        return 1;
    }
    Ser2Net ser2net(relayed.Device(), true);
    Ser2Net ser2netPrompt(prompt.Device(), false);
    orvotest::ToolProcess daemon(
        ORVOD_PATH, {"--bus", "port=3,device=" + shared.Device() + ",tcp=0", "--bus",
                     "port=4,device=" + silent.Device() + ",tcp=0", "--http", "-1", "--history", "off"});
    std::map<int, unsigned short> framePorts;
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
            announced >> bus;
            announced >> framePorts[bus];
        }
    }
    const unsigned short framePort = framePorts[3];
    if (framePort == 0 || framePorts[4] == 0) {
        std::cerr << "orvod-bench: orvod did not start: " << daemon.Err() << "\n";
        return 1;
    }
    if (!ser2net.Started() || !ser2netPrompt.Started()) {
        std::cerr << "orvod-bench: ser2net (Debian package ser2net) did not start\n";
        return 1;
    }
    MapPort(kDirectPort, direct.Device());
    MapPort(kSer2NetPort, "tcp://127.0.0.1:" + std::to_string(ser2net.Port()));
    MapPort(kSer2NetPromptPort, "tcp://127.0.0.1:" + std::to_string(ser2netPrompt.Port()));
    MapPort(kIsolatedPort, "tcp://127.0.0.1:" + std::to_string(framePorts[4]));
    for (int c = 0; c < 16; ++c)
        MapPort(kFirstDaemonPort + c, "tcp://127.0.0.1:" + std::to_string(framePort));
    if (ORVOTech_QDRV_OpenComm(kDirectPort, 115200) != 1) return 1;
    // ser2net listens a moment after it starts.
    if (!WaitFor([] { return ORVOTech_QDRV_OpenComm(kSer2NetPort, 115200) == 1; }, std::chrono::seconds(10),
                 std::chrono::milliseconds(20)) ||
        !WaitFor([] { return ORVOTech_QDRV_OpenComm(kSer2NetPromptPort, 115200) == 1; },
                 std::chrono::seconds(10), std::chrono::milliseconds(20))) {
        std::cerr << "orvod-bench: ser2net did not listen\n";
        return 1;
    }
    if (ORVOTech_QDRV_OpenComm(kIsolatedPort, 115200) != 1) return 1;
    for (int c = 0; c < 16; ++c) {
        if (ORVOTech_QDRV_OpenComm(kFirstDaemonPort + c, 115200) != 1) {
            std::cerr << "orvod-bench: COM" << kFirstDaemonPort + c << " did not reach the daemon\n";
            return 1;
        }
    }
    Block(kDirectPort, 100);  // warm every road up
    Block(kSer2NetPort, 100);
    Block(kSer2NetPromptPort, 100);
    Block(kFirstDaemonPort, 100);

    // The added cost: blocks taking turns, so that the machine's drift falls on every road alike.
    std::vector<double> directTimes, relayedTimes, promptTimes, daemonTimes;
    for (int b = 0; b < blocks; ++b) {
        for (double t : Block(kDirectPort, perBlock)) directTimes.push_back(t);
        for (double t : Block(kSer2NetPort, perBlock)) relayedTimes.push_back(t);
        for (double t : Block(kSer2NetPromptPort, perBlock)) promptTimes.push_back(t);
        for (double t : Block(kFirstDaemonPort, perBlock)) daemonTimes.push_back(t);
    }
    const double directUs = Median(directTimes), relayedUs = Median(relayedTimes),
                 daemonUs = Median(daemonTimes);
    auto spread = [](const std::vector<double>& times) {
        return Us(Median(times)) + " (p99 " + Us(Percentile(times, 0.99)) + ")";
    };
    std::cout
        << "| # | what | measured (median) | baseline, same run (median) | ratio |\n|---|---|---|---|---|\n";
    std::cout << "| D1 | one exchange through orvod (library, tcp://, daemon, terminal) | "
              << spread(daemonTimes)
              << " | the same exchange on the terminal directly: " << spread(directTimes) << " | "
              << Format("%.2f (+%s), p99 %.2f", daemonUs / directUs, Us(daemonUs - directUs).c_str(),
                        Percentile(daemonTimes, 0.99) / Percentile(directTimes, 0.99))
              << " |\n";
    std::cout << "| D1s | one exchange through orvod | " << spread(daemonTimes)
              << " | the same exchange through ser2net (raw TCP, its default character delay): "
              << spread(relayedTimes) << " | "
              << Format("%.2f, p99 %.2f", daemonUs / relayedUs,
                        Percentile(daemonTimes, 0.99) / Percentile(relayedTimes, 0.99))
              << " |\n";

    std::cout << "| D1p | one exchange through orvod | " << spread(daemonTimes)
              << " | the same exchange through ser2net (raw TCP, chardelay: false): " << spread(promptTimes)
              << " | "
              << Format("%.2f, p99 %.2f", daemonUs / Median(promptTimes),
                        Percentile(daemonTimes, 0.99) / Percentile(promptTimes, 0.99))
              << " |\n";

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

    // Isolation: the daemon's bus 3 while a host polls silent module 9 on its bus 4, each poll a
    // whole time-out, against bus 3 quiet, in alternating blocks.
    std::vector<double> quietTimes, besideTimes;
    int quietFailures = 0, besideFailures = 0, polls = 0;
    const int isolationBlocks = quick ? 2 : 4, isolationCount = quick ? 200 : 500;
    for (int b = 0; b < isolationBlocks; ++b) {
        for (double t : TolerantBlock(kFirstDaemonPort, isolationCount, quietFailures))
            quietTimes.push_back(t);
        std::atomic<bool> polling{true};
        std::thread poller([&] {
            while (polling) {
                int value = 0;
                ORVOTech_QDRV_Sync_GetAxisParam(kIsolatedPort, 9, 4, value);
                ++polls;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first time-out under way
        for (double t : TolerantBlock(kFirstDaemonPort, isolationCount, besideFailures))
            besideTimes.push_back(t);
        polling = false;
        poller.join();
    }
    std::cout << "| D5 | bus 3 beside bus 4 polling a silent module (" << polls
              << " time-outs): " << besideFailures << " failures in " << besideTimes.size() << " | "
              << spread(besideTimes) << " | bus 3 quiet: " << quietFailures << " failures, "
              << spread(quietTimes) << " | "
              << Format("%.2f, p99 %.2f", Median(besideTimes) / Median(quietTimes),
                        Percentile(besideTimes, 0.99) / Percentile(quietTimes, 0.99))
              << " |\n";
    ORVOTech_QDRV_CloseComm(-1);
    daemon.Signal(SIGTERM);
    daemon.Finish();
    return 0;
}
