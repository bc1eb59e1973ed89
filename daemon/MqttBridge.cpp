#include "MqttBridge.h"

#include "MqttTopics.h"

#include <algorithm>
#include <iostream>
#include <sstream>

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

bool ToInt(const std::string& text, int& value) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return true;
}

std::vector<std::string> Levels(const std::string& topic) {
    std::vector<std::string> levels;
    std::stringstream stream(topic);
    std::string level;
    while (std::getline(stream, level, '/')) levels.push_back(level);
    return levels;
}

// A parameter travels in an API path: a name of the shared table or a number, nothing else.
bool ParameterKeyOk(const std::string& key) {
    return !key.empty() && key.size() <= 40 &&
           key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos;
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
      // The broker's commands and the samples take their turns as one client, whoever publishes.
      // read-only (taking no commands) when it accepts none from the broker.
      m_caller(
          std::make_shared<Caller>(api.Worker(), "mqtt:" + m_options.clientId, m_options.accepted.empty())) {}

void MqttBridge::Start() {
    // The client calls from its own thread; everything it reports is handled on this one.
    m_client.onConnected = [this] { boost::asio::post(m_io, [this] { OnConnected(); }); };
    m_client.onMessage = [this](const std::string& topic, const std::string& payload) {
        boost::asio::post(m_io, [this, topic, payload] { OnMessage(topic, payload); });
    };
    for (int bus : m_buses) Scan(bus);
    Tick();
}

void MqttBridge::Stop() {
    m_bStopped = true;
    m_timer.cancel();
}

void MqttBridge::Leave() {
    m_client.Stop(Topic(MqttTopic::availability, m_options.machine), "offline");
}

MqttBridge::Module* MqttBridge::Find(int nBus, int nModule) {
    auto it = m_modules.find({nBus, nModule});
    return it == m_modules.end() ? nullptr : &it->second;
}

void MqttBridge::OnConnected() {
    if (m_bStopped) return;
    // A clean session each time: the subscriptions are made again after every reconnection.
    m_client.Subscribe(Topic(MqttTopic::command, m_options.machine), 1);
    m_client.Subscribe(Topic(MqttTopic::paramGet, m_options.machine), 1);
    m_client.Subscribe(Topic(MqttTopic::busCommand, m_options.machine), 1);
    if (m_options.bPlant) {
        m_client.Subscribe(Topic(MqttTopic::availability, ""), 0);
        m_client.Subscribe(Topic(MqttTopic::info, ""), 0);
        m_client.Subscribe(Topic(MqttTopic::status, ""), 0);
    }
    m_client.Publish(Topic(MqttTopic::availability, m_options.machine), "online", 1, true);
    for (int bus : m_buses) {
        auto known = m_busStates.find(bus);
        m_client.Publish(Topic(MqttTopic::busState, m_options.machine, bus),
                         known == m_busStates.end() ? "up" : known->second, 1, true);
    }
    PublishInfo();
    for (MqttBridgeListener* listener : m_listeners) listener->BridgeConnected();
    // A restarted broker may have lost the retained statuses: every module is published again.
    for (auto& [key, module] : m_modules) module.bForce = true;
    for (auto& [key, module] : m_modules) Sample(module);
}

void MqttBridge::BusState(int nBus, const std::string& state) {
    m_busStates[nBus] = state;
    for (MqttBridgeListener* listener : m_listeners) listener->BusStateChanged(nBus, state);
    if (m_bStopped || !m_client.Connected()) return;
    m_client.Publish(Topic(MqttTopic::busState, m_options.machine, nBus), state, 1, true);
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
    m_client.Publish(Topic(MqttTopic::info, m_options.machine), info.dump(), 1, true);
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
    if (m_client.Connected()) {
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
    json state = {
        {"result", nResult}, {"meaning", Meaning(nResult)}, {"version", module.version}, {"status", fields}};
    auto now = SteadyClock::now();
    bool due = now - module.lastPublished >= std::chrono::duration<double>(m_options.heartbeatS);
    if (!module.bForce && !due && state == module.lastState) return;
    json message = state;
    message["machine"] = m_options.machine;
    message["bus"] = module.nBus;
    message["module"] = module.nId;
    message["sampled"] = NowMs();
    if (m_client.Publish(Topic(MqttTopic::status, m_options.machine, module.nBus, module.nId), message.dump(),
                         0, true)) {
        module.lastState = state;
        module.lastPublished = now;
        module.bForce = false;
    }
}

void MqttBridge::OnMessage(const std::string& topic, const std::string& payload) {
    if (m_bStopped) return;
    std::vector<std::string> levels = Levels(topic);
    // A command or status is a few hundred bytes; a bigger payload is not parsed.
    if (m_options.bPlant && payload.size() <= kMaxPayload && FollowPlant(levels, payload)) return;
    // orvo/<machine>/<bus>/cmd, orvo/<machine>/<bus>/<module>/cmd, .../<module>/param/<name>/get
    int nBus = -1, nModule = -1;
    if (levels.size() < 4 || levels[1] != m_options.machine || !ToInt(levels[2], nBus)) return;
    bool known = std::find(m_buses.begin(), m_buses.end(), nBus) != m_buses.end();
    if (levels.size() == 4 && levels[3] == "cmd") {
        json request = payload.size() <= kMaxPayload ? json::parse(payload, nullptr, false) : json();
        bool object = request.is_object();
        json reply = {{"id", object ? request.value("id", json()) : json()}};
        std::string op = object && request.contains("op") && request["op"].is_string()
                             ? request["op"].get<std::string>()
                             : "";
        if (!known) {
            reply["error"] = "no bus " + std::to_string(nBus) + " on this machine";
        } else if (op != "scan") {
            reply["error"] = "malformed: a bus takes {\"op\": \"scan\"}";
        } else {
            reply["op"] = "scan";
            reply["ok"] = true;
            Scan(nBus);
        }
        if (!reply.contains("ok")) reply["ok"] = false;
        m_client.Publish(Topic(MqttTopic::busReply, m_options.machine, nBus), reply.dump(), 1, false);
        return;
    }
    if (!ToInt(levels[3], nModule) || nModule > 255) return;
    if (!known) {
        Reply(nBus, nModule,
              {{"ok", false}, {"error", "no bus " + std::to_string(nBus) + " on this machine"}});
        return;
    }
    if (levels.size() == 5 && levels[4] == "cmd")
        return Command(nBus, nModule, payload,
                       [this, nBus, nModule](json reply) { Reply(nBus, nModule, reply); });
    if (levels.size() == 7 && levels[4] == "param" && levels[6] == "get")
        return ReadParameter(nBus, nModule, levels[5], payload);
}

bool MqttBridge::FollowPlant(const std::vector<std::string>& levels, const std::string& payload) {
    if (levels.size() < 3 || levels[0] != "orvo" || !MachineNameOk(levels[1])) return false;
    json& machine = m_plant[levels[1]];
    if (levels.size() == 3 && levels[2] == "availability") {
        machine["availability"] = payload;
        return true;
    }
    if (levels.size() == 3 && levels[2] == "info") {
        json info = json::parse(payload, nullptr, false);
        if (info.is_object()) machine["info"] = info;
        return true;
    }
    if (levels.size() == 5 && levels[4] == "status") {
        json status = json::parse(payload, nullptr, false);
        // An empty retained message clears the topic; so does it here.
        if (payload.empty()) {
            if (machine.contains("modules")) machine["modules"].erase(levels[2] + "/" + levels[3]);
        } else if (status.is_object()) {
            machine["modules"][levels[2] + "/" + levels[3]] = status;
        }
        return true;
    }
    return false;
}

json MqttBridge::Plant() const {
    return {{"machine", m_options.machine}, {"connected", m_client.Connected()}, {"machines", m_plant}};
}

void MqttBridge::Reply(int nBus, int nModule, json reply) {
    m_client.Publish(Topic(MqttTopic::reply, m_options.machine, nBus, nModule), reply.dump(), 1, false);
}

void MqttBridge::Command(int nBus, int nModule, const std::string& payload, MqttAnswer answer) {
    json reply = {{"id", json()}, {"ok", false}};
    if (payload.size() > kMaxPayload) {
        reply["error"] = "malformed: larger than " + std::to_string(kMaxPayload / 1024) + " KiB";
        return answer(reply);
    }
    json request = json::parse(payload, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        reply["error"] = "malformed: not a JSON object";
        return answer(reply);
    }
    reply["id"] = request.value("id", json());
    if (!request.contains("op") || !request["op"].is_string()) {
        reply["error"] = "malformed: op is missing (" + OperationList() + ")";
        return answer(reply);
    }
    std::string op = request["op"].get<std::string>();
    reply["op"] = op;
    const Operation* operation = nullptr;
    for (const Operation& candidate : Operations()) {
        if (op == candidate.name) operation = &candidate;
    }
    if (!operation) {
        reply["error"] = "malformed: unknown op " + op + " (" + OperationList() + ")";
        return answer(reply);
    }
    if (operation->need != Need::read && !m_options.accepted.count(GroupName(operation->need))) {
        reply["error"] = std::string("refused: this machine accepts no ") + GroupName(operation->need) +
                         " commands from the broker";
        LogAt(LogLevel::warning) << "MQTT: refused " << op << " for bus " << nBus << " module " << nModule;
        return answer(reply);
    }

    if (op == "status") {
        Module* module = Find(nBus, nModule);
        if (!module) {
            reply["error"] = "no module " + std::to_string(nModule) + " found on bus " + std::to_string(nBus);
            return answer(reply);
        }
        module->bForce = true;
        Sample(*module);
        reply["ok"] = true;
        reply["topic"] = Topic(MqttTopic::status, m_options.machine, nBus, nModule);
        return answer(reply);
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
            return answer(reply);
        }
    } else if (op == "rotate") {
        copy("velocity");
    } else if (op == "get" || op == "set" || op == "store" || op == "restore") {
        json param = request.value("param", json());
        std::string key = param.is_number_integer() ? std::to_string(param.get<long long>())
                                                    : (param.is_string() ? param.get<std::string>() : "");
        if (!ParameterKeyOk(key)) {
            reply["error"] = "malformed: param: a parameter's name or number";
            return answer(reply);
        }
        if (request.contains("kind")) {
            if (!request["kind"].is_string()) {
                reply["error"] = "malformed: kind: axis or global";
                return answer(reply);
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
    bool queued =
        Queue(method, path, body, [this, nBus, nModule, reply, changes, answer](ApiReply api) mutable {
            if (api.body.contains("error")) {
                // The API names the argument; 404 is a parameter name it does not know.
                reply["error"] = "malformed: " + api.body["error"].get<std::string>();
                return answer(reply);
            }
            int nResult = api.body.value("result", static_cast<int>(ORVO_TIMEOUT));
            reply["ok"] = nResult == ORVO_SUCCESS;
            reply["result"] = nResult;
            reply["meaning"] = Meaning(nResult);
            for (const char* key : {"value", "number", "kind", "name"}) {
                if (api.body.contains(key)) reply[key] = api.body[key];
            }
            answer(reply);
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
        answer(reply);
    }
}

// The broker's commands take the bus one at a time, as a single client would: a publisher that
// sends a thousand at once must not put a thousand turns ahead of the other clients' next frame.
bool MqttBridge::Queue(const std::string& method, const std::string& path, const json& body, ApiDone done) {
    if (m_queued.size() >= kMaxQueued) return false;
    m_queued.push_back({method, path, body, std::move(done)});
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
    ApiRequest request{command.method, command.path, command.body, true, m_caller};
    m_api.Dispatch(request, [this, done = std::move(command.done)](ApiReply answer) {
        done(std::move(answer));
        // Posted: an answer that comes at once (a refused argument) must not
        // recurse through the whole queue.
        boost::asio::post(m_io, [this] { RunQueued(); });
    });
}

void MqttBridge::ReadParameter(int nBus, int nModule, const std::string& name, const std::string& payload) {
    std::string topic = Topic(MqttTopic::param, m_options.machine, nBus, nModule, name);
    if (!ParameterKeyOk(name)) return;
    json body = json::object();
    json request = json::parse(payload, nullptr, false);
    if (request.is_object() && request.contains("kind") && request["kind"].is_string())
        body["kind"] = request["kind"];
    bool queued = Queue(
        "GET",
        "/api/buses/" + std::to_string(nBus) + "/modules/" + std::to_string(nModule) + "/parameters/" + name,
        body, [this, topic](ApiReply answer) {
            json message = {{"sampled", NowMs()}};
            if (answer.body.contains("error")) {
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
            m_client.Publish(topic, message.dump(), 1, false);
        });
    if (!queued) m_client.Publish(topic, json({{"error", "busy"}, {"sampled", NowMs()}}).dump(), 1, false);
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
