// What the daemon keeps of what it sees: the metrics of every bus (counted on the bus's thread with
// relaxed atomics) and, when the history is on, its events, the status samples that the daemon
// polls by itself at each bus's rate, and a bus's raw traffic while a capture runs. The bus threads
// only hand records to the history's queue; the polls run on the bus as background jobs, which
// wait while any client has a job queued there.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Bus.h"
#include "FramePort.h"
#include "History.h"
#include "LibraryWorker.h"
#include "Metrics.h"

namespace orvod {

// One bus's share: made once and kept as long as the recorder, so that a bus's hooks may hold it.
struct BusRecorder {
    int nBus = 0;
    History* history = nullptr;  // none: the history is off
    const std::atomic<bool>* closed = nullptr;
    Counter* exchanges = nullptr;
    Counter* timeouts = nullptr;
    Counter* badChecksums = nullptr;
    Histogram* duration = nullptr;
    std::atomic<int64_t> frameClients{0};
    std::atomic<int64_t> captureUntilMs{0};  // a capture runs while now is before this

    // On the bus's thread, after each exchange.
    void OnExchange(const TrafficRecord& record);
    void OnState(BusState state);
    void OnClient(const std::string& client, bool joined);
    void OnFrameCommand(const TrafficRecord& record);
    bool Recording() const { return history && !closed->load(std::memory_order_relaxed); }
};

// A command of a client that changes a module, for the history's events.
struct CommandEvent {
    EventKind kind = EventKind::Move;
    std::string who;
    std::optional<int> nBus, nModule;
    std::optional<int> nResult;
    std::string parameter;
    std::optional<int64_t> oldValue, newValue;
    std::string detail;
};

// The event of a frame a client sent, when the frame changes a module; none for reads.
std::optional<CommandEvent> FrameCommandEvent(const Frame& command);

class Recorder {
  public:
    Recorder(boost::asio::io_context& io, LibraryWorker& worker, Metrics& metrics,
             std::unique_ptr<History> history);
    ~Recorder();

    History* Store() { return m_history.get(); }
    Metrics& Registry() { return m_metrics; }
    bool Recording() const { return m_history && !m_bClosed.load(); }

    // The bus's hooks and metric series; knownModules gives the ids the daemon has found there.
    // On the network thread; the bus's thread is not running its hooks yet.
    void AddBus(Bus& bus, FramePort* framePort, std::function<std::vector<int>()> knownModules,
                std::function<size_t()> sessions);
    // The bus let go: its series and its polls end. Its BusRecorder stays for late hooks.
    void RemoveBus(int nBus);
    BusRecorder& ForBus(int nBus);
    // The MQTT link's state as a metric.
    void SetMqttConnected(std::function<bool()> connected);

    void Command(const CommandEvent& event);
    // Starts (untilMs > now) or ends (0) a capture of the bus's raw traffic.
    void Capture(int nBus, int64_t untilMs);
    // A whole status of the module read: its age restarts.
    void StatusSeen(int nBus, int nModule);

    // The daemon_stop event, the queue written out, and nothing recorded after.
    void Close();

  private:
    struct Poller {
        Bus* bus = nullptr;
        std::shared_ptr<Requester> requester;
        std::unique_ptr<boost::asio::steady_timer> timer;
        std::function<std::vector<int>()> knownModules;
        std::set<int> inFlight;
        std::chrono::steady_clock::time_point nextTick;  // on a fixed grid, so the ticks do not drift
        std::shared_ptr<bool> alive;
    };
    void Poll(int nBus);
    void PollNext(int nBus);

    boost::asio::io_context& m_io;
    LibraryWorker& m_worker;
    Metrics& m_metrics;
    std::unique_ptr<History> m_history;
    std::atomic<bool> m_bClosed{false};
    std::mutex m_busesMutex;  // m_buses' map; each BusRecorder is used without it
    std::map<int, std::unique_ptr<BusRecorder>> m_buses;
    std::map<int, Poller> m_pollers;  // the network thread's
    std::map<std::pair<int, int>, Gauge*> m_statusAges;
    std::mutex m_agesMutex;
};

}  // namespace orvod
