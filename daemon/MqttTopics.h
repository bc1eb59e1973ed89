// Every MQTT topic of the daemon, one row each: the bridge publishes and subscribes through these
// rows, the tests build the topics they watch from them, and the documentation's table follows
// them. In a pattern, {machine}, {bus}, {module} and {param} are filled in; a level left out
// (-1, or an empty name) becomes '+', for a subscription.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace orvod {

// X(name, pattern, retained, publisher, what it carries)
#define ORVO_MQTT_TOPICS(X)                                                                                  \
    X(availability, "orvo/{machine}/availability", true, "orvod", "online or offline (the last will)")       \
    X(info, "orvo/{machine}/info", true, "orvod", "the daemon: version, rate, accepted commands, buses")     \
    X(heartbeat, "orvo/{machine}/heartbeat", true, "orvod",                                                  \
      "every second while the machine is on the broker: its time and its buses' states")                     \
    X(events, "orvo/{machine}/events", false, "orvod",                                                       \
      "each command taken from the broker: who, what, result")                                               \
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

inline bool MqttTopicFromClients(MqttTopic topic) {
    switch (topic) {
#define ORVO_MQTT_TOPIC_FROM(name, pattern, retained, publisher, meaning) \
    case MqttTopic::name:                                                 \
        return std::strcmp(publisher, "clients") == 0;
        ORVO_MQTT_TOPICS(ORVO_MQTT_TOPIC_FROM)
#undef ORVO_MQTT_TOPIC_FROM
    }
    return false;
}

// The levels of a topic that matched a row.
struct TopicMatch {
    MqttTopic topic = MqttTopic::command;
    std::string machine;
    int nBus = -1;
    int nModule = -1;
    std::string param;
};

inline std::vector<std::string> TopicLevels(const std::string& topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return levels;
        start = slash + 1;
    }
}

// A bus's port number or a module id: 0 to 255, written without leading zeros, so that each has
// one topic.
inline bool TopicNumber(const std::string& level, int& value) {
    if (level.empty() || level.size() > 3 || level.find_first_not_of("0123456789") != std::string::npos ||
        (level.size() > 1 && level[0] == '0'))
        return false;
    value = std::stoi(level);
    return value <= 255;
}

// A parameter's level: a name of the shared table or a number, nothing that could leave its path.
inline bool TopicParameter(const std::string& level) {
    return !level.empty() && level.size() <= 40 &&
           level.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos;
}

// True when topic is an instance of the row's pattern, each level of the right form.
inline bool MatchTopic(MqttTopic row, const std::string& topic, TopicMatch& match) {
    std::vector<std::string> pattern = TopicLevels(MqttTopicPattern(row)), levels = TopicLevels(topic);
    if (pattern.size() != levels.size()) return false;
    TopicMatch found;
    found.topic = row;
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& want = pattern[i];
        const std::string& level = levels[i];
        if (want == "{machine}") {
            if (level.empty() || level.size() > 64 || level.find_first_of("+#") != std::string::npos)
                return false;
            found.machine = level;
        } else if (want == "{bus}") {
            if (!TopicNumber(level, found.nBus)) return false;
        } else if (want == "{module}") {
            if (!TopicNumber(level, found.nModule)) return false;
        } else if (want == "{param}") {
            if (!TopicParameter(level)) return false;
            found.param = level;
        } else if (want != level) {
            return false;
        }
    }
    match = found;
    return true;
}

// The row of the topics that clients publish (commands, reads) that topic matches.
inline bool MatchClientTopic(const std::string& topic, TopicMatch& match) {
    for (MqttTopic row : {
#define ORVO_MQTT_TOPIC_LIST(name, pattern, retained, publisher, meaning) MqttTopic::name,
             ORVO_MQTT_TOPICS(ORVO_MQTT_TOPIC_LIST)
#undef ORVO_MQTT_TOPIC_LIST
         }) {
        if (MqttTopicFromClients(row) && MatchTopic(row, topic, match)) return true;
    }
    return false;
}

// Where the answer to a client's topic goes: .../cmd is answered on .../reply, a read
// .../param/NAME/get on .../param/NAME. For a topic that matches no row (a leading zero, an extra
// level), the same rule on its own text; empty when it ends in neither.
inline std::string AnswerTopic(const std::string& topic) {
    auto endsWith = [&topic](const char* tail) {
        size_t n = std::strlen(tail);
        return topic.size() >= n && topic.compare(topic.size() - n, n, tail) == 0;
    };
    if (endsWith("/cmd")) return topic.substr(0, topic.size() - 4) + "/reply";
    if (endsWith("/get")) return topic.substr(0, topic.size() - 4);
    return {};
}

}  // namespace orvod
