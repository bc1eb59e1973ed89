// orvod recording its modules: 32 modules on 8 buses sampled at 50 a second each, the whole status
// every time, for a sustained minute; the exchanges of a client on a bus of its own measured
// meanwhile, against a daemon alike with --history off that runs at the same time, in alternating
// blocks, so that both see the machine alike; the rows a second written, the database's bytes per
// module-hour, and a one-day range at 1,000 points through the route.
// Usage: orvod-recording-bench [--quick] (--quick: 10 s of recording instead of 60)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "SimProcess.h"
#include "BenchSupport.h"
#include "TestFrame.h"
#include "ToolProcess.h"

namespace {

using namespace orvobench;
using nlohmann::json;

// Both the --history-rate handed to the daemon and the rate asked for in the report come from
// kRate: 8 buses × 4 modules × 50 gives 1600 rows a second.
constexpr int kBuses = 8, kModulesPerBus = 4, kRate = 50;
// Has to lie outside 1 to kBuses, the numbers that the sampled simulators take as their ports and
// that the scan loop goes through.
constexpr int kProbeBus = 20;  // the client's bus: none of its modules is sampled

// One request to the API, its body (HTTP/1.0: the daemon closes after the answer).
std::string Get(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = "") {
    // A failed connection, a short write and an answer without the end of its headers give an
    // empty string alike. The status line is not looked at, so the body of an error answer comes
    // back like any other.
    int fd = orvotest::ConnectLoopback(port);
    if (fd < 0) return {};
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return {};
    }
    std::string answer;
    char buffer[65536];
    // The daemon's close is what ends the answer, so reading goes on until read returns 0; a read
    // error ends the loop too and leaves what came before it.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    // The blank line that ends the headers is four bytes long, so the body starts at start + 4.
    size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? std::string() : answer.substr(start + 4);
}

// With exceptions switched off in the parser, text that is not JSON, Get's empty string among it,
// comes back as a discarded value instead of being thrown from here.
json GetJson(unsigned short port, const std::string& target) {
    return json::parse(Get(port, "GET", target), nullptr, false);
}

// The daemon on the simulators, its buses scanned so that it samples their modules.
class Daemon {
  public:
    // Starts orvod with one --bus per simulator, waits for its "ready" line, takes the ports it
    // chose from its output and then scans the sampled buses. Simulators are numbered from 1:
    // sims[0] becomes port=1. The HTTP port is asked for as 0, so its real number is known only
    // from the announcement.
    Daemon(const std::vector<std::unique_ptr<Sim>>& sims, const Sim& probe, const std::string& history) {
        std::vector<std::string> args = {
            "--http", "0", "--history", history, "--history-rate", std::to_string(kRate)};
        for (size_t i = 0; i < sims.size(); ++i)
            args.insert(args.end(),
                        {"--bus", "port=" + std::to_string(i + 1) + ",device=" + sims[i]->Device()});
        // This bus alone is given a tcp= setting, and Probe sends its frames to the frame port
        // that is announced. It stays out of the scan below.
        args.insert(args.end(),
                    {"--bus", "port=" + std::to_string(kProbeBus) + ",device=" + probe.Device() + ",tcp=0"});
        m_process = std::make_unique<orvotest::ToolProcess>(ORVOD_PATH, args);
        // Out() grows only as Pump is called, so the condition pumps before it searches. If 20
        // seconds pass without "ready", the constructor goes on with whatever was printed, and
        // Ready() tells the caller whether both ports were found.
        WaitFor(
            [&] {
                m_process->Pump();
                return m_process->Out().find("ready\n") != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        std::istringstream announced(m_process->Out());
        // Reads the output word by word and skips what it does not know. From "frame-port 20
        // 40001" it takes 20 as the bus and 40001 as the port; the bus number is read only to get
        // past it.
        for (std::string word; announced >> word;) {
            if (word == "frame-port") {
                int bus = 0;
                announced >> bus >> m_framePort;
            } else if (word == "http") {
                announced >> m_httpPort;
            }
        }
        // The ports must have been read before this point. For each of buses 1 to 8 the body is
        // {"max":4}, as many modules as each simulator was given; the answers are not examined.
        for (int bus = 1; bus <= kBuses; ++bus)
            Get(m_httpPort, "POST", "/api/buses/" + std::to_string(bus) + "/scan",
                "{\"max\":" + std::to_string(kModulesPerBus) + "}");
    }
    // Asks the daemon to end with SIGTERM and gives it up to 30 seconds. main relies on this: it
    // takes the size of the database only after the recorder has been destroyed.
    ~Daemon() {
        m_process->Signal(SIGTERM);
        m_process->Finish(std::chrono::seconds(30));
    }
    bool Ready() const { return m_httpPort && m_framePort; }
    unsigned short Http() const { return m_httpPort; }
    unsigned short FramePort() const { return m_framePort; }
    // Probe calls this between exchanges, so that the daemon's output goes on being collected
    // during the measurement.
    void Pump() { m_process->Pump(0); }

  private:
    std::unique_ptr<orvotest::ToolProcess> m_process;
    // Zero stands for a port that has not been announced; Ready() tests for exactly that.
    unsigned short m_httpPort = 0, m_framePort = 0;
};

// The client's exchanges for this long, one after another: a read of axis parameter 4; each in µs.
std::vector<double> Probe(Daemon& daemon, std::chrono::milliseconds length) {
    // Each call opens a connection of its own, before the clock of the first exchange starts. On a
    // failure the times gathered so far are returned, so a block may hold fewer samples or none.
    std::vector<double> times;
    int fd = orvotest::ConnectLoopback(daemon.FramePort());
    if (fd < 0) return times;
    const orvotest::Frame command = orvotest::MakeFrame(1, 6, 4, 0, 0);
    const Clock::time_point end = Clock::now() + length;
    while (Clock::now() < end) {
        const Clock::time_point start = Clock::now();
        if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) break;
        uint8_t reply[9];
        size_t got = 0;
        // TCP may hand over the nine bytes in pieces, so the exchange counts as finished only when
        // all of them are there.
        while (got < sizeof reply) {
            ssize_t n = read(fd, reply + got, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != sizeof reply) break;
        // The time is taken before Pump runs, which keeps the handling of the daemon's output out
        // of the sample.
        times.push_back(ElapsedUs(start, Clock::now()));
        daemon.Pump();
    }
    close(fd);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument counts, and only if it is exactly --quick; anything else there
    // prints the usage text and starts nothing.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && !quick) {
        std::cout << "usage: orvod-recording-bench [--quick]\n"
                     "orvod sampling 32 modules at 50 a second into its history, a client's exchanges on\n"
                     "another bus against the same daemon with --history off, rows a second, bytes per\n"
                     "module-hour and a one-day range at 1,000 points; a Markdown table on stdout.\n";
        return 0;
    }
    const auto recording = std::chrono::seconds(quick ? 10 : 60);

    std::string ids;
    for (int id = 1; id <= kModulesPerBus; ++id) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    std::vector<std::unique_ptr<Sim>> sims;
    for (int bus = 0; bus < kBuses; ++bus)
        sims.push_back(std::make_unique<Sim>(std::vector<std::string>{"--ids", ids}));
    // One module with address 1 is enough, because Probe addresses module 1 only.
    Sim probe({"--ids", "1"});
    for (auto& sim : sims)
        if (!sim->Started()) return std::cerr << "orvod-recording-bench: orvo-sim did not start\n", 1;
    if (!probe.Started()) return 1;
    // mkdtemp writes the name it chose over the XXXXXX, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/orvod-recording-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string file = std::string(folder) + "/history.sqlite3";

    std::vector<double> off, on;
    double rowsPerSecond = 0, samplesPerSecond = 0, lagSeconds = 0, dayMs = 0;
    uint64_t dropped = 0;
    int dayBuckets = 0;
    {
        // The second daemon gets a full set of simulators of its own, so the two share no device
        // and both have eight buses with four modules to poll.
        std::vector<std::unique_ptr<Sim>> quiet;
        for (int bus = 0; bus < kBuses; ++bus)
            quiet.push_back(std::make_unique<Sim>(std::vector<std::string>{"--ids", ids}));
        Sim quietProbe({"--ids", "1"});
        for (auto& sim : quiet)
            if (!sim->Started()) return std::cerr << "orvod-recording-bench: orvo-sim did not start\n", 1;
        // Locals are destroyed in reverse order, so both daemons stop before the simulators they
        // talk to. The end of this block therefore also finishes the recording, which the file
        // size below depends on.
        Daemon recorder(sims, probe, file), plain(quiet, quietProbe, "off");
        if (!recorder.Ready() || !plain.Ready())
            return std::cerr << "orvod-recording-bench: orvod did not start\n", 1;
        // The polls under way before the measured window.
        WaitFor([&] { return GetJson(recorder.Http(), "/api/history").value("written", 0) > 1000; },
                std::chrono::seconds(20), std::chrono::milliseconds(50));
        // The counter does not start from zero here, as rows were already written during the wait,
        // so the rate is worked out from the difference between two readings.
        json before = GetJson(recorder.Http(), "/api/history");
        const Clock::time_point start = Clock::now(), end = start + recording;
        // Each pass gives 250 ms to either daemon, about 120 passes in a minute. The recorder goes
        // on sampling during the other's blocks, so the rows belong to the whole window and not to
        // half of it.
        while (Clock::now() < end) {
            std::vector<double> times = Probe(plain, std::chrono::milliseconds(250));
            off.insert(off.end(), times.begin(), times.end());
            times = Probe(recorder, std::chrono::milliseconds(250));
            on.insert(on.end(), times.begin(), times.end());
        }
        json after = GetJson(recorder.Http(), "/api/history");
        // The last pass may run beyond end, so the rate is divided by the time that really passed.
        // For example, 96000 rows in 60 s are 1600 a second, or 50 for each of the 32 modules.
        const double seconds = ElapsedUs(start, Clock::now()) / 1e6;
        rowsPerSecond = (after.value("written", 0.0) - before.value("written", 0.0)) / seconds;
        samplesPerSecond = rowsPerSecond / (kBuses * kModulesPerBus);
        lagSeconds = after.value("lagSeconds", 0.0);
        dropped = after.value("dropped", uint64_t(0));
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        // The range reaches back 86400000 ms, which is 24 hours, though the new database holds
        // only the rows of this run at its end.
        const std::string day =
            "/api/history/samples?bus=1&module=1&points=1000&from=" + std::to_string(nowMs - 86400000) +
            "&to=" + std::to_string(nowMs);
        std::vector<double> dayTimes;
        // Each of the 20 times covers connecting, the answer and the parsing of its JSON; the
        // median is reported, and the bucket count is that of the last answer.
        for (int i = 0; i < 20; ++i) {
            const Clock::time_point asked = Clock::now();
            json series = GetJson(recorder.Http(), day);
            dayTimes.push_back(ElapsedUs(asked, Clock::now()) / 1000);
            dayBuckets = static_cast<int>(series["buckets"].size());
        }
        dayMs = Median(dayTimes);
    }
    // After a clean stop the log is checkpointed into the file: what the recording took.
    const double moduleHours = kBuses * kModulesPerBus * static_cast<double>(recording.count()) / 3600;
    // A minute of 32 modules is 32 × 60 / 3600, about 0.53 module-hours, by which the bytes are
    // divided. The size has to be read before the folder is removed.
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    std::filesystem::remove_all(folder);

    // Above 1 means that exchanges are slower while recording. With medians of 102 µs and 100 µs
    // the ratio is 1.02, which still meets the target; this is the only row with a target, and
    // missing it does not change the exit code.
    const double ratio = Median(on) / Median(off);
    PrintRow({"recording",
              Format("a client's exchange on its own bus while orvod records 32 modules at %d/s", kRate),
              Us(Median(on)), "--history off: " + Us(Median(off)), Format("%.3f", ratio), "≤ 1.02",
              ratio <= 1.02 ? "met" : "missed"});
    PrintRow({"recording", "its 99th percentile", Us(Percentile(on, 0.99)),
              "--history off: " + Us(Percentile(off, 0.99)),
              Format("%.3f", Percentile(on, 0.99) / Percentile(off, 0.99)), "", "informative"});
    PrintRow(
        {"recording",
         Format("rows written a second, %lld s (%.1f samples/s of each module; %llu dropped, lag %.2f s)",
                static_cast<long long>(recording.count()), samplesPerSecond,
                static_cast<unsigned long long>(dropped), lagSeconds),
         Format("%.0f", rowsPerSecond), Format("asked: %d", kBuses * kModulesPerBus * kRate),
         Format("%.3f", rowsPerSecond / (kBuses * kModulesPerBus * kRate)), "", "informative"});
    PrintRow({"recording", Format("database bytes per module-hour (every status field, %d samples/s)", kRate),
              Format("%.0f", bytes / moduleHours), "", "", "", "informative"});
    PrintRow({"recording",
              Format("a one-day range at 1,000 points through the route (%d buckets)", dayBuckets),
              Format("%.2f ms", dayMs), "", "", "", "informative"});
    return 0;
}
