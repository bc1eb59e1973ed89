// The daemon's buses on an MQTT broker: each module's status, retained, at a rate and on change;
// parameters read on request; commands with replies. Everything here runs on the network thread,
// and every exchange goes through the API's turns on the bus, as every other client's does.
#pragma once

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Api.h"
#include "MqttClient.h"

namespace orvod {

struct MqttOptions {
    std::string machine;
    double rate = 1.0;                // status samples of each module per second
    double heartbeatS = 30.0;         // an unchanged status is published again this often
    std::set<std::string> accepted;   // command groups taken from the broker: stop, motion, parameters
    int nScanMax = 16;                // module ids probed at start
    bool bPlant = false;              // also follow every machine's status on the broker
    std::string clientId;             // this daemon's client id on the broker, in the audit lines
    size_t nBacklog = 1000;           // status changes kept while the broker is away, oldest dropped
    size_t nPlantMax = 256;           // machines the plant view follows; more are ignored
    double plantExpireS = 300;        // a machine or module not heard from this long leaves the plant view
    std::string sparkplugGroup;       // not empty: also a Sparkplug B edge node in this group
    std::string sparkplugNode;        // the edge node's id
    std::string homeAssistantPrefix;  // not empty: Home Assistant discovery configs under it
};

// "read-only" (nothing), or a comma list of stop, motion (with stop), parameters, all.
bool ParseAccepted(const std::string& text, std::set<std::string>& groups, std::string& error);
// A machine name is one topic level: no '/', '+' or '#'.
bool MachineNameOk(const std::string& name);

// What else speaks for the bridge's modules on the broker (Sparkplug B, Home Assistant's
// discovery): told of the JSON connection, of modules found and gone, of every status sampled and
// of the buses' states. On the network thread.
class MqttBridgeListener {
  public:
    virtual ~MqttBridgeListener() = default;
    virtual void BridgeConnected() {}
    // At every scan that finds it.
    virtual void ModuleFound(int /*nBus*/, int /*nModule*/, const std::string& /*version*/) {}
    virtual void ModuleGone(int /*nBus*/, int /*nModule*/) {}
    // Every sample, changed or not; fields as in the status topic (null when not known).
    virtual void ModuleStatus(int /*nBus*/, int /*nModule*/, int /*nResult*/,
                              const nlohmann::json& /*fields*/) {}
    virtual void BusStateChanged(int /*nBus*/, const std::string& /*state*/) {}
    // After a reload that added or removed buses: the buses now.
    virtual void BusesChanged(const std::vector<int>& /*buses*/) {}
};

// A command's answer, the reply's JSON.
using MqttAnswer = std::function<void(nlohmann::json reply)>;

class MqttBridge {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    MqttBridge(boost::asio::io_context& io, Api& api, std::vector<int> buses, MqttClient& client,
               MqttOptions options);

    // Hooks the client's callbacks and scans the buses; publishing starts once both are there.
    void Start();
    // Stops sampling and taking commands; at once, without waiting for the broker.
    void Stop();
    // Then leaves the broker with the machine marked offline (waits a few seconds at most).
    void Leave();

    // A bus's state ("up", "down", "reopening"), retained on its busState topic; again after each
    // reconnection. On the network thread.
    void BusState(int nBus, const std::string& state);
    // With bPlant: the last availability, info and module statuses of every machine on the broker.
    nlohmann::json Plant() const;
    // One message from the broker, on this thread.
    void OnMessage(const MqttMessage& message);
    void OnMessage(const std::string& topic, const std::string& payload) {
        MqttMessage message;
        message.topic = topic;
        message.payload = payload;
        OnMessage(message);
    }
    // The buses after a reload: a bus added is scanned, the modules of one removed are cleared
    // from the broker.
    void SetBuses(std::vector<int> buses);
    // Told of what happens from now on; not owned.
    void AddListener(MqttBridgeListener* listener) { m_listeners.push_back(listener); }
    // A module's command in the cmd topic's JSON, with the same checks and rules whoever sends it.
    void Command(int nBus, int nModule, const std::string& payload, MqttAnswer answer,
                 const std::string& who);
    const MqttOptions& Options() const { return m_options; }

  private:
    // Who asked, and where the answer goes: the reply topic, or the asker's own response topic
    // with its correlation data (MQTT 5). A command not carried out by its deadline never is.
    struct Asker {
        std::string topic;
        std::string correlation;
        int64_t deadlineMs = 0;  // ms since 1970; 0: none
        std::string who;
        MqttAnswer answer;  // set: the answer goes to it instead of a topic
    };

    struct Module {
        int nBus = 0;
        int nId = 0;
        std::string version;
        nlohmann::json lastState;    // what was last published, without the sampling time
        nlohmann::json lastMessage;  // and all of it
        std::chrono::steady_clock::time_point lastPublished;
        bool bSampling = false;
        bool bForce = true;    // publish the next sample even if it is unchanged
        int nMissedScans = 0;  // scans in a row that did not find it
    };
    struct Stored {  // a status recorded while the broker was away
        std::string topic;
        nlohmann::json message;
    };

    void OnConnected();
    bool FollowPlant(const std::string& topic, const std::string& payload);
    void PrunePlant();
    void Heartbeat();
    bool FlushBacklog();
    void MarkStale(int nBus, const std::string& reason);  // nBus -1: every bus
    void Event(const Asker& asker, const std::string& what, const nlohmann::json& reply);
    void Refuse(const std::string& topic, const MqttMessage& message);
    void Scan(int nBus);
    void PublishInfo();
    void Tick();
    void Sample(Module& module);
    void Publish(Module& module, int nResult, const nlohmann::json& fields);
    void BusCommand(int nBus, const std::string& payload, const Asker& asker);
    void CommandFor(int nBus, int nModule, const std::string& payload, Asker asker);
    void ReadParameter(int nBus, int nModule, const std::string& name, const std::string& payload,
                       Asker asker);
    void Reply(const Asker& asker, const nlohmann::json& reply);
    Asker MakeAsker(const MqttMessage& message, const std::string& answerTopic) const;
    bool Queue(const std::string& method, const std::string& path, const nlohmann::json& body,
               int64_t deadlineMs, ApiDone done);
    void RunQueued();
    Module* Find(int nBus, int nModule);

    boost::asio::io_context& m_io;
    Api& m_api;
    std::vector<int> m_buses;
    MqttClient& m_client;
    MqttOptions m_options;
    boost::asio::steady_timer m_timer;
    boost::asio::steady_timer m_heartbeatTimer;
    std::map<std::pair<int, int>, Module> m_modules;
    std::set<int> m_scanned;
    std::map<int, std::string> m_busStates;
    nlohmann::json m_plant = nlohmann::json::object();  // machine: {availability, info, modules, ...}
    size_t m_nPlantModules = 0;
    uint64_t m_nPlantIgnored = 0;  // messages of machines beyond the cap, or too big
    SteadyTime m_lastAvailability{};
    std::deque<Stored> m_backlog;
    uint64_t m_nDropped = 0;  // stored statuses dropped beyond the bound
    bool m_bStopped = false;
    struct QueuedCommand {
        std::string method, path;
        nlohmann::json body;
        int64_t deadlineMs;
        ApiDone done;
    };
    static constexpr size_t kMaxQueued = 256;
    static constexpr size_t kMaxPayload = 64 * 1024;
    std::deque<QueuedCommand> m_queued;
    bool m_bCommandRunning = false;
    std::set<int> m_scanning;
    std::shared_ptr<Caller> m_caller;
    std::vector<MqttBridgeListener*> m_listeners;
};

}  // namespace orvod
