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
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Frame.h"
#include "ModuleFrames.h"

namespace orvod {

// What becomes of motion that a client started when that client goes (a WebSocket closed, a frame
// client's connection ended): stop: its rotations and jogs are stopped; stop-all: its moves and
// reference searches too; leave: nothing is stopped.
enum class Departed { Stop, StopAll, Leave };
const char* DepartedName(Departed policy);
bool ParseDeparted(const std::string& text, Departed& policy);
// "stop, stop-all or leave", for messages.
std::string DepartedChoices();

struct BusConfig {
    int nPortNum = 0;    // the library's port number
    std::string device;  // ORVO_COM<N> for that port; empty: as the environment has it
    int nBaud = 115200;
    int nFramePort = -1;      // TCP port of plain frames; -1: none, 0: any free one
    double historyRate = -1;  // status samples recorded per module and second; -1: the daemon's
    Departed departed = Departed::Stop;
};

// How a module was set moving: a rotation (jogs are rotations) runs until stopped; a move or a
// reference search ends by itself.
enum class MotionKind { Rotation, Move, Search };
const char* MotionKindName(MotionKind kind);  // "rotation", "move", "search"

// Who set a module moving, and how: the last client whose motion command it took.
struct Motion {
    std::string owner;
    MotionKind kind = MotionKind::Rotation;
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

    explicit Bus(BusConfig config) : m_config(std::move(config)), m_departed(m_config.departed) {}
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
    // owes that reply: modules answer in order, so the next reply from it that can answer the owed
    // command (it names the command it answers) is taken for the late one and dropped, whichever
    // exchange it comes in, until the owed reply is m_nLateHorizonMs old. A reply that no owed
    // command could draw is the exchange's own, and ends the debt. An exchange that timed out after
    // its one reply was taken for the owed one cannot tell whether that reply was late or its own:
    // the module is then asked its presence, whose answer ends the debt.
    // A port whose write fails is taken as gone: the bus goes down and is reopened by Maintain.
    ExchangeResult Exchange(const Frame& command, const std::string& client);
    // Takes every reply queued between exchanges: each is late, and may settle an owed one.
    void DrainQueue();
    // Stop to every module that a command of this daemon set moving.
    void StopMovedModules();
    // The client has gone: the motion it set going that the bus's policy covers is stopped (with
    // client as the stop's sender); the rest is left, owned by nobody. Keep: what the client
    // asked to be left (a frame client's opt-out) is left whatever the policy.
    void ClientLeft(const std::string& client, bool bKeep = false);
    // The modules set moving and who moved each, as the bus's thread last saw them.
    std::map<uint8_t, Motion> Moving() const;
    // The departed policy from now on (a reload), from any thread.
    void SetDeparted(Departed policy) { m_departed.store(policy); }
    Departed DepartedPolicy() const { return m_departed.load(); }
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
    // Each change of the set of modules moving, on the bus's thread.
    std::function<void(const BusConfig& config, const std::set<uint8_t>& moving)> onMoving;
    // A frame client came (on the network thread) or left (on the bus's thread).
    std::function<void(const std::string& client, bool joined)> onClient;
    // A frame client's command that changes a module, after its exchange, on the bus's thread.
    std::function<void(const TrafficRecord&)> onCommand;

  private:
    // True when the reply from this module to the command nCmd settles a reply it still owes.
    bool SettlesOwed(uint8_t nModuleId, uint8_t nCmd);
    // Asks the module a question no owed command of it can draw the answer to, and takes the
    // replies up to that answer as the late ones: with the answer, the module owes nothing more.
    void Resync(uint8_t nModuleId);
    void OweReply(const Frame& command);
    void ExpireOwed(uint8_t nModuleId);
    void SetState(BusState state);
    void Lost(const char* what);

    BusConfig m_config;
    std::atomic<Departed> m_departed;
    std::atomic<BusState> m_state{BusState::Up};
    std::chrono::milliseconds m_backOff{0};
    Clock::time_point m_nextTry;
    Clock::time_point m_lostAt;
    struct Owed {
        Frame command;  // the command whose reply is owed
        Clock::time_point expiry;
    };
    std::map<uint8_t, std::deque<Owed>> m_owed;  // per module, oldest first
    void NoteMotion(const Frame& command, const std::string& client);

    mutable std::mutex m_movingLock;  // m_moving: written on the bus's thread, read by the API
    std::map<uint8_t, Motion> m_moving;
};

}  // namespace orvod
