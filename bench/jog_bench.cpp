// A dropped jog to its stop frame on the line: orvod's bus is a pseudo-terminal whose other side is
// this program, answering every frame as a module does and taking the time each stop frame arrives.
// A jog is started over the WebSocket and renewed as the dashboard renews it, then dropped three
// ways, in alternating rounds: released (speed 0: the baseline, the stop path's own cost), its
// renewals stopped (the deadman bound, then the stop), its WebSocket cut (no close frame). Figures
// are medians, the drops' beside the release of the same run.
// Usage: orvod-jog-bench [--scale S]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ToolProcess.h"

namespace {

using namespace orvobench;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

constexpr int kDeadmanMs = 300;
constexpr auto kRenewEvery = std::chrono::milliseconds(100);
constexpr int kRenewals = 3;  // renewals before each drop, as a short hold
constexpr uint8_t kCmdStop = 3;
constexpr auto kWait = std::chrono::seconds(10);

// The module side of the line: every command frame answered with status 100; the arrival of each
// stop frame handed to whoever waits for it.
class Line {
  public:
    bool Open() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return false;
        termios raw{};
        tcgetattr(m_master, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_master, TCSANOW, &raw);
        m_device = ptsname(m_master);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    ~Line() {
        m_bEnd = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_master >= 0) close(m_master);
    }
    const std::string& Device() const { return m_device; }
    // Forgets the stops seen so far.
    void Arm() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopAt.reset();
    }
    std::optional<Clock::time_point> WaitForStop() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_seen.wait_for(lock, kWait, [this] { return m_stopAt.has_value(); });
        return m_stopAt;
    }

  private:
    void Serve() {
        uint8_t frame[9];
        size_t have = 0;
        while (!m_bEnd) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(m_master, frame + have, sizeof frame - have);
            if (n <= 0) continue;
            have += static_cast<size_t>(n);
            if (have < sizeof frame) continue;
            have = 0;
            const Clock::time_point now = Clock::now();
            if (frame[1] == kCmdStop) {
                std::lock_guard<std::mutex> lock(m_lock);
                if (!m_stopAt) m_stopAt = now;
                m_seen.notify_all();
            }
            uint8_t reply[9] = {2, frame[0], 100, frame[1], 0, 0, 0, 0, 0};
            for (int i = 0; i < 8; ++i) reply[8] = static_cast<uint8_t>(reply[8] + reply[i]);
            (void)!write(m_master, reply, sizeof reply);
        }
    }

    int m_master = -1;
    std::string m_device;
    std::thread m_thread;
    std::atomic<bool> m_bEnd{false};
    std::mutex m_lock;
    std::condition_variable m_seen;
    std::optional<Clock::time_point> m_stopAt;
};

class Page {
  public:
    explicit Page(unsigned short port) {
        m_ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        m_ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
    }
    void Jog(int speed) {
        m_ws.write(
            boost::asio::buffer(R"({"op":"jog","bus":3,"module":1,"speed":)" + std::to_string(speed) + "}"));
    }
    // The next message that mentions text.
    void WaitFor(const std::string& text) {
        for (;;) {
            beast::flat_buffer buffer;
            m_ws.read(buffer);
            if (beast::buffers_to_string(buffer.data()).find(text) != std::string::npos) return;
        }
    }
    // The connection ends with no close frame, as a page whose network went.
    void Cut() {
        beast::error_code ignored;
        m_ws.next_layer().close(ignored);
    }

  private:
    boost::asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws{m_io};
};

enum class Drop { Release, Renewals, Cut };

// One jog held for a few renewals, then dropped; the time from the drop to the stop frame, µs.
std::optional<double> OneJog(unsigned short httpPort, Line& line, Drop drop) {
    Page page(httpPort);
    page.WaitFor("hello");
    page.Jog(2000);
    page.WaitFor("moving");
    for (int i = 0; i < kRenewals; ++i) {
        std::this_thread::sleep_for(kRenewEvery);  // the page's pace, not a wait for anything
        page.Jog(2000);
    }
    line.Arm();
    const Clock::time_point dropped = Clock::now();
    switch (drop) {
        case Drop::Release:
            page.Jog(0);
            break;
        case Drop::Renewals:
            break;  // the last renewal was the drop
        case Drop::Cut:
            page.Cut();
            break;
    }
    std::optional<Clock::time_point> stop = line.WaitForStop();
    if (!stop) return std::nullopt;
    if (drop != Drop::Cut) page.WaitFor("stopped");
    return ElapsedUs(dropped, *stop);
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--scale") scale = std::atof(argv[i + 1]);
    }
    const int rounds = std::max(3, static_cast<int>(20 * scale));
    Line line;
    if (!line.Open()) {
        std::cerr << "orvod-jog-bench: no pseudo-terminal: " << std::strerror(errno) << "\n";
        return 1;
    }
    orvotest::ToolProcess daemon(
        ORVOD_PATH, {"--bus", "port=3,device=" + line.Device(), "--http", "0", "--history", "off",
                     "--jog-deadman-ms", std::to_string(kDeadmanMs), "--state-file", "off"});
    unsigned short httpPort = 0;
    WaitFor(
        [&] {
            daemon.Pump(20);
            const std::string& out = daemon.Out();
            const size_t at = out.find("http ");
            if (at != std::string::npos && out.find("ready") != std::string::npos)
                httpPort = static_cast<unsigned short>(std::atoi(out.c_str() + at + 5));
            return httpPort != 0;
        },
        kWait, std::chrono::milliseconds(5));
    if (!httpPort) {
        std::cerr << "orvod-jog-bench: orvod did not start: " << daemon.Err() << "\n";
        return 1;
    }
    std::vector<double> release, renewals, cut;
    for (int r = 0; r < rounds; ++r) {
        for (auto [drop, into] : {std::pair{Drop::Release, &release}, std::pair{Drop::Renewals, &renewals},
                                  std::pair{Drop::Cut, &cut}}) {
            std::optional<double> us = OneJog(httpPort, line, drop);
            if (!us) {
                std::cerr << "orvod-jog-bench: no stop frame on the line; orvod says: " << daemon.Err()
                          << "\n";
                return 1;
            }
            into->push_back(*us);
        }
    }
    daemon.Signal(SIGTERM);
    daemon.Finish();
    auto spread = [](const std::vector<double>& us) {
        return Us(Median(us)) + " (p10 " + Us(Percentile(us, 0.1)) + ", p90 " + Us(Percentile(us, 0.9)) + ")";
    };
    std::cerr << "jog: release " << spread(release) << "; renewals stopped " << spread(renewals) << "; cut "
              << spread(cut) << " (" << rounds << " each)\n";
    const double base = Median(release);
    const double late = Median(renewals) - kDeadmanMs * 1000.0;
    PrintRow({"jog", "jog released (speed 0) to its stop frame on the line", Us(base), "—", "—", "",
              "informative"});
    PrintRow({"jog", Format("jog renewals stopped to the stop frame (deadman %d ms)", kDeadmanMs),
              Us(Median(renewals)), "release " + Us(base), Format("%.2f", Median(renewals) / base), "",
              "informative"});
    PrintRow({"jog", "of that, beyond the deadman bound", Us(late), "release " + Us(base),
              Format("%.2f", late / base), "", "informative"});
    PrintRow({"jog", "jog's WebSocket cut to the stop frame", Us(Median(cut)), "release " + Us(base),
              Format("%.2f", Median(cut) / base), "", "informative"});
    return 0;
}
