#include "MqttBridge.h"

#include "MqttTopics.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "JsonArgs.h"
#include "Log.h"
#include "OrvoMotionApi.h"
#include "StatusFields.h"

namespace orvod {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The queries of the whole-status record, each frame once: the second read of output 2 that the
// library's series ends with adds nothing here, and the moving flag comes from the speed.
struct StatusQuery {
    int32_t tagMotorStatus::*member;
    uint8_t nCmd, nType, nMotor;
};

const std::vector<StatusQuery>& StatusQueries() {
    static const std::vector<StatusQuery> queries = {
        {&tagMotorStatus::nActualPos, 6, 1, 0},  // first: a silent module is known after one time-out
        {&tagMotorStatus::nActualSpeed, 6, 3, 0},      {&tagMotorStatus::nPositionReached, 6, 8, 0},
        {&tagMotorStatus::nDigitalInput0, 15, 0, 0},   {&tagMotorStatus::nDigitalInput1, 15, 1, 0},
        {&tagMotorStatus::nDigitalInput2, 15, 2, 0},   {&tagMotorStatus::nDigitalOutput2, 15, 2, 2},
        {&tagMotorStatus::nHomeSwitchStatus, 6, 9, 0}, {&tagMotorStatus::nRightLimitStatus, 6, 10, 0},
        {&tagMotorStatus::nLeftLimitStatus, 6, 11, 0}, {&tagMotorStatus::nServoStatus, 65, 1, 0},
        {&tagMotorStatus::nActualCurrent, 6, 180, 0},  {&tagMotorStatus::nActualLoad, 6, 206, 0},
    };
    return queries;
}

// What a command needs from the machine's settings before it may run.
enum class Need { read, stop, motion, parameters };

struct Operation {
    const char* name;
    Need need;
};

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"status", Need::read},    {"get", Need::read},         {"stop", Need::stop},
        {"move", Need::motion},    {"rotate", Need::motion},    {"home", Need::motion},
        {"set", Need::parameters}, {"store", Need::parameters}, {"restore", Need::parameters},
    };
    return operations;
}

const char* GroupName(Need need) {
    switch (need) {
        case Need::stop:
            return "stop";
        case Need::motion:
            return "motion";
        case Need::parameters:
            return "parameters";
        default:
            return "read";
    }
}

std::string OperationList() {
    std::string list;
    for (const Operation& op : Operations()) list += (list.empty() ? "" : ", ") + std::string(op.name);
    return list;
}

// An asker's id comes back with the answer: a string or a number, of bounded size.
constexpr size_t kMaxId = 64;

bool IdOk(const json& id) {
    return id.is_null() || id.is_number() ||
           (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxId);
}

// What the plant view keeps of each machine, whoever publishes under orvo/.
constexpr size_t kPlantStatusMax = 4096;  // bytes of one status or heartbeat
constexpr size_t kPlantInfoMax = 16384;
constexpr size_t kPlantModulesMax = 4096;  // of all machines together
constexpr size_t kPlantEventsKept = 20;    // of each machine

// A retained message that says the machine is there expires unless said again.
uint32_t LivenessExpiryS(double heartbeatS) {
    return static_cast<uint32_t>(3 * heartbeatS + 5);
}

constexpr double kHeartbeatS = 1.0;  // the heartbeat topic's period

std::string ClientTopics() {
    std::string list;
    for (MqttTopic row : {MqttTopic::busCommand, MqttTopic::command, MqttTopic::paramGet})
        list += (list.empty() ? "" : ", ") + std::string(MqttTopicPattern(row));
    return list;
}

std::string Meaning(int nResult) {
    const char* meaning = OrvoResultMeaning(nResult);
    return meaning ? meaning : "module status " + std::to_string(nResult);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool ParseAccepted(const std::string& text, std::set<std::string>& groups, std::string& error) {
    groups.clear();
    if (text == "read-only" || text.empty()) return true;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (item == "all") {
            groups.insert({"stop", "motion", "parameters"});
        } else if (item == "motion") {
            groups.insert({"stop", "motion"});  // what may start a motor may stop it
        } else if (item == "stop" || item == "parameters") {
            groups.insert(item);
        } else {
            error = "--mqtt-accept " + text + ": " + item +
                    " is not one of read-only, stop, motion, parameters, all";
            return false;
        }
    }
    return true;
}

bool MachineNameOk(const std::string& name) {
    // The topics' own rule, so that what the bridge publishes it can also parse.
    return !name.empty() && name.size() <= 64 && name.find_first_of("/+#") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

MqttBridge::MqttBridge(boost::asio::io_context& io, Api& api, std::vector<int> buses, MqttClient& client,
                       MqttOptions options)
    : m_io(io),
      m_api(api),
      m_buses(std::move(buses)),
      m_client(client),
      m_options(std::move(options)),
      m_timer(io),
      m_heartbeatTimer(io),
      // The broker's commands and the samples take their turns as one client, whoever publishes.
      // read-only (taking no commands) when it accepts none from the broker.
      m_caller(
          std::make_shared<Caller>(api.Worker(), "mqtt:" + m_options.clientId, m_options.accepted.empty())) {}

void MqttBridge::Start() {
    // The client calls from its own thread; everything it reports is handled on this one.
    m_client.onConnected = [this] { boost::asio::post(m_io, [this] { OnConnected(); }); };
    m_client.onMessage = [this](const MqttMessage& message) {
        boost::asio::post(m_io, [this, message] { OnMessage(message); });
    };
    for (int bus : m_buses) Scan(bus);
    Tick();
    Heartbeat();
}

void MqttBridge::Stop() {
    m_bStopped = true;
    m_timer.cancel();
    m_heartbeatTimer.cancel();
}

void MqttBridge::Leave() {
    // The retained statuses stay on the broker: they say that nobody keeps them up to date now.
    MarkStale(-1, "machine offline");
    m_client.Publish(Topic(MqttTopic::heartbeat, m_options.machine), "", 1, true);
    m_client.Stop(Topic(MqttTopic::availability, m_options.machine), "offline");
}

MqttBridge::Module* MqttBridge::Find(int nBus, int nModule) {
    auto it = m_modules.find({nBus, nModule});
    return it == m_modules.end() ? nullptr : &it->second;
}

void MqttBridge::OnConnected() {
    if (m_bStopped) return;
    // A clean session each time: the subscriptions are made again after every reconnection. Every
    // depth of .../cmd and .../get under this machine, so that a topic with a level too many or too
    // few, or a number that is not one, is answered too.
    std::string base = Topic(MqttTopic::info, m_options.machine);
    base = base.substr(0, base.rfind('/'));
    for (std::string levels; levels.size() <= 2 * 5; levels += "/+") {
        m_client.Subscribe(base + levels + "/cmd", 1, true);
        m_client.Subscribe(base + levels + "/get", 1, true);
    }
    if (m_options.bPlant) {
        // The availability first: a machine is followed from its own word that it is there.
        for (MqttTopic row : {MqttTopic::availability, MqttTopic::info, MqttTopic::heartbeat,
                              MqttTopic::events, MqttTopic::status})
            m_client.Subscribe(Topic(row, ""), 0);
    }
    m_lastAvailability = SteadyClock::now();
    m_client.Publish(Topic(MqttTopic::availability, m_options.machine), "online", 1, true, {},
                     LivenessExpiryS(m_options.heartbeatS));
    for (int bus : m_buses) {
        auto known = m_busStates.find(bus);
        m_client.Publish(Topic(MqttTopic::busState, m_options.machine, bus),
                         known == m_busStates.end() ? "up" : known->second, 1, true);
    }
    PublishInfo();
    // What was recorded while the broker was away, in order and marked as such; then the live
    // statuses.
    FlushBacklog();
    for (MqttBridgeListener* listener : m_listeners) listener->BridgeConnected();
    // A restarted broker may have lost the retained statuses: every module is published again.
    for (auto& [key, module] : m_modules) module.bForce = true;
    for (auto& [key, module] : m_modules) Sample(module);
    Heartbeat();
}

// True when nothing recorded is left to send.
bool MqttBridge::FlushBacklog() {
    if (m_backlog.empty()) return true;
    size_t nSent = 0;
    while (!m_backlog.empty() && m_client.Connected()) {
        Stored& stored = m_backlog.front();
        stored.message["historical"] = true;
        if (!m_client.Publish(stored.topic, SafeDump(stored.message), 1, false)) break;
        m_backlog.pop_front();
        ++nSent;
    }
    if (nSent)
        LogAt(LogLevel::info) << "MQTT: " << nSent << " status(es) recorded while the broker was away sent, "
                              << m_backlog.size() << " left, " << m_nDropped
                              << " dropped beyond --mqtt-backlog";
    return m_backlog.empty();
}

void MqttBridge::BusState(int nBus, const std::string& state) {
    m_busStates[nBus] = state;
    for (MqttBridgeListener* listener : m_listeners) listener->BusStateChanged(nBus, state);
    if (m_bStopped) return;
    if (state != "up") MarkStale(nBus, "bus " + state);
    if (!m_client.Connected()) return;
    m_client.Publish(Topic(MqttTopic::busState, m_options.machine, nBus), state, 1, true);
}

void MqttBridge::MarkStale(int nBus, const std::string& reason) {
    for (auto& [key, module] : m_modules) {
        if ((nBus >= 0 && module.nBus != nBus) || !module.lastMessage.is_object()) continue;
        json message = module.lastMessage;
        message["online"] = false;
        message["stale"] = true;
        message["reason"] = reason;
        module.lastMessage = message;
        module.bForce = true;  // the next good sample is published whatever it says
        m_client.Publish(Topic(MqttTopic::status, m_options.machine, module.nBus, module.nId), SafeDump(message),
                         1, true, {}, LivenessExpiryS(m_options.heartbeatS));
    }
}

// Every second: the machine's time, for consumers to judge by its age; at each --mqtt-heartbeat,
// the availability again, with its expiry, so that a machine that died while the broker was away
// does not stay online on a broker that kept its retained messages.
void MqttBridge::Heartbeat() {
    if (m_bStopped) return;
    if (m_client.Connected()) {
        auto now = SteadyClock::now();
        json buses = json::object();
        for (int bus : m_buses) {
            auto known = m_busStates.find(bus);
            buses[std::to_string(bus)] = known == m_busStates.end() ? "up" : known->second;
        }
        json beat = {{"ts", NowMs()}, {"interval", kHeartbeatS}, {"buses", buses}};
        m_client.Publish(Topic(MqttTopic::heartbeat, m_options.machine), SafeDump(beat), 0, true, {},
                         LivenessExpiryS(kHeartbeatS));
        if (now - m_lastAvailability >= std::chrono::duration<double>(m_options.heartbeatS)) {
            m_lastAvailability = now;
            m_client.Publish(Topic(MqttTopic::availability, m_options.machine), "online", 1, true, {},
                             LivenessExpiryS(m_options.heartbeatS));
        }
    }
    if (m_options.bPlant) PrunePlant();
    m_heartbeatTimer.expires_after(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(kHeartbeatS)));
    m_heartbeatTimer.async_wait([this](boost::system::error_code error) {
        if (!error) Heartbeat();
    });
}

void MqttBridge::PublishInfo() {
    json buses = json::array();
    for (int bus : m_buses) {
        json modules = json::array();
        for (auto& [key, module] : m_modules) {
            if (module.nBus == bus) modules.push_back({{"id", module.nId}, {"version", module.version}});
        }
        buses.push_back({{"bus", bus}, {"scanned", m_scanned.count(bus) > 0}, {"modules", modules}});
    }
    json accepts = json::array();
    for (const std::string& group : m_options.accepted) accepts.push_back(group);
    json info = {{"machine", m_options.machine}, {"daemon", ORVO_VERSION_STRING},
                 {"rate", m_options.rate},       {"heartbeat", m_options.heartbeatS},
                 {"accepts", accepts},           {"buses", buses}};
    m_client.Publish(Topic(MqttTopic::info, m_options.machine), SafeDump(info), 1, true);
}

void MqttBridge::Scan(int nBus) {
    // One scan of a bus at a time: a publisher that asks for a thousand gets one.
    if (!m_scanning.insert(nBus).second) return;
    ApiRequest request{"POST",
                       "/api/buses/" + std::to_string(nBus) + "/scan",
                       {{"max", m_options.nScanMax}},
                       true,
                       m_caller};
    m_api.Dispatch(request, [this, nBus](ApiReply reply) {
        m_scanning.erase(nBus);
        if (m_bStopped) return;
        std::set<int> found;
        for (const json& entry : reply.body.value("modules", json::array())) {
            int id = entry.value("id", 0);
            found.insert(id);
            Module& module = m_modules[{nBus, id}];
            module.nBus = nBus;
            module.nId = id;
            module.version = entry.value("version", "");
            module.bForce = true;
            for (MqttBridgeListener* listener : m_listeners) listener->ModuleFound(nBus, id, module.version);
        }
        // A module that misses one scan is not forgotten: it goes on being sampled, and is
        // published as silent (result -3, "status": null) until it answers again. One that misses
        // two in a row is not sampled any more, and its retained status is cleared (an empty
        // retained message) so that nobody takes it for live.
        for (auto it = m_modules.begin(); it != m_modules.end();) {
            Module& module = it->second;
            if (module.nBus != nBus) {
                ++it;
            } else if (found.count(module.nId)) {
                module.nMissedScans = 0;
                ++it;
            } else if (++module.nMissedScans < 2) {
                ++it;
            } else {
                m_client.Publish(Topic(MqttTopic::status, m_options.machine, nBus, module.nId), "", 1, true);
                for (MqttBridgeListener* listener : m_listeners) listener->ModuleGone(nBus, module.nId);
                it = m_modules.erase(it);
            }
        }
        m_scanned.insert(nBus);
        LogAt(LogLevel::info) << "MQTT: bus " << nBus << ": " << found.size() << " module(s)";
        PublishInfo();
        for (auto& [key, module] : m_modules) {
            if (module.nBus == nBus) Sample(module);
        }
    });
}

// A round that is still running when the next is due is not doubled up: a slow bus lowers the
// rate instead of queueing without end.
void MqttBridge::Tick() {
    if (m_bStopped) return;
    // While the broker is away the modules are still sampled, for the statuses kept meanwhile.
    if (m_client.Connected() || m_options.nBacklog > 0) {
        for (auto& [key, module] : m_modules) Sample(module);
    }
    m_timer.expires_after(std::chrono::microseconds(static_cast<long>(1e6 / m_options.rate)));
    m_timer.async_wait([this](boost::system::error_code error) {
        if (!error) Tick();
    });
}

void MqttBridge::Sample(Module& module) {
    if (module.bSampling || m_bStopped) return;
    module.bSampling = true;
    const auto& queries = StatusQueries();
    std::vector<Frame> first = {
        MakeFrame(static_cast<uint8_t>(module.nId), queries[0].nCmd, queries[0].nType, queries[0].nMotor, 0)};
    std::pair<int, int> key{module.nBus, module.nId};
    m_api.RunFrames(module.nBus, m_caller, first, [this, key](std::vector<ExchangeResult> results) {
        Module* module = Find(key.first, key.second);
        if (!module || m_bStopped) return;
        if (results.empty() || results[0].nResult != ORVO_SUCCESS) {
            module->bSampling = false;
            Publish(*module, results.empty() ? ORVO_NOT_OPEN : results[0].nResult, json());
            return;
        }
        ExchangeResult position = results[0];
        const auto& queries = StatusQueries();
        std::vector<Frame> rest;
        for (size_t i = 1; i < queries.size(); ++i)
            rest.push_back(MakeFrame(static_cast<uint8_t>(key.second), queries[i].nCmd, queries[i].nType,
                                     queries[i].nMotor, 0));
        m_api.RunFrames(key.first, m_caller, rest, [this, key, position](std::vector<ExchangeResult> more) {
            Module* module = Find(key.first, key.second);
            if (!module || m_bStopped) return;
            module->bSampling = false;
            more.insert(more.begin(), position);
            const auto& queries = StatusQueries();
            tagMotorStatus status{}, valid{};
            int nResult = ORVO_SUCCESS;
            for (size_t i = 0; i < queries.size() && i < more.size(); ++i) {
                const ExchangeResult& result = more[i];
                if (result.reply && ChecksumOk(*result.reply)) {
                    status.*(queries[i].member) = FrameValue(*result.reply);
                    valid.*(queries[i].member) = 1;
                }
                if (result.nResult != ORVO_SUCCESS && nResult == ORVO_SUCCESS) nResult = result.nResult;
            }
            status.nMoving = status.nActualSpeed != 0;
            valid.nMoving = valid.nActualSpeed;
            // A field without a usable reply is null, not the 0 that the library's record holds.
            json fields = json::object();
            for (const StatusField& field : StatusFields())
                fields[field.name] = valid.*(field.member) ? json(status.*(field.member)) : json();
            Publish(*module, nResult, fields);
        });
    });
}

void MqttBridge::Publish(Module& module, int nResult, const json& fields) {
    for (MqttBridgeListener* listener : m_listeners)
        listener->ModuleStatus(module.nBus, module.nId, nResult, fields);
    auto bus = m_busStates.find(module.nBus);
    std::string busState = bus == m_busStates.end() ? "up" : bus->second;
    bool online = busState == "up";
    json state = {{"result", nResult},         {"meaning", Meaning(nResult)},
                  {"version", module.version}, {"status", fields},
                  {"online", online},          {"stale", !online}};
    if (!online) state["reason"] = "bus " + busState;
    auto now = SteadyClock::now();
    bool due = now - module.lastPublished >= std::chrono::duration<double>(m_options.heartbeatS);
    bool changed = module.bForce || state != module.lastState;
    if (!changed && !due) return;
    json message = state;
    message["machine"] = m_options.machine;
    message["bus"] = module.nBus;
    message["module"] = module.nId;
    message["sampled"] = NowMs();
    std::string topic = Topic(MqttTopic::status, m_options.machine, module.nBus, module.nId);
    // While the broker is away, and until what was kept meanwhile has gone out, a change is kept
    // (an unchanged status at the heartbeat is not: it says nothing new).
    if (!m_client.Connected() || !FlushBacklog()) {
        if (!changed || m_options.nBacklog == 0) return;
        if (m_backlog.size() >= m_options.nBacklog) {
            m_backlog.pop_front();  // the oldest goes: the latest say most about the present
            if (m_nDropped++ == 0)
                LogAt(LogLevel::warning)
                    << "MQTT: more than " << m_options.nBacklog
                    << " status changes while the broker is away; the oldest are dropped";
        }
        m_backlog.push_back({topic, message});
    } else if (!m_client.Publish(topic, SafeDump(message), 0, true, {}, LivenessExpiryS(m_options.heartbeatS))) {
        return;
    }
    module.lastState = state;
    module.lastMessage = message;
    module.lastPublished = now;
    module.bForce = false;
}

void MqttBridge::OnMessage(const MqttMessage& message) {
    if (m_bStopped) return;
    const std::string& topic = message.topic;
    const std::string& payload = message.payload;
    // A command or status is a few hundred bytes; a bigger payload is not parsed.
    if (m_options.bPlant && FollowPlant(topic, payload)) return;
    TopicMatch match;
    if (!MatchClientTopic(topic, match) || match.machine != m_options.machine) return Refuse(topic, message);
    std::string answer =
        match.topic == MqttTopic::paramGet
            ? Topic(MqttTopic::param, m_options.machine, match.nBus, match.nModule, match.param)
            : Topic(match.topic == MqttTopic::busCommand ? MqttTopic::busReply : MqttTopic::reply,
                    m_options.machine, match.nBus, match.nModule);
    Asker asker = MakeAsker(message, answer);
    bool known = std::find(m_buses.begin(), m_buses.end(), match.nBus) != m_buses.end();
    if (match.topic == MqttTopic::busCommand) return BusCommand(match.nBus, payload, asker);
    if (!known) {
        json request = payload.size() <= kMaxPayload ? json::parse(payload, nullptr, false) : json();
        json id = request.is_object() ? request.value("id", json()) : json();
        Reply(asker, {{"id", IdOk(id) ? id : json()},
                      {"ok", false},
                      {"error", "no bus " + std::to_string(match.nBus) + " on this machine"}});
        return;
    }
    if (match.topic == MqttTopic::command) return CommandFor(match.nBus, match.nModule, payload, asker);
    if (match.topic == MqttTopic::paramGet)
        return ReadParameter(match.nBus, match.nModule, match.param, payload, asker);
}

MqttBridge::Asker MqttBridge::MakeAsker(const MqttMessage& message, const std::string& answerTopic) const {
    Asker asker;
    asker.topic = answerTopic;
    // Its own topic, unless it is one this bridge takes commands on or cannot be published to.
    const std::string& response = message.responseTopic;
    if (!response.empty() && response.size() <= 1024 && response.find_first_of("+#") == std::string::npos &&
        AnswerTopic(response).empty()) {
        asker.topic = response;
        asker.correlation = message.correlation;
    }
    if (message.bExpiry) asker.deadlineMs = NowMs() + 1000 * static_cast<int64_t>(message.nExpiryS);
    asker.who = "mqtt:" + m_options.clientId + (response.empty() ? "" : " for " + response.substr(0, 200));
    return asker;
}

// A topic under this machine that ends in cmd or get but is none of the command topics: answered on
// its own reply topic, so that the asker learns why nothing happened.
void MqttBridge::Refuse(const std::string& topic, const MqttMessage& message) {
    std::string answer = AnswerTopic(topic);
    if (answer.empty() || TopicLevels(topic).size() < 2 || TopicLevels(topic)[1] != m_options.machine) return;
    Asker asker = MakeAsker(message, answer);
    json request =
        message.payload.size() <= kMaxPayload ? json::parse(message.payload, nullptr, false) : json();
    json id = request.is_object() ? request.value("id", json()) : json();
    Reply(asker, {{"id", IdOk(id) ? id : json()},
                  {"ok", false},
                  {"error", "malformed: topic " + topic.substr(0, 200) + " is none of " + ClientTopics() +
                                " (B and N from 0 to 255, without leading zeros)"}});
}

void MqttBridge::BusCommand(int nBus, const std::string& payload, const Asker& asker) {
    bool known = std::find(m_buses.begin(), m_buses.end(), nBus) != m_buses.end();
    json request = payload.size() <= kMaxPayload ? json::parse(payload, nullptr, false) : json();
    bool object = request.is_object();
    json id = object ? request.value("id", json()) : json();
    json reply = {{"id", IdOk(id) ? id : json()}};
    std::string op =
        object && request.contains("op") && request["op"].is_string() ? request["op"].get<std::string>() : "";
    if (!IdOk(id)) {
        reply["error"] =
            "malformed: id: a number, or a string of at most " + std::to_string(kMaxId) + " bytes";
    } else if (!known) {
        reply["error"] = "no bus " + std::to_string(nBus) + " on this machine";
    } else if (op != "scan") {
        reply["error"] = "malformed: a bus takes {\"op\": \"scan\"}";
    } else {
        reply["op"] = "scan";
        reply["ok"] = true;
        Scan(nBus);
    }
    if (!reply.contains("ok")) reply["ok"] = false;
    Reply(asker, reply);
}

// The plant view: what machines say of themselves under orvo/. A machine is taken in from its own
// availability or heartbeat, up to --mqtt-plant-max of them; its online state is its own
// availability, nothing else; what is not heard from again for --mqtt-plant-expire leaves.
bool MqttBridge::FollowPlant(const std::string& topic, const std::string& payload) {
    TopicMatch match;
    bool found = false;
    for (MqttTopic row : {MqttTopic::availability, MqttTopic::info, MqttTopic::heartbeat, MqttTopic::events,
                          MqttTopic::status}) {
        if (MatchTopic(row, topic, match)) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    if (!MachineNameOk(match.machine)) return true;
    size_t limit = match.topic == MqttTopic::info ? kPlantInfoMax : kPlantStatusMax;
    if (payload.size() > limit) {
        ++m_nPlantIgnored;
        return true;
    }
    bool introduces = match.topic == MqttTopic::availability || match.topic == MqttTopic::heartbeat;
    if (!m_plant.contains(match.machine)) {
        if (!introduces || payload.empty()) return true;
        if (m_plant.size() >= m_options.nPlantMax) {
            ++m_nPlantIgnored;
            return true;
        }
    }
    json& machine = m_plant[match.machine];
    int64_t now = NowMs();
    machine["heard"] = now;
    switch (match.topic) {
        case MqttTopic::availability:
            // Only its two words; an empty retained message (expired, or cleared) leaves it unknown.
            machine["availability"] = payload == "online" || payload == "offline" ? payload : "unknown";
            break;
        case MqttTopic::info:
        case MqttTopic::heartbeat: {
            json value = json::parse(payload, nullptr, false);
            if (value.is_object()) {
                value["received"] = now;
                machine[match.topic == MqttTopic::info ? "info" : "heartbeat"] = value;
            }
            break;
        }
        case MqttTopic::events: {
            json value = json::parse(payload, nullptr, false);
            if (value.is_object()) {
                json& events = machine["events"];
                if (!events.is_array()) events = json::array();
                events.push_back(value);
                if (events.size() > kPlantEventsKept) events.erase(events.begin());
            }
            break;
        }
        default: {
            std::string key = std::to_string(match.nBus) + "/" + std::to_string(match.nModule);
            json& modules = machine["modules"];
            if (!modules.is_object()) modules = json::object();
            bool had = modules.contains(key);
            json status = json::parse(payload, nullptr, false);
            // An empty retained message clears the topic; so does it here.
            if (payload.empty() || !status.is_object()) {
                if (had) {
                    modules.erase(key);
                    --m_nPlantModules;
                }
            } else if (had || m_nPlantModules < kPlantModulesMax) {
                status["received"] = now;
                if (!had) ++m_nPlantModules;
                modules[key] = status;
            } else {
                ++m_nPlantIgnored;
            }
        }
    }
    return true;
}

void MqttBridge::PrunePlant() {
    int64_t cutoff = NowMs() - static_cast<int64_t>(m_options.plantExpireS * 1000);
    for (auto machine = m_plant.begin(); machine != m_plant.end();) {
        json& modules = (*machine)["modules"];
        if (modules.is_object()) {
            for (auto module = modules.begin(); module != modules.end();) {
                if (module->value("received", int64_t(0)) < cutoff) {
                    module = modules.erase(module);
                    --m_nPlantModules;
                } else {
                    ++module;
                }
            }
        }
        if (machine->value("heard", int64_t(0)) < cutoff) {
            m_nPlantModules -= modules.is_object() ? modules.size() : 0;
            machine = m_plant.erase(machine);
        } else {
            ++machine;
        }
    }
}

json MqttBridge::Plant() const {
    return {{"machine", m_options.machine},
            {"connected", m_client.Connected()},
            {"now", NowMs()},
            {"limits", {{"machines", m_options.nPlantMax}, {"modules", kPlantModulesMax}}},
            {"ignored", m_nPlantIgnored},
            {"machines", m_plant}};
}

void MqttBridge::Reply(const Asker& asker, const json& reply) {
    if (asker.answer) return asker.answer(reply);
    m_client.Publish(asker.topic, SafeDump(reply), 1, false, asker.correlation);
}

// Who asked what, and how it ended: in the log, and on the machine's events topic for the plant.
void MqttBridge::Event(const Asker& asker, const std::string& what, const json& reply) {
    std::string result = reply.value("ok", false) ? "ok" : "not carried out";
    if (reply.contains("result")) result += " result " + SafeDump(reply["result"]);
    if (reply.contains("error")) result += " " + SafeDump(reply["error"]);
    Audit(asker.who, what, result);
    json event = {{"ts", NowMs()}, {"who", asker.who}, {"what", what}, {"ok", reply.value("ok", false)}};
    for (const char* key : {"result", "meaning", "error"}) {
        if (reply.contains(key)) event[key] = reply[key];
    }
    m_client.Publish(Topic(MqttTopic::events, m_options.machine), SafeDump(event), 0, false);
}

// A command from another of the daemon's MQTT conventions (Sparkplug's DCMD): the same checks and
// rules, the answer to its caller.
void MqttBridge::Command(int nBus, int nModule, const std::string& payload, MqttAnswer answer,
                         const std::string& who) {
    Asker asker;
    asker.who = who;
    asker.answer = std::move(answer);
    CommandFor(nBus, nModule, payload, std::move(asker));
}

void MqttBridge::CommandFor(int nBus, int nModule, const std::string& payload, Asker asker) {
    json reply = {{"id", json()}, {"ok", false}};
    if (payload.size() > kMaxPayload) {
        reply["error"] = "malformed: larger than " + std::to_string(kMaxPayload / 1024) + " KiB";
        return Reply(asker, reply);
    }
    json request = json::parse(payload, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        reply["error"] = "malformed: not a JSON object";
        return Reply(asker, reply);
    }
    json id = request.value("id", json());
    if (!IdOk(id)) {
        reply["error"] =
            "malformed: id: a number, or a string of at most " + std::to_string(kMaxId) + " bytes";
        return Reply(asker, reply);
    }
    reply["id"] = id;
    if (!request.contains("op") || !request["op"].is_string()) {
        reply["error"] = "malformed: op is missing (" + OperationList() + ")";
        return Reply(asker, reply);
    }
    // A deadline of its own, for clients without MQTT 5's message expiry: ms since 1970.
    if (request.contains("deadline")) {
        const json& deadline = request["deadline"];
        if (!deadline.is_number_integer() || deadline.get<int64_t>() <= 0) {
            reply["error"] = "malformed: deadline: milliseconds since 1970, an integer";
            return Reply(asker, reply);
        }
        int64_t ms = deadline.get<int64_t>();
        if (!asker.deadlineMs || ms < asker.deadlineMs) asker.deadlineMs = ms;
    }
    std::string op = request["op"].get<std::string>();
    reply["op"] = op;
    const Operation* operation = nullptr;
    for (const Operation& candidate : Operations()) {
        if (op == candidate.name) operation = &candidate;
    }
    if (!operation) {
        reply["error"] = "malformed: unknown op " + op.substr(0, 40) + " (" + OperationList() + ")";
        return Reply(asker, reply);
    }
    std::string what = op + " bus " + std::to_string(nBus) + " module " + std::to_string(nModule);
    for (const char* key : {"position", "relative", "velocity", "param", "value", "kind"}) {
        if (request.contains(key))
            what += std::string(" ") + key + "=" + SafeDump(request[key]).substr(0, 64);
    }
    if (operation->need != Need::read && !m_options.accepted.count(GroupName(operation->need))) {
        reply["error"] = std::string("refused: this machine accepts no ") + GroupName(operation->need) +
                         " commands from the broker";
        Event(asker, what, reply);
        return Reply(asker, reply);
    }
    if (asker.deadlineMs && NowMs() > asker.deadlineMs) {
        reply["error"] = "refused: the deadline passed " + std::to_string(NowMs() - asker.deadlineMs) +
                         " ms before the command came";
        if (operation->need != Need::read) Event(asker, what, reply);
        return Reply(asker, reply);
    }

    if (op == "status") {
        Module* module = Find(nBus, nModule);
        if (!module) {
            reply["error"] = "no module " + std::to_string(nModule) + " found on bus " + std::to_string(nBus);
            return Reply(asker, reply);
        }
        module->bForce = true;
        Sample(*module);
        reply["ok"] = true;
        reply["topic"] = Topic(MqttTopic::status, m_options.machine, nBus, nModule);
        return Reply(asker, reply);
    }

    // The API's own routes check the arguments and build the frames, so a command reads the same
    // whichever way it comes.
    std::string base = "/api/buses/" + std::to_string(nBus) + "/modules/" + std::to_string(nModule);
    std::string method = "POST", path = base + "/" + op;
    json body = json::object();
    auto copy = [&](const char* key) {
        if (request.contains(key)) body[key] = request[key];
    };
    if (op == "move") {
        copy("position");
        copy("relative");
        if (body.contains("relative") && !body["relative"].is_boolean()) {
            reply["error"] = "malformed: relative: true or false";
            return Reply(asker, reply);
        }
    } else if (op == "rotate") {
        copy("velocity");
    } else if (op == "get" || op == "set" || op == "store" || op == "restore") {
        json param = request.value("param", json());
        std::string key = param.is_number_integer() ? std::to_string(param.get<long long>())
                                                    : (param.is_string() ? param.get<std::string>() : "");
        if (!TopicParameter(key)) {
            reply["error"] = "malformed: param: a parameter's name or number";
            return Reply(asker, reply);
        }
        if (request.contains("kind")) {
            if (!request["kind"].is_string()) {
                reply["error"] = "malformed: kind: axis or global";
                return Reply(asker, reply);
            }
            copy("kind");
        }
        path = base + "/parameters/" + key;
        if (op == "get") method = "GET";
        if (op == "set") {
            method = "PUT";
            copy("value");
        }
        if (op == "store" || op == "restore") path += "/" + op;
    }
    bool changes = operation->need != Need::read;
    bool queued = Queue(method, path, body, asker.deadlineMs,
                        [this, nBus, nModule, reply, changes, asker, what](ApiReply answer) mutable {
                            if (answer.body.contains("refused")) {
                                reply["error"] = "refused: " + answer.body["refused"].get<std::string>();
                                if (changes) Event(asker, what, reply);
                                return Reply(asker, reply);
                            }
                            if (answer.body.contains("error")) {
                                // The API names the argument; 404 is a parameter name it does not know.
                                reply["error"] = "malformed: " + answer.body["error"].get<std::string>();
                                if (changes) Event(asker, what, reply);
                                return Reply(asker, reply);
                            }
                            int nResult = answer.body.value("result", static_cast<int>(ORVO_TIMEOUT));
                            reply["ok"] = nResult == ORVO_SUCCESS;
                            reply["result"] = nResult;
                            reply["meaning"] = Meaning(nResult);
                            for (const char* key : {"value", "number", "kind", "name"}) {
                                if (answer.body.contains(key)) reply[key] = answer.body[key];
                            }
                            if (changes) Event(asker, what, reply);
                            Reply(asker, reply);
                            // Its effect shows in the status at once rather than at the next round.
                            if (changes) {
                                if (Module* module = Find(nBus, nModule)) {
                                    module->bForce = true;
                                    Sample(*module);
                                }
                            }
                        });
    if (!queued) {
        reply["error"] =
            "refused: busy, " + std::to_string(kMaxQueued) + " commands from the broker are waiting";
        if (changes) Event(asker, what, reply);
        Reply(asker, reply);
    }
}

// The broker's commands take the bus one at a time, as a single client would: a publisher that
// sends a thousand at once must not put a thousand turns ahead of the other clients' next frame.
bool MqttBridge::Queue(const std::string& method, const std::string& path, const json& body,
                       int64_t deadlineMs, ApiDone done) {
    if (m_queued.size() >= kMaxQueued) return false;
    m_queued.push_back({method, path, body, deadlineMs, std::move(done)});
    if (!m_bCommandRunning) RunQueued();
    return true;
}

void MqttBridge::RunQueued() {
    if (m_queued.empty()) {
        m_bCommandRunning = false;
        return;
    }
    m_bCommandRunning = true;
    QueuedCommand command = std::move(m_queued.front());
    m_queued.pop_front();
    // One that waited past its deadline behind the others is not carried out late.
    if (command.deadlineMs && NowMs() > command.deadlineMs) {
        command.done({0,
                      {{"refused", "the deadline passed " + std::to_string(NowMs() - command.deadlineMs) +
                                       " ms ago, while the command waited for the bus"}}});
        boost::asio::post(m_io, [this] { RunQueued(); });
        return;
    }
    ApiRequest request{command.method, command.path, command.body, true, m_caller};
    m_api.Dispatch(request, [this, done = std::move(command.done)](ApiReply answer) {
        done(std::move(answer));
        // Posted: an answer that comes at once (a refused argument) must not
        // recurse through the whole queue.
        boost::asio::post(m_io, [this] { RunQueued(); });
    });
}

void MqttBridge::ReadParameter(int nBus, int nModule, const std::string& name, const std::string& payload,
                               Asker asker) {
    json body = json::object();
    json request = payload.size() <= kMaxPayload ? json::parse(payload, nullptr, false) : json();
    json id = request.is_object() ? request.value("id", json()) : json();
    if (!IdOk(id)) {
        Reply(asker, {{"error", "malformed: id: a number, or a string of at most " + std::to_string(kMaxId) +
                                    " bytes"},
                      {"sampled", NowMs()}});
        return;
    }
    if (request.is_object() && request.contains("kind") && request["kind"].is_string())
        body["kind"] = request["kind"];
    bool queued = Queue(
        "GET",
        "/api/buses/" + std::to_string(nBus) + "/modules/" + std::to_string(nModule) + "/parameters/" + name,
        body, asker.deadlineMs, [this, asker, id](ApiReply answer) {
            json message = {{"sampled", NowMs()}};
            if (!id.is_null()) message["id"] = id;
            if (answer.body.contains("refused")) {
                message["error"] = "refused: " + answer.body["refused"].get<std::string>();
            } else if (answer.body.contains("error")) {
                message["error"] = answer.body["error"];
            } else {
                int nResult = answer.body.value("result", static_cast<int>(ORVO_TIMEOUT));
                message["result"] = nResult;
                message["meaning"] = Meaning(nResult);
                message["value"] = answer.body.value("value", json());
            }
            for (const char* key : {"number", "kind", "name"}) {
                if (answer.body.contains(key)) message[key] = answer.body[key];
            }
            Reply(asker, message);
        });
    if (!queued) Reply(asker, {{"error", "busy"}, {"sampled", NowMs()}});
}

void MqttBridge::SetBuses(std::vector<int> buses) {
    std::set<int> now(buses.begin(), buses.end());
    for (auto it = m_modules.begin(); it != m_modules.end();) {
        if (now.count(it->second.nBus)) {
            ++it;
            continue;
        }
        m_client.Publish(Topic(MqttTopic::status, m_options.machine, it->second.nBus, it->second.nId), "", 1,
                         true);
        for (MqttBridgeListener* listener : m_listeners)
            listener->ModuleGone(it->second.nBus, it->second.nId);
        it = m_modules.erase(it);
    }
    std::vector<int> added;
    for (int bus : buses) {
        if (std::find(m_buses.begin(), m_buses.end(), bus) == m_buses.end()) added.push_back(bus);
    }
    for (int bus : m_buses) {
        if (!now.count(bus)) m_scanned.erase(bus);
    }
    m_buses = std::move(buses);
    for (MqttBridgeListener* listener : m_listeners) listener->BusesChanged(m_buses);
    PublishInfo();
    for (int bus : added) Scan(bus);
}

}  // namespace orvod
