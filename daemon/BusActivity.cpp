/*
 * Tallies exchanges for the modules and the clients of a bus, and renders the tallies as JSON.
 * Record writes two maps keyed by the bus's port number; Modules and Clients read them later, and
 * one mutex guards both, since writer and readers run on different threads. A client's kind and
 * address are not stored: they are cut out of its name each time Clients is asked.
 */
#include "BusActivity.h"

#include <algorithm>

namespace orvod {

using nlohmann::json;

namespace {

double Seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

json SentJson(const Frame& command, int nResult, const std::string& client,
              std::chrono::system_clock::time_point at) {
    return {
        {"command", CommandName(command)}, {"module", command[0]}, {"cmd", command[1]}, {"type", command[2]},
        {"value", FrameValue(command)},    {"result", nResult},    {"client", client},  {"t", Seconds(at)}};
}

// "dashboard#2:127.0.0.1:5000" is a dashboard at 127.0.0.1:5000; "tcp:10.0.0.5:4100#3" a frame
// client; "mqtt:orvod-1" the MQTT bridge; "http:127.0.0.1" an HTTP peer.
std::pair<std::string, std::string> KindAndAddress(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return {name, ""};
    std::string kind = name.substr(0, colon);
    std::string address = name.substr(colon + 1);
    const size_t hash = kind.find('#');
    if (hash != std::string::npos) kind.resize(hash);
    if (kind == "tcp") {
        kind = "frame";
        address = address.substr(0, address.rfind('#'));
    }
    return {kind, address};
}

}  // namespace

void BusActivity::Record(const TrafficRecord& record) {
    const auto now = std::chrono::system_clock::now();
    const Frame& command = record.command;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A frame that never reached the line (the bus was down) is no module's doing.
    if (record.result.nResult != kResultBusDown) {
        ModuleCounts& module = m_modules[record.nPortNum][command[0]];
        ++module.exchanges;
        module.lastResult = record.result.nResult;
        // A version's reply is text: it has no status, nor a checksum of a reply.
        const bool version = command[1] == frames::kCmdFirmwareVersion;
        // A time-out is counted apart from the errors. For a version request any other result
        // counts as neither, though lastResult keeps it.
        if (record.result.nResult == ORVO_TIMEOUT) {
            ++module.timeouts;
        } else if (record.result.nResult != ORVO_SUCCESS && !version) {
            ++module.errors;
        }
        // Kept whatever the result, so a stop that timed out still replaces the start before it.
        if (StartsMotion(command) || command[1] == kCmdStop) {
            module.moved = true;
            module.lastMotion = {command, record.result.nResult, record.client, now};
        }
    }
    auto& clients = m_clients[record.nPortNum];
    // Only a client not yet known needs room: with 64 kept, the one whose last frame is oldest
    // goes. It may still be connected; Clients then lists it with zero exchanges.
    if (!clients.count(record.client) && clients.size() >= kMaxClients) {
        auto quietest = std::min_element(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
            return a.second.last.at < b.second.last.at;
        });
        clients.erase(quietest);
    }
    // Unlike a module's, a client's count takes in frames sent while the bus was down.
    ClientSeen& client = clients[record.client];
    ++client.exchanges;
    client.last = {command, record.result.nResult, record.client, now};
}

json BusActivity::Modules(int nBus) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    json list = json::array();
    auto bus = m_modules.find(nBus);
    if (bus == m_modules.end()) return list;
    for (const auto& [id, module] : bus->second) {
        const Sent& m = module.lastMotion;
        list.push_back(
            {{"id", id},
             {"exchanges", module.exchanges},
             {"errors", module.errors},
             {"timeouts", module.timeouts},
             {"lastResult", module.lastResult},
             {"lastMotion", module.moved ? SentJson(m.command, m.nResult, m.client, m.at) : json()}});
    }
    return list;
}

json BusActivity::Clients(int nBus, const std::vector<std::string>& connected) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    json list = json::array();
    // Static, so that seen can refer to an empty map when the bus has no clients yet, without
    // copying either map.
    static const std::map<std::string, ClientSeen> none;
    auto bus = m_clients.find(nBus);
    const auto& seen = bus == m_clients.end() ? none : bus->second;
    auto entry = [&](const std::string& name, bool isConnected) {
        auto [kind, address] = KindAndAddress(name);
        json client = {{"name", name},   {"kind", kind},  {"address", address}, {"connected", isConnected},
                       {"exchanges", 0}, {"last", json()}};
        auto it = seen.find(name);
        if (it != seen.end()) {
            const Sent& s = it->second.last;
            client["exchanges"] = it->second.exchanges;
            client["last"] = SentJson(s.command, s.nResult, s.client, s.at);
        }
        list.push_back(client);
    };
    for (const std::string& name : connected) entry(name, true);
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> gone;
    for (const auto& [name, client] : seen) {
        if (std::find(connected.begin(), connected.end(), name) == connected.end())
            gone.push_back({name, client.last.at});
    }
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, at] : gone) entry(name, false);
    return list;
}

}  // namespace orvod
