// orvod's broker commands with fields of the wrong type or out of their frame field's range: each
// refused with a reply naming the field, nothing sent to the bus, and the daemon serving on.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "MqttHarness.h"
#include "MqttTopics.h"
#include "SimProcess.h"

using namespace orvotest;
using nlohmann::json;

namespace {

// Runs the daemon against simulated buses and an MQTT broker on this host, and judges it by what a
// subscriber receives and what the simulator recorded. The two tests that start it build its
// surroundings first: simulator and broker, because their device and port go into its settings,
// then a watcher that is ready before the daemon can publish. Both wait for a first status before
// they send a command or change the settings. The README test starts no process and only compares
// text.
TEST(MqttInput, CommandFieldsOfWrongTypeOrRangeAreRefusedNamed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Broker broker;
    ASSERT_TRUE(broker.Running());
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon({"--bus", "port=1,device=" + sim.Device() + ",tcp=0", "--http", "-1", "--mqtt",
                   "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-machine", "m1", "--mqtt-scan",
                   "2", "--mqtt-accept", "all"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    const std::string status = orvod::Topic(orvod::MqttTopic::status, "m1", 1, 1);
    ASSERT_FALSE(watcher.WaitFor([&](const Message& m) { return m.topic == status; }).topic.empty());
    struct Case {
        const char* payload;
        const char* id;
        const char* error;
    };
    // The numbers sit where a narrowing would hide the error: 18446744073709551615 taken as signed
    // 64 bits is -1, 4294967297 cut to 32 bits is 1, and 2147483648 is one past the largest signed
    // 32-bit value. -2147483648 does fit, but its negation does not, and as a velocity it has to
    // be refused as well.
    const std::vector<Case> cases = {
        {R"({"id":"wrap","op":"move","position":18446744073709551615})", "wrap", "malformed: position: "},
        {R"({"id":"big","op":"move","position":2147483648})", "big", "malformed: position: "},
        {R"({"id":"frac","op":"move","position":0.5})", "frac", "malformed: position: "},
        {R"({"id":"rel","op":"move","position":5,"relative":1})", "rel", "malformed: relative"},
        {R"({"id":"vel","op":"rotate","velocity":"fast"})", "vel", "malformed: velocity: "},
        {R"({"id":"min","op":"rotate","velocity":-2147483648})", "min", "malformed: velocity: "},
        {R"({"id":"val","op":"set","param":"maxspeed","value":4294967297})", "val", "malformed: value: "},
        {R"({"id":"par","op":"set","param":1.5,"value":1})", "par", "malformed: param"},
        {R"({"id":"kind","op":"get","param":"maxspeed","kind":["axis"]})", "kind", "malformed: kind"},
    };
    sim.Control("history");  // from here on, every frame the bus sees is kept
    const std::string topic = orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1);
    const std::string replies = orvod::Topic(orvod::MqttTopic::reply, "m1", 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ASSERT_TRUE(Publish(broker.Port(), topic, c.payload));
        json reply = watcher
                         .WaitFor([&](const Message& m) {
                             return m.topic == replies && m.Json().is_object() && m.Json()["id"] == c.id;
                         })
                         .Json();
        ASSERT_TRUE(reply.is_object()) << "no reply";
        EXPECT_EQ(reply["ok"], false) << reply;
        // With a start position of 0, rfind can match only at index 0, so this tests for a prefix
        // and leaves the wording after the field's name open.
        EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
    }
    // Only the status rounds' reads reached the bus, and the daemon still answers a good command.
    std::string history = sim.Control("history");
    // The answer is "ok " followed by frames of 18 hex digits with one character between them, so
    // frames start at 3, 22, 41 and so on. The second byte of a frame is its command; a parameter
    // write, 05, would fail here.
    for (size_t at = 3; at + 18 <= history.size(); at += 19) {
        std::string cmd = history.substr(at + 2, 2);
        EXPECT_TRUE(cmd == "06" || cmd == "0F" || cmd == "0f" || cmd == "41") << history.substr(at, 18);
    }
    // Sent after the history was fetched, so a frame caused by this stop is not among those
    // checked above.
    ASSERT_TRUE(Publish(broker.Port(), topic, R"({"id":"good","op":"stop"})"));
    json good = watcher
                    .WaitFor([&](const Message& m) {
                        return m.topic == replies && m.Json().is_object() && m.Json()["id"] == "good";
                    })
                    .Json();
    EXPECT_EQ(good["ok"], true) << good;
}

}  // namespace

namespace {

// The README's table of topics is the table's: every topic, in the README's letters.
TEST(MqttTopics, TheReadmeTableListsEveryTopic) {
    std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    ASSERT_FALSE(readme.empty());
    size_t topics = 0;
// Builds the topic with bus and module 0, then turns the first "/0" into "/B" and the next into
// "/N": "/0/0" becomes "/B/N", a single "/0" becomes "/B", and a topic without one stays as it is.
// The backquotes in the search text keep a topic from matching as part of a longer one.
#define ORVO_MQTT_TOPIC_CHECK(name, pattern, retained, publisher, meaning)           \
    {                                                                                \
        std::string topic = orvod::Topic(orvod::MqttTopic::name, "M", 0, 0, "NAME"); \
        for (const char* letter : {"/B", "/N"}) {                                    \
            size_t at = topic.find("/0");                                            \
            if (at != std::string::npos) topic.replace(at, 2, letter);               \
        }                                                                            \
        EXPECT_NE(readme.find("`" + topic + "`"), std::string::npos) << topic;       \
        ++topics;                                                                    \
    }
    ORVO_MQTT_TOPICS(ORVO_MQTT_TOPIC_CHECK)
#undef ORVO_MQTT_TOPIC_CHECK
    EXPECT_EQ(topics, 12u);  // with each bus's state, the heartbeat and the events
}

}  // namespace

namespace {

// SIGHUP with buses added and removed: the bus added is scanned and published, the modules of the
// bus removed are cleared from the broker.
TEST(MqttReload, BusesAddedAndRemovedReachTheBroker) {
    SimProcess first({"--ids", "1"}), second({"--ids", "2"});
    ASSERT_TRUE(first.Started() && second.Started());
    Broker broker;
    ASSERT_TRUE(broker.Running());
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    TempDir dir;
    // The extra pair of braces makes buses an array holding one object; with one pair fewer,
    // nlohmann would build a plain object with the keys port and device.
    json config = {{"buses", {{{"port", 1}, {"device", first.Device()}}}},
                   {"http", -1},
                   {"mqtt",
                    {{"url", "mqtt://127.0.0.1:" + std::to_string(broker.Port())},
                     {"machine", "m1"},
                     {"scan", 2},
                     {"rate", 20}}}};
    const std::string file = dir.Write("orvod.json", config.dump());
    Daemon daemon({"--config", file});
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    // kept belongs to module 1 on bus 1, which the reload takes away; added belongs to module 2 on
    // bus 2, which it brings in.
    const std::string kept = orvod::Topic(orvod::MqttTopic::status, "m1", 1, 1);
    const std::string added = orvod::Topic(orvod::MqttTopic::status, "m1", 2, 2);
    ASSERT_FALSE(watcher.WaitFor([&](const Message& m) { return m.topic == kept; }).topic.empty());

    config["buses"] = {{{"port", 2}, {"device", second.Device()}}};
    dir.Write("orvod.json", config.dump());
    daemon.Signal(SIGHUP);
    EXPECT_FALSE(watcher.WaitFor([&](const Message& m) { return m.topic == added && !m.payload.empty(); })
                     .topic.empty())
        << daemon.Log();
    // In MQTT an empty retained message deletes the one the broker holds for that topic, so this
    // is how a cleared module looks to a subscriber.
    EXPECT_FALSE(watcher
                     .WaitFor([&](const Message& m) {  // mosquitto_sub shows an empty message as "(null)"
                         return m.topic == kept && (m.payload.empty() || m.payload == "(null)");
                     })
                     .topic.empty())
        << daemon.Log();
}

}  // namespace
