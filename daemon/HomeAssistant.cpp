/*
 * Turns each drive module into a set of Home Assistant entities by building one discovery topic
 * and JSON config per entity and publishing them retained. A fixed table describes the entities,
 * and HomeAssistantConfigs fills it in for one module, leaving the JSON null where the machine
 * does not accept the command group. PublishConfigs sends a null config as an empty payload, which
 * removes a retained message from the broker. The discovery object remembers each announced module
 * with its firmware, so that a new connection can repeat the configs and a departure can clear the
 * same topics.
 */
#include "HomeAssistant.h"

#include "JsonArgs.h"
#include "MqttTopics.h"
#include "OrvoMotionApi.h"

namespace orvod {

using nlohmann::json;

namespace {

// Home Assistant's node and object ids are letters, digits, '_' and '-'.
std::string IdPart(const std::string& text) {
    std::string id = text;
    // Works byte by byte and keeps the length: "Mill 2/B" becomes "Mill_2_B", and a letter of two
    // bytes in UTF-8 becomes two underscores.
    for (char& c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) c = '_';
    }
    return id;
}

// A status field read from the status topic; nothing while the module is silent ("status": null).
std::string FieldTemplate(const char* field) {
    // For "pos" this gives "{{ (value_json.status or {}).pos }}": the empty mapping stands in for
    // a null status, so that the lookup still has something to look in.
    return std::string("{{ (value_json.status or {}).") + field + " }}";
}

// Which pointers may be null depends on the component: sensors of both kinds need a field, numbers
// need a unit and a command, buttons need a command. HomeAssistantConfigs uses those without a
// check, so a new row must fill them in.
struct Entity {
    const char* component;  // sensor, binary_sensor, number, button
    const char* object;
    const char* name;
    const char* field;    // the status field it shows (sensors)
    const char* unit;     // sensors and numbers
    const char* group;    // the command group it needs (numbers and buttons); nullptr: none
    const char* command;  // the cmd topic's JSON: a button's payload, a number's template
    const char* icon;
};

const std::vector<Entity>& Entities() {
    // The object part goes into the topic and the unique id, so changing one makes a new entity
    // and leaves the old retained config on the broker.
    static const std::vector<Entity> entities = {
        {"sensor", "position", "Position", "pos", "steps", nullptr, nullptr, "mdi:ray-start-arrow"},
        {"sensor", "speed", "Speed", "speed", "steps/s", nullptr, nullptr, "mdi:speedometer"},
        {"sensor", "load", "Load", "load", nullptr, nullptr, nullptr, "mdi:weight"},
        {"sensor", "current", "Current", "current", "mA", nullptr, nullptr, nullptr},
        {"binary_sensor", "home_switch", "Home switch", "home", nullptr, nullptr, nullptr, nullptr},
        {"binary_sensor", "left_limit", "Left limit switch", "left", nullptr, nullptr, nullptr, nullptr},
        {"binary_sensor", "right_limit", "Right limit switch", "right", nullptr, nullptr, nullptr, nullptr},
        {"binary_sensor", "moving", "Moving", "moving", nullptr, nullptr, nullptr, nullptr},
        {"number", "target_position", "Target position", nullptr, "steps", "motion",
         R"({"op":"move","position":{{ value | int }}})", "mdi:target"},
        {"number", "rotate_velocity", "Rotate velocity", nullptr, "steps/s", "motion",
         R"({"op":"rotate","velocity":{{ value | int }}})", "mdi:rotate-right"},
        {"number", "max_speed", "Maximum speed", nullptr, "steps/s", "parameters",
         R"({"op":"set","param":"maxspeed","value":{{ value | int }}})", "mdi:speedometer"},
        {"button", "stop", "Stop", nullptr, nullptr, "stop", R"({"op":"stop"})", "mdi:stop"},
        {"button", "home", "Home", nullptr, nullptr, "motion", R"({"op":"home"})", "mdi:home"},
    };
    return entities;
}

}  // namespace

// The topics depend on the options, bus, module and table but not on the version. ModuleGone
// relies on this to find the topics that were published earlier.
std::vector<std::pair<std::string, json>> HomeAssistantConfigs(const MqttOptions& options, int nBus,
                                                               int nModule, const std::string& version) {
    std::string node = IdPart(options.machine);
    std::string module = std::to_string(nBus) + "_" + std::to_string(nModule);
    std::string statusTopic = Topic(MqttTopic::status, options.machine, nBus, nModule);
    // Every entity of the module carries this same identifier, by which Home Assistant groups them
    // under one device.
    json device = {
        {"identifiers", json::array({"orvod_" + node + "_" + module})},
        {"name", options.machine + " bus " + std::to_string(nBus) + " module " + std::to_string(nModule)},
        {"manufacturer", "Orvo"},
        {"model", "drive module"},
        {"sw_version", version}};
    // Both must hold: the machine's daemon is on the broker, and the module answered its last sample.
    json availability = json::array(
        {{{"topic", Topic(MqttTopic::availability, options.machine)}},
         {{"topic", statusTopic},
          {"value_template",
           "{{ 'online' if value_json.result == " + std::to_string(ORVO_SUCCESS) + " else 'offline' }}"}}});
    std::vector<std::pair<std::string, json>> configs;
    for (const Entity& entity : Entities()) {
        // A config for every entity, so that one whose commands are not taken is cleared, not left.
        std::string object = module + "_" + entity.object;
        // With prefix "homeassistant", machine "mill 2", bus 0 and module 1, the position sensor
        // gets "homeassistant/sensor/mill_2/0_1_position/config".
        std::string topic =
            options.homeAssistantPrefix + "/" + entity.component + "/" + node + "/" + object + "/config";
        // A null JSON marks a topic to be cleared. Rows without a group, the sensors, are always
        // described.
        if (entity.group && !options.accepted.count(entity.group)) {
            configs.emplace_back(topic, json());
            continue;
        }
        json config = {{"name", entity.name},
                       {"unique_id", "orvod_" + node + "_" + object},
                       {"object_id", node + "_" + object},
                       {"device", device},
                       {"availability", availability},
                       {"availability_mode", "all"}};
        if (entity.icon) config["icon"] = entity.icon;
        std::string component = entity.component;
        if (component == "sensor") {
            config["state_topic"] = statusTopic;
            config["value_template"] = FieldTemplate(entity.field);
            config["state_class"] = "measurement";
            if (entity.unit) config["unit_of_measurement"] = entity.unit;
            // Compared as a std::string, since comparing the two pointers would compare addresses
            // and not text.
            if (std::string(entity.field) == "current") config["device_class"] = "current";
        } else if (component == "binary_sensor") {
            config["state_topic"] = statusTopic;
            // A null status or a missing field compares unequal to 1 and so reads as OFF; the
            // availability above is what tells a silent module from an open switch.
            config["value_template"] =
                std::string("{{ 'ON' if (value_json.status or {}).") + entity.field + " == 1 else 'OFF' }}";
        } else if (component == "number") {
            config["command_topic"] = Topic(MqttTopic::command, options.machine, nBus, nModule);
            // Home Assistant fills in the entered value: 1500 sends {"op":"move","position":1500}.
            // The int filter keeps a decimal point out of the JSON.
            config["command_template"] = entity.command;
            // The range of a signed 32-bit integer. Without explicit limits Home Assistant would
            // accept only 1 to 100.
            config["min"] = -2147483648.0;
            config["max"] = 2147483647.0;
            config["step"] = 1;
            config["mode"] = "box";
            config["unit_of_measurement"] = entity.unit;
        } else {
            config["command_topic"] = Topic(MqttTopic::command, options.machine, nBus, nModule);
            config["payload_press"] = entity.command;
        }
        configs.emplace_back(topic, config);
    }
    return configs;
}

void HomeAssistantDiscovery::PublishConfigs(int nBus, int nModule, const std::string& version) {
    // Publishing is repeatable: each message replaces the one retained under its topic, so sending
    // an unchanged config again does no harm.
    for (const auto& [topic, config] : HomeAssistantConfigs(m_options, nBus, nModule, version))
        m_client.Publish(topic, config.is_null() ? std::string() : SafeDump(config), 1, true);
}

// The module list outlives a lost connection, so everything can be announced again from it without
// waiting for the modules to be found anew.
void HomeAssistantDiscovery::BridgeConnected() {
    // A broker that restarted may have lost them.
    for (const auto& [key, version] : m_modules) PublishConfigs(key.first, key.second, version);
}

void HomeAssistantDiscovery::ModuleFound(int nBus, int nModule, const std::string& version) {
    auto known = m_modules.find({nBus, nModule});
    // Only a new module or a changed firmware gets past here; the version is part of the device
    // block, so a change means publishing all its configs again.
    if (known != m_modules.end() && known->second == version) return;
    m_modules[{nBus, nModule}] = version;
    PublishConfigs(nBus, nModule, version);
}

void HomeAssistantDiscovery::ModuleGone(int nBus, int nModule) {
    auto known = m_modules.find({nBus, nModule});
    if (known == m_modules.end()) return;
    // Clears the topic of every table row, including those whose commands were not accepted.
    for (const auto& entry : HomeAssistantConfigs(m_options, nBus, nModule, known->second))
        m_client.Publish(entry.first, "", 1, true);
    // Erased last, because the loop still reads the version through this iterator. From here on a
    // reconnect no longer announces the module.
    m_modules.erase(known);
}

}  // namespace orvod
