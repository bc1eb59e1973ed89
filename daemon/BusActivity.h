// What the modules and the clients of each bus have been doing, for the bus view: per module its
// exchanges, errors and time-outs and the last command that started or stopped it, with who sent
// it; per client its exchanges and the last frame it sent. Recorded on the buses' threads for every
// exchange, read on the network thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Bus.h"

namespace orvod {

class BusActivity {
  public:
    // The clients kept per bus, connected or not; the one longest quiet goes first past it.
    static constexpr size_t kMaxClients = 64;

    void Record(const TrafficRecord& record);
    // One entry per module seen: {id, exchanges, errors, timeouts, lastResult, lastMotion}.
    nlohmann::json Modules(int nBus) const;
    // The clients connected (their names as the worker has them) first, then those seen lately:
    // {name, kind, address, connected, exchanges, last}.
    nlohmann::json Clients(int nBus, const std::vector<std::string>& connected) const;

  private:
    struct Sent {
        Frame command{};
        int nResult = 0;
        std::string client;
        std::chrono::system_clock::time_point at;
    };
    struct ModuleCounts {
        uint64_t exchanges = 0, errors = 0, timeouts = 0;
        int lastResult = 0;
        bool moved = false;
        Sent lastMotion;
    };
    struct ClientSeen {
        uint64_t exchanges = 0;
        Sent last;
    };

    mutable std::mutex m_mutex;
    std::map<int, std::map<uint8_t, ModuleCounts>> m_modules;
    std::map<int, std::map<std::string, ClientSeen>> m_clients;
};

}  // namespace orvod
