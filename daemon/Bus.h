// One bus that the daemon owns: its port in the library, its exchanges and the modules it has set
// moving. Every member but the constructor and Config runs on the library worker's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace orvod {

using Frame = std::array<uint8_t, 9>;

Frame MakeFrame(uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId, int32_t nValue);
bool ChecksumOk(const Frame& frame);
int32_t FrameValue(const Frame& frame);
std::string FrameHex(const Frame& frame);

struct BusConfig {
    int nPortNum = 0;    // the library's port number
    std::string device;  // ORVO_COM<N> for that port; empty: as the environment has it
    int nBaud = 115200;
    int nFramePort = -1;  // TCP port of plain frames; -1: none, 0: any free one
};

struct ExchangeResult {
    int nResult = -3;  // 100 or a module's status; 1 bad checksum; -1 port closed; -3 no reply in time
    std::optional<Frame> reply;
};

struct TrafficRecord {
    int nPortNum;
    std::string client;
    Frame command;
    ExchangeResult result;
};

class Bus {
  public:
    explicit Bus(BusConfig config) : m_config(std::move(config)) {}
    const BusConfig& Config() const { return m_config; }

    bool Open(std::string& error);
    void Close();
    // One command and its reply. The queue is drained first so that a late reply to an earlier
    // exchange is not taken for this one's; a reply from another module or to another command is
    // dropped and the wait goes on until the time-out. A module that let an exchange time out still
    // owes that reply: modules answer in order, so the next reply from it is taken for the late one
    // and dropped, whichever exchange it comes in, until the owed reply is m_nLateHorizonMs old.
    ExchangeResult Exchange(const Frame& command, const std::string& client);
    // Stop (command 3) to every module that a command of this daemon set moving.
    void StopMovedModules();

    unsigned m_nTimeoutMs = 100;
    unsigned m_nLateHorizonMs = 1000;
    uint64_t m_nStrayReplies = 0;
    std::function<void(const TrafficRecord&)> onTraffic;

  private:
    // Takes every reply queued between exchanges: each is late, and may settle an owed one.
    void DrainQueue();
    // True when the reply from this module settles a reply it still owes.
    bool SettlesOwed(uint8_t nModuleId);

    BusConfig m_config;
    std::map<uint8_t, std::deque<std::chrono::steady_clock::time_point>> m_owed;  // expiry of each owed reply
    std::set<uint8_t> m_moved;
};

}  // namespace orvod
