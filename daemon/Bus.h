// One bus that the daemon owns: its port in the library, its exchanges, the modules it has set
// moving, and whether its device is there. Every member but the constructor, Config and State
// runs on the bus's own thread of the library worker (or, at start and at the end, on the
// worker's control thread while the bus's thread is not running).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Frame.h"
#include "ModuleFrames.h"

namespace orvod {

struct BusConfig {
    int nPortNum = 0;    // the library's port number
    std::string device;  // ORVO_COM<N> for that port; empty: as the environment has it
    int nBaud = 115200;
    int nFramePort = -1;      // TCP port of plain frames; -1: none, 0: any free one
    double historyRate = -1;  // status samples recorded per module and second; -1: the daemon's
};

struct ExchangeResult {
    // ORVO_SUCCESS or a module's status; ORVO_BAD_CHECKSUM, ORVO_NOT_OPEN, ORVO_TIMEOUT, or the
    // daemon's kResultBusDown and kResultRefused.
    int nResult = ORVO_TIMEOUT;
    std::optional<Frame> reply;
};

struct TrafficRecord {
    int nPortNum;
    std::string client;
    Frame command;
    ExchangeResult result;
    double seconds = 0;  // from the command sent to its reply or time-out; 0: nothing was sent
};

// up: served; down: its device failed, nothing is sent; reopening: trying to open it again.
enum class BusState { Up, Down, Reopening };
const char* BusStateName(BusState state);

class Bus {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Bus(BusConfig config) : m_config(std::move(config)) {}
    const BusConfig& Config() const { return m_config; }
    BusState State() const { return m_state.load(std::memory_order_acquire); }

    // Points the library's port number at the configured device. Changes the environment, so it
    // runs before any thread of the library worker calls the library.
    void MapDevice() const;
    bool Open(std::string& error);
    void Close();
    // One command and its reply. The queue is drained first so that a late reply to an earlier
    // exchange is not taken for this one's; a reply from another module or to another command is
    // dropped and the wait goes on until the time-out. A module that let an exchange time out still
    // owes that reply: modules answer in order, so the next reply from it is taken for the late one
    // and dropped, whichever exchange it comes in, until the owed reply is m_nLateHorizonMs old.
    // A port whose write fails is taken as gone: the bus goes down and is reopened by Maintain.
    ExchangeResult Exchange(const Frame& command, const std::string& client);
    // Takes every reply queued between exchanges: each is late, and may settle an owed one.
    void DrainQueue();
    // Stop to every module that a command of this daemon set moving.
    void StopMovedModules();
    // Called by the bus's thread whenever it has no job: tries to open a bus that is down once its
    // back-off has passed (0.2 s, doubling to 5 s). The time it wants to be called again, or none.
    std::optional<Clock::time_point> Maintain();

    // The reply time-out of an exchange. The library's time-out is one for the whole process, so
    // every bus of a daemon sets the same value and none changes it for another.
    unsigned m_nTimeoutMs = 100;
    unsigned m_nLateHorizonMs = 1000;
    std::atomic<uint64_t> m_nStrayReplies{0};
    std::atomic<uint64_t> m_nReopens{0};  // times the device came back
    // Of the stray replies, those that settled a reply owed since its exchange timed out.
    std::atomic<uint64_t> m_nLateReplies{0};
    std::function<void(const TrafficRecord&)> onTraffic;
    // Each change of state, on the bus's thread.
    std::function<void(int nPortNum, BusState state)> onState;
    // A frame client came (on the network thread) or left (on the bus's thread).
    std::function<void(const std::string& client, bool joined)> onClient;
    // A frame client's command that changes a module, after its exchange, on the bus's thread.
    std::function<void(const TrafficRecord&)> onCommand;

  private:
    // True when the reply from this module settles a reply it still owes.
    bool SettlesOwed(uint8_t nModuleId);
    void SetState(BusState state);
    void Lost(const char* what);

    BusConfig m_config;
    std::atomic<BusState> m_state{BusState::Up};
    std::chrono::milliseconds m_backOff{0};
    Clock::time_point m_nextTry;
    Clock::time_point m_lostAt;
    std::map<uint8_t, std::deque<Clock::time_point>> m_owed;  // expiry of each owed reply
    std::set<uint8_t> m_moved;
};

}  // namespace orvod
