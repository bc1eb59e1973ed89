/*
 * Presents the daemon as a Sparkplug B node over MQTT, with a device for each module, and turns
 * writes from hosts into bridge commands. Births carry names, aliases and units; later data
 * messages carry aliases, so a node birth comes before device births and those before device data.
 * Module and bus news updates the stored state first and is sent if the births are out, which lets
 * a later birth carry whatever could not be sent. Incoming messages are decoded, matched to the
 * node or a device, and passed to the bridge as JSON requests, whose replies come back as device
 * data. Client callbacks are posted to the io context, where the device and bus maps are used.
 */
#include "Sparkplug.h"

#include <cstring>
#include <memory>

#include "Log.h"
#include "OrvoMotionApi.h"
#include "sparkplug_b.pb-c.h"

namespace orvod {

using nlohmann::json;

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

const char* const kNamespace = "spBv1.0";
constexpr uint64_t kSeqModulo = 256;  // seq runs 0 to 255 and starts again
constexpr uint64_t kBdSeqModulo = 256;
constexpr size_t kMaxPayload = 64 * 1024;
// A DCMD's writes each become a command: one that asks for more has the rest refused.
constexpr size_t kMaxWrites = 32;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The node's own metrics, in their order in the NBIRTH (the alias is the index + 1); the buses'
// states follow them.
enum NodeMetric : size_t { kBdSeq, kRebirth, kDaemon, kMachine, kAccepts, kFirstBus };

// What a device metric stands for.
enum class Role { firmware, result, status, parameter, command, lastCommand };

// One row of the table that all devices share. A row's index gives its alias in DeviceAlias and
// its place in Device::last, so births, data and commands must all use the same order.
struct DeviceMetricDef {
    std::string name;
    SparkplugType type;
    std::string unit;
    Role role;
    std::string key;   // the status field, the parameter's name, or the command's op
    std::string kind;  // a parameter's: axis or global
    bool bRelative = false;
};

struct StatusRow {
    const char* name;
    const char* unit;
};
struct ParameterRow {
    const char* bank;
    const char* name;
    const char* access;
    const char* unit;
};

// Every device's metrics, from the shared table of status values and parameters: the status as
// the JSON topic has it, the settings a host may write, and the commands.
const std::vector<DeviceMetricDef>& DeviceMetrics() {
    // Built once, on first use. OrvoParameters.h is included twice with a different macro defined
    // each time, so one list yields first the status rows and then the parameter rows; the number
    // and limits of a parameter are left out here.
    static const std::vector<DeviceMetricDef> defs = [] {
        static const StatusRow statusRows[] = {
#define ORVO_STATUS_VALUE(name, member, unit, meaning) {#name, unit},
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
        };
        static const ParameterRow parameterRows[] = {
#define ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning) \
    {#bank, #name, #access, unit},
#include "OrvoParameters.h"
#undef ORVO_PARAMETER
        };
        // The order of these calls fixes the aliases: firmware has index 0, the result index 1,
        // and the status values start at 2. Inserting a row shifts the aliases of those after it,
        // which hosts learn from the next birth.
        std::vector<DeviceMetricDef> list;
        list.push_back({"Properties/Firmware", SparkplugType::String, "", Role::firmware, "", ""});
        list.push_back({"Status/Result", SparkplugType::Int32, "", Role::result, "", ""});
        for (const StatusRow& row : statusRows)
            list.push_back({std::string("Status/") + row.name, SparkplugType::Int32, row.unit, Role::status,
                            row.name, ""});
        for (const ParameterRow& row : parameterRows) {
            if (std::strcmp(row.access, "SETTING") != 0) continue;
            list.push_back({std::string("Parameters/") + row.name, SparkplugType::Int32, row.unit,
                            Role::parameter, row.name,
                            std::strcmp(row.bank, "GLOBAL") == 0 ? "global" : "axis"});
        }
        list.push_back({"Commands/Move", SparkplugType::Int32, "steps", Role::command, "move", ""});
        list.push_back(
            {"Commands/Move Relative", SparkplugType::Int32, "steps", Role::command, "move", "", true});
        list.push_back({"Commands/Rotate", SparkplugType::Int32, "steps/s", Role::command, "rotate", ""});
        list.push_back({"Commands/Stop", SparkplugType::Boolean, "", Role::command, "stop", ""});
        list.push_back({"Commands/Home", SparkplugType::Boolean, "", Role::command, "home", ""});
        list.push_back({"Commands/Last Result", SparkplugType::String, "", Role::lastCommand, "", ""});
        return list;
    }();
    return defs;
}

// Gives the first metric of the role, and 0 if there is none, which is also the firmware's index.
// It is asked for lastCommand, which the table holds once.
size_t IndexOf(Role role) {
    const auto& defs = DeviceMetrics();
    for (size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].role == role) return i;
    }
    return 0;
}

// An empty name makes a metric known by alias alone, as in data messages; alias 0 makes one known
// by name alone, as in a death. The encoder leaves out whichever is unset.
SparkplugMetric Metric(const std::string& name, uint64_t alias, SparkplugType type) {
    SparkplugMetric metric;
    metric.name = name;
    metric.alias = alias;
    metric.type = type;
    return metric;
}

// Reads "B2-M5" as bus 2 and module 5. Six digits at most keep std::stoi within range. "B02-M5"
// gives the same numbers but fails the final comparison with the rebuilt id, so a device has one
// topic. The outputs count only when the result is true.
bool ParseDeviceId(const std::string& id, int& nBus, int& nModule) {
    size_t dash = id.find("-M");
    if (id.size() < 4 || id[0] != 'B' || dash == std::string::npos) return false;
    std::string bus = id.substr(1, dash - 1), module = id.substr(dash + 2);
    for (const std::string* part : {&bus, &module}) {
        if (part->empty() || part->size() > 6 || part->find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    nBus = std::stoi(bus);
    nModule = std::stoi(module);
    return SparkplugDeviceId(nBus, nModule) == id;  // one spelling of each: no leading zeros
}

}  // namespace

// Builds the protobuf-c message out of structs that point at each other and into the payload's
// strings, without copying text. The vectors get their full size first, because growing one would
// move elements already pointed at. Packing copies the bytes out before any of it goes away, and
// only reads the strings behind the const_casts.
std::string EncodeSparkplug(const SparkplugPayload& payload) {
    size_t n = payload.metrics.size();
    std::vector<PbMetric> metrics(n);
    std::vector<PbMetric*> pointers(n);
    std::vector<PbPropertySet> sets(n);
    std::vector<PbPropertyValue> values(n);
    std::vector<PbPropertyValue*> valuePointers(n);
    static char unitKey[] = "engUnit";
    static char* unitKeys[] = {unitKey};
    for (size_t i = 0; i < n; ++i) {
        const SparkplugMetric& in = payload.metrics[i];
        PbMetric& out = metrics[i];
        out = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
        pointers[i] = &out;
        if (!in.name.empty()) out.name = const_cast<char*>(in.name.c_str());
        if (in.alias) {
            out.has_alias = true;
            out.alias = in.alias;
        }
        out.has_timestamp = true;
        out.timestamp = payload.timestamp;
        // Also outside the births: hosts that decode without the birth's table (or before it) still
        // read the value right.
        out.has_datatype = true;
        out.datatype = static_cast<uint32_t>(in.type);
        if (in.bNull) {
            out.has_is_null = true;
            out.is_null = true;
        } else {
            switch (in.type) {
                case SparkplugType::Int32:
                    out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
                    // The field is unsigned, so a negative value travels as its two's complement:
                    // -5 becomes 4294967291, which DecodeSparkplug turns back.
                    out.int_value = static_cast<uint32_t>(static_cast<int32_t>(in.number));
                    break;
                case SparkplugType::UInt64:
                    out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                    out.long_value = static_cast<uint64_t>(in.number);
                    break;
                case SparkplugType::Boolean:
                    out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                    out.boolean_value = in.number != 0;
                    break;
                case SparkplugType::String:
                    out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
                    out.string_value = const_cast<char*>(in.text.c_str());
                    break;
            }
        }
        if (!in.unit.empty()) {
            values[i] = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__INIT;
            values[i].has_type = true;
            values[i].type = static_cast<uint32_t>(SparkplugType::String);
            values[i].value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
            values[i].string_value = const_cast<char*>(in.unit.c_str());
            valuePointers[i] = &values[i];
            sets[i] = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_SET__INIT;
            sets[i].n_keys = 1;
            sets[i].keys = unitKeys;
            sets[i].n_values = 1;
            sets[i].values = &valuePointers[i];
            out.properties = &sets[i];
        }
    }
    PbPayload message = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
    message.has_timestamp = true;
    message.timestamp = payload.timestamp;
    if (payload.seq) {
        message.has_seq = true;
        message.seq = *payload.seq;
    }
    message.n_metrics = n;
    message.metrics = pointers.data();
    std::string bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&message), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
    return bytes;
}

// Replaces the payload as a whole, or leaves it untouched and returns false when the bytes do not
// parse. The unpacked message is freed on leaving, so names and texts are copied into the result.
bool DecodeSparkplug(const std::string& bytes, SparkplugPayload& payload) {
    std::unique_ptr<PbPayload, void (*)(PbPayload*)> message(
        org__eclipse__tahu__protobuf__payload__unpack(nullptr, bytes.size(),
                                                      reinterpret_cast<const uint8_t*>(bytes.data())),
        [](PbPayload* p) {
            if (p) org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
        });
    if (!message) return false;
    payload = {};
    payload.timestamp = message->has_timestamp ? message->timestamp : 0;
    if (message->has_seq) payload.seq = message->seq;
    for (size_t i = 0; i < message->n_metrics; ++i) {
        const PbMetric& in = *message->metrics[i];
        SparkplugMetric out;
        if (in.name) out.name = in.name;
        out.alias = in.has_alias ? in.alias : 0;
        out.type = static_cast<SparkplugType>(in.has_datatype ? in.datatype : 0);
        out.bNull = in.has_is_null && in.is_null;
        switch (in.value_case) {
            // With 4294967291 in the field, a metric of datatype 3 or below, or of none, reads as
            // -5; one of a higher datatype keeps 4294967291.
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE:
                // The signed types travel as their two's complement; an undeclared one is taken as signed.
                out.number = (!in.has_datatype || in.datatype <= 3)
                                 ? int64_t(static_cast<int32_t>(in.int_value))
                                 : int64_t(in.int_value);
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE:
                out.number = static_cast<int64_t>(in.long_value);
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
                out.number = in.boolean_value ? 1 : 0;
                break;
            case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE:
                if (in.string_value) out.text = in.string_value;
                break;
            default:
                out.bNull = true;  // a value of a kind the node takes nowhere
                break;
        }
        payload.metrics.push_back(std::move(out));
    }
    return true;
}

std::string SparkplugDeviceId(int nBus, int nModule) {
    return "B" + std::to_string(nBus) + "-M" + std::to_string(nModule);
}

SparkplugNode::SparkplugNode(boost::asio::io_context& io, MqttBridge& bridge, MqttClient& client,
                             std::vector<int> buses)
    : m_io(io),
      m_bridge(bridge),
      m_client(client),
      m_group(bridge.Options().sparkplugGroup),
      m_node(bridge.Options().sparkplugNode) {
    // A bus counts as up until BusStateChanged says otherwise.
    for (int bus : buses) m_busStates[bus] = "up";
}

// Besides changing the settings, this hooks nextWill on the client, so it must run before the
// first connection attempt. The client id gets a suffix because an MQTT broker closes a session
// when another connects under the same id.
MqttSettings SparkplugNode::Settings(MqttSettings settings) {
    settings.clientId += "-sparkplug";
    settings.logName = "Sparkplug";
    settings.willTopic = TopicOf("NDEATH");
    settings.bWillRetained = false;
    // Asked on the connection's thread before each attempt: the session's bdSeq, which its NBIRTH
    // names too, so that a host can tell which birth a death belongs to.
    m_client.nextWill = [this] {
        // Each attempt takes a number, also one that fails, and 255 is followed by 0. It is kept
        // in the atomic m_bdSeq because Birth and Leave must later name the number in this will.
        uint64_t bdSeq = m_nextBdSeq.fetch_add(1) % kBdSeqModulo;
        m_bdSeq = bdSeq;
        SparkplugPayload death;
        death.timestamp = static_cast<uint64_t>(NowMs());
        SparkplugMetric metric = Metric("bdSeq", 0, SparkplugType::UInt64);
        metric.number = static_cast<int64_t>(bdSeq);
        death.metrics.push_back(metric);
        return EncodeSparkplug(death);
    };
    return settings;
}

// The callbacks only post, so the node's maps and flags are worked on in the io context and not on
// the client's thread. Topic and payload are copied, since the message may be gone when the
// handler runs.
void SparkplugNode::Start() {
    m_client.onConnected = [this] { boost::asio::post(m_io, [this] { OnConnected(); }); };
    m_client.onMessage = [this](const MqttMessage& message) {
        boost::asio::post(
            m_io, [this, topic = message.topic, payload = message.payload] { OnMessage(topic, payload); });
    };
}

// Sends nothing: from here on the handlers return early, and Leave says the goodbye.
void SparkplugNode::Stop() {
    m_bStopped = true;
}

void SparkplugNode::Leave() {
    // The will said aloud: a clean disconnect does not fire it.
    SparkplugPayload death;
    death.timestamp = static_cast<uint64_t>(NowMs());
    SparkplugMetric metric = Metric("bdSeq", 0, SparkplugType::UInt64);
    metric.number = static_cast<int64_t>(m_bdSeq.load());
    death.metrics.push_back(metric);
    m_client.Stop(TopicOf("NDEATH"), EncodeSparkplug(death));
}

std::string SparkplugNode::TopicOf(const std::string& kind, const std::string& deviceId) const {
    return std::string(kNamespace) + "/" + m_group + "/" + kind + "/" + m_node +
           (deviceId.empty() ? "" : "/" + deviceId);
}

// Bus 2, module 5, index 1 gives 3 in the upper half, 5 above the low 16 bits and 2 in them:
// 12885229570. The bus is raised by one so that bus 0 stays clear of the node's aliases too.
// Module and index must each fit 16 bits.
uint64_t SparkplugNode::DeviceAlias(const Device& device, size_t index) const {
    // Unique across the node: the device's bus and module above the metric's place, and all of it
    // above the node's own aliases (below 2^32).
    return ((static_cast<uint64_t>(device.nBus) + 1) << 32) | (static_cast<uint64_t>(device.nModule) << 16) |
           (index + 1);
}

SparkplugNode::Device* SparkplugNode::Find(int nBus, int nModule) {
    auto it = m_devices.find({nBus, nModule});
    return it == m_devices.end() ? nullptr : &it->second;
}

// Stamps the running number and moves it on only if the client took the message, so a failed
// publish leaves no gap that a host would read as a lost message. After 255 comes 0.
bool SparkplugNode::Send(const std::string& kind, const std::string& deviceId, SparkplugPayload payload) {
    payload.seq = m_seq;
    if (!m_client.Publish(TopicOf(kind, deviceId), EncodeSparkplug(payload), 0, false)) return false;
    m_seq = (m_seq + 1) % kSeqModulo;
    return true;
}

void SparkplugNode::OnConnected() {
    if (m_bStopped) return;
    // Until the births of this connection are out, nothing else may be sent: a host without them
    // could not resolve the aliases.
    m_bBorn = false;
    for (auto& [key, device] : m_devices) device.bBorn = false;
    // The commands' subscriptions before the birth, so that none sent in answer to it is missed.
    m_client.Subscribe(TopicOf("NCMD"), 1);
    m_client.Subscribe(TopicOf("DCMD") + "/+", 1);
    Birth();
}

// Describes the whole node, then each device that has had a status. It serves a new connection, a
// host's request and a changed set of buses alike.
void SparkplugNode::Birth() {
    if (!m_client.Connected()) return;
    SparkplugPayload birth;
    birth.timestamp = static_cast<uint64_t>(NowMs());
    SparkplugMetric bdSeq = Metric("bdSeq", kBdSeq + 1, SparkplugType::UInt64);
    bdSeq.number = static_cast<int64_t>(m_bdSeq.load());
    birth.metrics.push_back(bdSeq);
    birth.metrics.push_back(Metric("Node Control/Rebirth", kRebirth + 1, SparkplugType::Boolean));
    SparkplugMetric daemon = Metric("Properties/Daemon", kDaemon + 1, SparkplugType::String);
    daemon.text = "orvod " ORVO_VERSION_STRING;
    birth.metrics.push_back(daemon);
    SparkplugMetric machine = Metric("Properties/Machine", kMachine + 1, SparkplugType::String);
    machine.text = m_bridge.Options().machine;
    birth.metrics.push_back(machine);
    SparkplugMetric accepts = Metric("Properties/Accepts", kAccepts + 1, SparkplugType::String);
    for (const std::string& group : m_bridge.Options().accepted)
        accepts.text += (accepts.text.empty() ? "" : ",") + group;
    if (accepts.text.empty()) accepts.text = "read-only";
    birth.metrics.push_back(accepts);
    // The buses follow the fixed metrics in map order: with buses 1 and 3 the aliases are 6 and 7.
    // Adding bus 2 would move bus 3 to 8, so a change in the set needs a new birth, and
    // BusStateChanged has to count the same way.
    size_t index = kFirstBus;
    for (const auto& [bus, state] : m_busStates) {
        SparkplugMetric metric =
            Metric("Buses/" + std::to_string(bus) + "/State", ++index, SparkplugType::String);
        metric.text = state;
        birth.metrics.push_back(metric);
    }
    // A birth starts the count again.
    m_seq = 0;
    if (!Send("NBIRTH", {}, birth)) return;
    m_bBorn = true;
    // A device without a status has no values to show yet; ModuleStatus gives it its birth when
    // the first one comes.
    for (auto& [key, device] : m_devices) {
        if (!device.last.empty()) DeviceBirth(device);
    }
}

// Needs device.last at the table's full length, which ModuleStatus sees to on a module's first
// status. If the message is not taken, bBorn ends up false and the next status tries the birth
// again.
void SparkplugNode::DeviceBirth(Device& device) {
    const auto& defs = DeviceMetrics();
    SparkplugPayload birth;
    birth.timestamp = static_cast<uint64_t>(NowMs());
    for (size_t i = 0; i < defs.size(); ++i) {
        SparkplugMetric metric = Metric(defs[i].name, DeviceAlias(device, i), defs[i].type);
        metric.unit = defs[i].unit;
        if (defs[i].role == Role::firmware) {
            metric.text = device.version;
        } else if (defs[i].role == Role::lastCommand) {
            metric.text = device.lastCommand;
        } else if (defs[i].role == Role::command) {
            metric.number = 0;  // a command is a write; it reads as nothing done
        } else if (device.last[i]) {
            metric.number = *device.last[i];
        } else {
            metric.bNull = true;  // not sampled yet, or not read (the settings)
        }
        birth.metrics.push_back(metric);
    }
    device.bBorn = Send("DBIRTH", SparkplugDeviceId(device.nBus, device.nModule), birth);
}

void SparkplugNode::DeviceDeath(Device& device) {
    SparkplugPayload death;
    death.timestamp = static_cast<uint64_t>(NowMs());
    Send("DDEATH", SparkplugDeviceId(device.nBus, device.nModule), death);
    device.bBorn = false;
}

// Drops the metrics of a device that is not born. Its status values and last command's outcome are
// stored before the call, so the coming birth carries them.
void SparkplugNode::DeviceData(Device& device, std::vector<SparkplugMetric> metrics) {
    if (!device.bBorn || metrics.empty()) return;
    SparkplugPayload data;
    data.timestamp = static_cast<uint64_t>(NowMs());
    data.metrics = std::move(metrics);
    Send("DDATA", SparkplugDeviceId(device.nBus, device.nModule), data);
}

// Creates the record of a new module but sends nothing for it, since the birth waits for a first
// status.
void SparkplugNode::ModuleFound(int nBus, int nModule, const std::string& version) {
    if (m_bStopped) return;
    Device& device = m_devices[{nBus, nModule}];
    bool changed = device.version != version;
    device.nBus = nBus;
    device.nModule = nModule;
    device.version = version;
    // A new firmware is a new description of the device: born again.
    if (changed && device.bBorn) DeviceBirth(device);
}

// The death goes out only for a device that had a birth; the record is erased even after Stop.
void SparkplugNode::ModuleGone(int nBus, int nModule) {
    Device* device = Find(nBus, nModule);
    if (!device) return;
    if (device->bBorn && !m_bStopped) DeviceDeath(*device);
    m_devices.erase({nBus, nModule});
}

// Stores the result and status values and sends those that differ from the last ones. Settings and
// commands are skipped, so their places in last stay empty. Storing comes before the birth checks,
// so a status that arrives while the node is offline shows in the next birth.
void SparkplugNode::ModuleStatus(int nBus, int nModule, int nResult, const json& fields) {
    Device* device = Find(nBus, nModule);
    if (!device || m_bStopped) return;
    const auto& defs = DeviceMetrics();
    bool first = device->last.empty();
    if (first) device->last.assign(defs.size(), std::nullopt);
    std::vector<SparkplugMetric> changed;
    for (size_t i = 0; i < defs.size(); ++i) {
        std::optional<int64_t> value;
        if (defs[i].role == Role::result) {
            value = nResult;
        } else if (defs[i].role == Role::status) {
            // A field that is missing or not an integer gives no value and goes out as null, so
            // after a read without fields the hosts see null and not the old numbers.
            const json field = fields.is_object() ? fields.value(defs[i].key, json()) : json();
            if (field.is_number_integer()) value = field.get<int64_t>();
        } else {
            continue;
        }
        // On the first status everything counts as changed, since an absent value would otherwise
        // equal the empty place it is compared with.
        if (!first && value == device->last[i]) continue;
        device->last[i] = value;
        SparkplugMetric metric = Metric({}, DeviceAlias(*device, i), defs[i].type);
        metric.bNull = !value;
        metric.number = value.value_or(0);
        changed.push_back(metric);
    }
    if (!m_bBorn) return;
    if (!device->bBorn) {
        DeviceBirth(*device);
    } else {
        DeviceData(*device, std::move(changed));
    }
}

void SparkplugNode::BusStateChanged(int nBus, const std::string& state) {
    if (m_bStopped) return;
    bool known = m_busStates.count(nBus) > 0;
    m_busStates[nBus] = state;
    if (!m_bBorn) return;
    if (!known) return Birth();  // a new metric: the node describes itself again
    // Finds the alias by the same walk as in Birth, so the first bus is 6. The bus is in the map
    // for certain, as it was stored above.
    size_t index = kFirstBus;
    for (const auto& entry : m_busStates) {
        ++index;
        if (entry.first != nBus) continue;
        SparkplugPayload data;
        data.timestamp = static_cast<uint64_t>(NowMs());
        SparkplugMetric metric = Metric({}, index, SparkplugType::String);
        metric.text = state;
        data.metrics.push_back(metric);
        Send("NDATA", {}, data);
    }
}

// Buses that stay keep their state and new ones start as up.
void SparkplugNode::BusesChanged(const std::vector<int>& buses) {
    std::map<int, std::string> states;
    for (int bus : buses) {
        auto known = m_busStates.find(bus);
        states[bus] = known == m_busStates.end() ? "up" : known->second;
    }
    // The sizes show most removals and additions, and the loop catches an exchange at equal size,
    // such as 1 and 2 becoming 1 and 3.
    bool changed = states.size() != m_busStates.size();
    for (const auto& entry : states) changed |= !m_busStates.count(entry.first);
    m_busStates = std::move(states);
    // Other metrics: the node describes itself again.
    if (changed && m_bBorn && !m_bStopped) Birth();
}

void SparkplugNode::OnMessage(const std::string& topic, const std::string& bytes) {
    if (m_bStopped) return;
    SparkplugPayload payload;
    // Tested before decoding, so an oversized message costs no unpacking; exactly 65536 bytes
    // still pass.
    if (bytes.size() > kMaxPayload) {
        LogAt(LogLevel::warning) << "Sparkplug: " << topic << ": larger than " << kMaxPayload / 1024
                                 << " KiB, not read";
        return;
    }
    if (!DecodeSparkplug(bytes, payload)) {
        LogAt(LogLevel::warning) << "Sparkplug: " << topic << ": not a Sparkplug B payload";
        return;
    }
    if (topic == TopicOf("NCMD")) return NodeCommand(payload);
    std::string prefix = TopicOf("DCMD") + "/";
    int nBus = 0, nModule = 0;
    // A topic outside this node's device commands, or with an id not spelled as SparkplugDeviceId
    // does, is dropped without a word in the log.
    if (topic.rfind(prefix, 0) != 0 || !ParseDeviceId(topic.substr(prefix.size()), nBus, nModule)) return;
    Device* device = Find(nBus, nModule);
    if (!device) {
        LogAt(LogLevel::warning) << "Sparkplug: " << topic << ": no such device";
        return;
    }
    DeviceCommand(*device, payload);
}

// Knows the rebirth metric by name, or by alias 2 when no name is given. It returns at the first
// true one, so several in one payload cause one birth; false or null asks for nothing.
void SparkplugNode::NodeCommand(const SparkplugPayload& payload) {
    for (const SparkplugMetric& metric : payload.metrics) {
        bool rebirth =
            metric.name == "Node Control/Rebirth" || (metric.name.empty() && metric.alias == kRebirth + 1);
        if (rebirth && !metric.bNull && metric.number) {
            LogAt(LogLevel::info) << "Sparkplug: rebirth asked for";
            return Birth();
        }
    }
}

// Handles the metrics one by one in their order: a bad one is answered and skipped while the rest
// go on. Valid ones become the JSON requests that the bridge takes, and each outcome is published
// as the device's last result.
void SparkplugNode::DeviceCommand(Device& device, const SparkplugPayload& payload) {
    const auto& defs = DeviceMetrics();
    // The answer may come after the module has gone, so it holds the numbers and looks the device
    // up again instead of keeping a reference to an erased record.
    std::pair<int, int> key{device.nBus, device.nModule};
    size_t nWrites = 0;
    for (const SparkplugMetric& metric : payload.metrics) {
        // The table's size stands for not found. A name, when given, decides alone, and the alias
        // counts only without one.
        size_t index = defs.size();
        for (size_t i = 0; i < defs.size(); ++i) {
            if (metric.name.empty() ? metric.alias == DeviceAlias(device, i) : metric.name == defs[i].name)
                index = i;
        }
        auto answer = [this, key](const std::string& text, std::vector<SparkplugMetric> more) {
            Device* device = Find(key.first, key.second);
            if (!device) return;
            device->lastCommand = text;
            SparkplugMetric result =
                Metric({}, DeviceAlias(*device, IndexOf(Role::lastCommand)), SparkplugType::String);
            result.text = text;
            more.push_back(result);
            DeviceData(*device, std::move(more));
        };
        std::string what = metric.name.empty() ? "alias " + std::to_string(metric.alias) : metric.name;
        // Malformed metrics count too. The 33rd ends the message, while what the first 32 asked
        // for has already been handled.
        if (++nWrites > kMaxWrites) {
            answer("refused: more than " + std::to_string(kMaxWrites) + " writes in one DCMD", {});
            return;
        }
        if (index == defs.size()) {
            answer("malformed: " + what + " is not a metric of this device", {});
            continue;
        }
        const DeviceMetricDef& def = defs[index];
        if (def.role != Role::parameter && def.role != Role::command) {
            answer("malformed: " + def.name + " cannot be written", {});
            continue;
        }
        if (metric.bNull) {
            answer("malformed: " + def.name + " needs a value", {});
            continue;
        }
        // Stop and home need no more than the op. A parameter write replaces the whole request,
        // because its key is the parameter's name and not an op.
        json request = {{"op", def.key}};
        if (def.role == Role::parameter) {
            request = {{"op", "set"}, {"param", def.key}, {"value", metric.number}, {"kind", def.kind}};
        } else if (def.key == "move") {
            request["position"] = metric.number;
            if (def.bRelative) request["relative"] = true;
        } else if (def.key == "rotate") {
            request["velocity"] = metric.number;
        } else if (!metric.number) {
            continue;  // a stop or home written false asks for nothing
        }
        std::string op = request["op"];
        size_t alias = DeviceAlias(device, index);
        Role role = def.role;
        const std::string who = "sparkplug:" + m_group + "/" + m_node + " DCMD";
        m_bridge.Command(
            device.nBus, device.nModule, request.dump(),
            [answer, op, alias, role](json reply) {
                std::vector<SparkplugMetric> more;
                // Reports the value named in the reply, not the one asked for, and only for a
                // successful parameter write, so hosts see a new setting once it has been
                // confirmed.
                if (reply.value("ok", false) && role == Role::parameter && reply.contains("value") &&
                    reply["value"].is_number_integer()) {
                    SparkplugMetric written = Metric({}, alias, SparkplugType::Int32);
                    written.number = reply["value"].get<int64_t>();
                    more.push_back(written);
                }
                // An error text comes first, then the reply's meaning, then "done", so a plain
                // success reads as "move: done".
                std::string outcome = reply.contains("error") ? reply.value("error", std::string())
                                                              : reply.value("meaning", std::string("done"));
                answer(op + ": " + outcome, std::move(more));
            },
            who);
    }
}

}  // namespace orvod
