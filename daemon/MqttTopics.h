// Every MQTT topic of the daemon, one row each: the bridge publishes and subscribes through these
// rows, the tests build the topics they watch from them, and the documentation's table follows
// them. In a pattern, {machine}, {bus}, {module} and {param} are filled in; a level left out
// (-1, or an empty name) becomes '+', for a subscription.
#pragma once

#include <string>

namespace orvod {

// X(name, pattern, retained, publisher, what it carries)
#define ORVO_MQTT_TOPICS(X)                                                                                  \
    X(availability, "orvo/{machine}/availability", true, "orvod", "online or offline (the last will)")       \
    X(info, "orvo/{machine}/info", true, "orvod", "the daemon: version, rate, accepted commands, buses")     \
    X(status, "orvo/{machine}/{bus}/{module}/status", true, "orvod",                                         \
      "a module's status, on change and at "                                                                 \
      "the heartbeat")                                                                                       \
    X(command, "orvo/{machine}/{bus}/{module}/cmd", false, "clients", "a command to a module")               \
    X(reply, "orvo/{machine}/{bus}/{module}/reply", false, "orvod", "the answer to a module's command")      \
    X(busCommand, "orvo/{machine}/{bus}/cmd", false, "clients", "a command to a bus: {\"op\": \"scan\"}")    \
    X(busReply, "orvo/{machine}/{bus}/reply", false, "orvod", "the answer to a bus's command")               \
    X(busState, "orvo/{machine}/{bus}/state", true, "orvod", "the bus: up, down, or reopening its device")   \
    X(paramGet, "orvo/{machine}/{bus}/{module}/param/{param}/get", false, "clients", "asks for a parameter") \
    X(param, "orvo/{machine}/{bus}/{module}/param/{param}", false, "orvod", "a parameter's value, as asked")

enum class MqttTopic {
#define ORVO_MQTT_TOPIC_ENUM(name, pattern, retained, publisher, meaning) name,
    ORVO_MQTT_TOPICS(ORVO_MQTT_TOPIC_ENUM)
#undef ORVO_MQTT_TOPIC_ENUM
};

inline const char* MqttTopicPattern(MqttTopic topic) {
    switch (topic) {
#define ORVO_MQTT_TOPIC_CASE(name, pattern, retained, publisher, meaning) \
    case MqttTopic::name:                                                 \
        return pattern;
        ORVO_MQTT_TOPICS(ORVO_MQTT_TOPIC_CASE)
#undef ORVO_MQTT_TOPIC_CASE
    }
    return "";
}

// The topic with its levels filled in; machine empty, bus or module -1, param empty: '+'.
inline std::string Topic(MqttTopic topic, const std::string& machine, int nBus = -1, int nModule = -1,
                         const std::string& param = {}) {
    std::string text = MqttTopicPattern(topic);
    auto fill = [&text](const std::string& field, const std::string& value) {
        size_t at = text.find(field);
        if (at != std::string::npos) text.replace(at, field.size(), value.empty() ? "+" : value);
    };
    fill("{machine}", machine);
    fill("{bus}", nBus < 0 ? std::string() : std::to_string(nBus));
    fill("{module}", nModule < 0 ? std::string() : std::to_string(nModule));
    fill("{param}", param);
    return text;
}

}  // namespace orvod
