// orvod on a real mosquitto as a plant integrator meets it: MQTT 5 requests with their response
// topics beside 3.1.1 clients, topics and ids that are refused with an answer, deadlines, statuses
// that say when nobody keeps them up to date, a broker list and a restarted broker with what was
// recorded meanwhile, and a plant view that thousands of made-up machines cannot swell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <iostream>
#include <thread>

#include "MqttClient.h"
#include "MqttHarness.h"
#include "MqttTopics.h"
#include "SimProcess.h"

using namespace orvotest;
using nlohmann::json;
using orvod::MqttTopic;
using orvod::Topic;

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> DaemonArgs(const std::string& device, const std::string& url,
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--bus",
                                     "port=1,device=" + device + ",tcp=0",
                                     "--http",
                                     "-1",
                                     "--mqtt",
                                     url,
                                     "--mqtt-machine",
                                     "m1",
                                     "--mqtt-rate",
                                     "20",
                                     "--mqtt-scan",
                                     "2",
                                     "--mqtt-retry-max",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string Url(const Broker& broker) {
    return "mqtt://127.0.0.1:" + std::to_string(broker.Port());
}

bool IsLiveStatus(const Message& m, int module) {
    if (m.topic != Topic(MqttTopic::status, "m1", 1, module)) return false;
    json j = m.Json();
    return j.is_object() && j.value("result", 0) == 100 && j.value("online", false) &&
           !j.value("stale", true) && !j.contains("historical");
}

// An answer (not the request itself, which a watcher of # also sees) with this id.
bool IdIs(const Message& m, const json& id) {
    if (!orvod::AnswerTopic(m.topic).empty()) return false;
    json j = m.Json();
    return j.is_object() && j.contains("id") && j["id"] == id;
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class Mqtt5Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Started());
        ASSERT_TRUE(broker.Running());
    }
    SimProcess sim{{"--ids", "1,2"}};
    Broker broker;
};

// Every command topic that is none of the table's, every id that cannot be echoed and every
// deadline that has passed gets its answer on the asker's own topic, and nothing moves.
TEST_F(Mqtt5Test, RefusedTopicsIdsAndDeadlinesAreAnsweredWhereTheAskerListens) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker), {"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); }).topic.empty());

    const std::string longId(65, 'i');
    const std::string past = std::to_string(NowMs() - 1000);
    struct Case {
        std::string topic, payload, answerTopic;
        json id;
        const char* error;  // start of the error; nullptr: carried out
    };
    const std::vector<Case> cases = {
        {"orvo/m1/01/1/cmd", R"({"id":"zero-bus","op":"stop"})", "orvo/m1/01/1/reply", "zero-bus",
         "malformed: topic"},
        {"orvo/m1/1/01/cmd", R"({"id":"zero-module","op":"stop"})", "orvo/m1/1/01/reply", "zero-module",
         "malformed: topic"},
        {"orvo/m1/1/256/cmd", R"({"id":"256","op":"stop"})", "orvo/m1/1/256/reply", "256",
         "malformed: topic"},
        {"orvo/m1/1/-1/cmd", R"({"id":"minus","op":"stop"})", "orvo/m1/1/-1/reply", "minus",
         "malformed: topic"},
        {"orvo/m1/1/1/x/cmd", R"({"id":"extra","op":"stop"})", "orvo/m1/1/1/x/reply", "extra",
         "malformed: topic"},
        {"orvo/m1/cmd", R"({"id":"short","op":"scan"})", "orvo/m1/reply", "short", "malformed: topic"},
        {"orvo/m1/1/01/param/maxspeed/get", R"({"id":"zero-read"})", "orvo/m1/1/01/param/maxspeed",
         "zero-read", "malformed: topic"},
        {"orvo/m1/9/1/cmd", R"({"id":"nobus","op":"stop"})", "orvo/m1/9/1/reply", "nobus", "no bus 9"},
        {"orvo/m1/1/1/cmd", R"({"id":")" + longId + R"(","op":"move","position":900})", "orvo/m1/1/1/reply",
         nullptr, "malformed: id"},
        {"orvo/m1/1/1/cmd", R"({"id":{"a":1},"op":"move","position":900})", "orvo/m1/1/1/reply", nullptr,
         "malformed: id"},
        {"orvo/m1/1/1/cmd", R"({"id":"late","op":"move","position":900,"deadline":)" + past + "}",
         "orvo/m1/1/1/reply", "late", "refused: the deadline passed"},
        {"orvo/m1/1/1/cmd", R"({"id":"dl-text","op":"move","position":900,"deadline":"soon"})",
         "orvo/m1/1/1/reply", "dl-text", "malformed: deadline"},
        {"orvo/m1/1/cmd", R"({"id":12345678901,"op":"scan"})", "orvo/m1/1/reply", 12345678901LL, nullptr},
    };
    for (const Case& c : cases) ASSERT_TRUE(Publish(broker.Port(), c.topic, c.payload)) << c.topic;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload.substr(0, 80));
        Message m = watcher.WaitFor([&](const Message& m) {
            json j = m.Json();
            return m.topic == c.answerTopic && j.is_object() && j["id"] == c.id &&
                   (!c.error || j.value("error", "").rfind(c.error, 0) == 0);
        });
        ASSERT_FALSE(m.topic.empty()) << "no answer";
        EXPECT_EQ(m.Json()["ok"], c.error == nullptr) << m.payload;
        EXPECT_LT(m.payload.size(), 1024u);
    }
    // None of them moved module 1; a move within its deadline does.
    ASSERT_TRUE(Publish(
        broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
        R"({"id":"in-time","op":"move","position":300,"deadline":)" + std::to_string(NowMs() + 60000) + "}"));
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IdIs(m, "in-time"); }).Json()["ok"], true);
    for (const Message& m : watcher.Messages()) {
        if (m.topic == Topic(MqttTopic::status, "m1", 1, 1) && m.Json()["status"].is_object()) {
            json pos = m.Json()["status"]["pos"];
            EXPECT_TRUE(pos == 0 || (pos.is_number() && pos.get<int>() <= 300)) << m.payload;
        }
    }
    // The refused move and the one carried out are both in the audit, with who asked.
    EXPECT_TRUE(daemon.LogSays("audit: mqtt:orvod-m1: move bus 1 module 1 position=900"));
    EXPECT_TRUE(daemon.LogSays("audit: mqtt:orvod-m1: move bus 1 module 1 position=300"));
    Message event = watcher.WaitFor([](const Message& m) {
        return m.topic == Topic(MqttTopic::events, "m1") &&
               m.Json().value("what", "").find("300") != std::string::npos;
    });
    ASSERT_FALSE(event.topic.empty());
    EXPECT_EQ(event.Json()["ok"], true) << event.payload;
    EXPECT_EQ(event.Json()["who"], "mqtt:orvod-m1") << event.payload;
}

// A command that waits behind others for the bus until its deadline has passed is refused, not
// carried out late: with a deadline field (3.1.1) and with MQTT 5's message expiry.
TEST_F(Mqtt5Test, ACommandThatWaitedPastItsDeadlineIsNotCarriedOut) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker), {"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); }).topic.empty());
    struct Case {
        const char* id;
        bool v5;
    };
    for (const Case& c : {Case{"field", false}, Case{"expiry", true}}) {
        SCOPED_TRACE(c.id);
        // Forty reads of a module that does not answer: each waits out its reply time-out (100 ms).
        ASSERT_TRUE(Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 7),
                            R"({"id":"absent","op":"get","param":"maxspeed"})", 40));
        std::string payload = std::string(R"({"id":")") + c.id + R"(","op":"move","position":900)";
        bool sent = c.v5 ? PublishV5(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1), payload + "}",
                                     {{"message-expiry-interval", "2"}})
                         : Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                                   payload + R"(,"deadline":)" + std::to_string(NowMs() + 1500) + "}");
        ASSERT_TRUE(sent);
        Message reply = watcher.WaitFor([&](const Message& m) { return IdIs(m, c.id); });
        ASSERT_FALSE(reply.topic.empty());
        EXPECT_EQ(reply.Json()["ok"], false) << reply.payload;
        EXPECT_NE(reply.Json().value("error", "").find("waited for the bus"), std::string::npos)
            << reply.payload;
    }
    // Module 1 never moved.
    ASSERT_TRUE(
        Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1), R"({"id":"st","op":"status"})"));
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IdIs(m, "st"); }).topic.empty());
    Watcher late(broker.Port(), Topic(MqttTopic::status, "m1", 1, 1));
    Message status = late.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); });
    ASSERT_FALSE(status.topic.empty());
    EXPECT_EQ(status.Json()["status"]["pos"], 0) << status.payload;
}

// With MQTT 5 the retained availability expires unless orvod says it again: a machine killed
// while a persistent broker was down does not stay online when the broker comes back.
TEST(Mqtt5Persistent, AMachineThatDiedWhileTheBrokerWasDownDoesNotStayOnline) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir store;
    chmod(store.Path().c_str(), 0777);  // mosquitto started as root writes it as its own user
    Broker broker("persistence true\nautosave_interval 1\npersistence_location " + store.Path() + "/\n");
    ASSERT_TRUE(broker.Running());
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker), {"--mqtt-heartbeat", "1"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("with MQTT 5"));
    auto retained = [&](const std::string& topic) {
        Watcher w(broker.Port(), topic);
        if (!w.Ready()) return std::string("?");
        for (const Message& m : w.Messages()) {
            if (m.topic == topic) return m.payload;
        }
        return std::string();
    };
    const std::string availability = Topic(MqttTopic::availability, "m1");
    ASSERT_TRUE(WaitUntil([&] { return retained(availability) == "online"; }));
    // The broker crashes once it has saved "online" in its store: no will goes out.
    const std::string db = store.Path() + "/mosquitto.db";
    ASSERT_TRUE(WaitUntil([&] { return access(db.c_str(), R_OK) == 0; }, std::chrono::seconds(20)));
    kill(broker.Pid(), SIGKILL);
    broker.Stop();
    daemon.Signal(SIGKILL);
    daemon.Finish();
    ASSERT_TRUE(broker.Start());
    ASSERT_EQ(retained(availability), "online") << "the broker kept it";
    // The will died with the old broker's connection; the expiry (3 heartbeats and 5 s) clears it.
    EXPECT_TRUE(WaitUntil([&] { return retained(availability).empty(); }, std::chrono::seconds(30)))
        << retained(availability);
    EXPECT_TRUE(WaitUntil([&] { return retained(Topic(MqttTopic::status, "m1", 1, 1)).empty(); },
                          std::chrono::seconds(30)));
}

// An MQTT 5 request is answered on its response topic with its correlation data, a 3.1.1 request
// beside it on the shared reply topic; a daemon held to 3.1.1 answers both there.
TEST_F(Mqtt5Test, ResponseTopicWithCorrelationDataBesideA311Client) {
    struct Case {
        const char* protocol;
        bool answeredOnResponseTopic;
    };
    for (const Case& c : {Case{"auto", true}, Case{"3.1.1", false}}) {
        SCOPED_TRACE(c.protocol);
        Watcher watcher(broker.Port(), "#", true);
        ASSERT_TRUE(watcher.Ready());
        Daemon daemon(DaemonArgs(sim.Device(), Url(broker), {"--mqtt-protocol", c.protocol}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
        ASSERT_TRUE(daemon.LogSays(std::string("with MQTT ") + (c.answeredOnResponseTopic ? "5" : "3.1.1")));
        ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); }).topic.empty());

        std::string v5id = std::string("v5-") + c.protocol;
        ASSERT_TRUE(PublishV5(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                              R"({"id":")" + v5id + R"(","op":"get","param":"maxspeed"})",
                              {{"response-topic", "client/7/answers"},
                               {"correlation-data", "req-17"},
                               {"message-expiry-interval", "60"}}));
        ASSERT_TRUE(Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                            R"({"id":"v311","op":"get","param":"maxspeed"})"));
        Message v5 = watcher.WaitFor([&](const Message& m) { return IdIs(m, v5id); });
        ASSERT_FALSE(v5.topic.empty());
        EXPECT_EQ(v5.Json()["value"], 5000) << v5.payload;
        Message v311 = watcher.WaitFor([](const Message& m) { return IdIs(m, "v311"); });
        EXPECT_EQ(v311.topic, Topic(MqttTopic::reply, "m1", 1, 1));
        EXPECT_EQ(v311.Json()["value"], 5000) << v311.payload;
        if (c.answeredOnResponseTopic) {
            EXPECT_EQ(v5.topic, "client/7/answers");
            EXPECT_EQ(v5.correlation, "req-17");
            EXPECT_NE(v5.userProperties.find("machine:m1"), std::string::npos) << v5.userProperties;
            // The retained statuses and the availability expire unless said again.
            Message status = watcher.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); });
            EXPECT_FALSE(status.expiry.empty());
        } else {
            EXPECT_EQ(v5.topic, Topic(MqttTopic::reply, "m1", 1, 1));
            EXPECT_TRUE(v5.correlation.empty());
        }
        // Nobody else's answer on the shared topic, and none twice.
        int answers = 0;
        for (const Message& m : watcher.Messages()) answers += m.Json().is_object() && IdIs(m, v5id);
        EXPECT_EQ(answers, 1);
        daemon.Signal(SIGTERM);
        daemon.Finish();
        Publish(broker.Port(), Topic(MqttTopic::availability, "m1"), "");  // the next case starts afresh
    }
}

// A bus that goes down and a daemon that stops leave retained statuses that say they are stale;
// the heartbeat carries the machine's time and is cleared when it stops.
TEST_F(Mqtt5Test, RetainedStatusesSayWhenNobodyKeepsThemUpToDate) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker)));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsLiveStatus(m, 2); }).topic.empty());
    Message beat =
        watcher.WaitFor([](const Message& m) { return m.topic == Topic(MqttTopic::heartbeat, "m1"); });
    ASSERT_FALSE(beat.topic.empty());
    EXPECT_LT(std::llabs(beat.Json()["ts"].get<int64_t>() - NowMs()), 60000) << beat.payload;
    EXPECT_EQ(beat.Json()["buses"]["1"], "up");

    sim.Kill();  // the bus's device goes away
    auto staleFor = [&](const std::string& reason) {
        return [reason](const Message& m) {
            json j = m.Json();
            return m.topic == Topic(MqttTopic::status, "m1", 1, 1) && j.is_object() && j["online"] == false &&
                   j["stale"] == true && j.value("reason", "").rfind(reason, 0) == 0;
        };
    };
    ASSERT_FALSE(watcher.WaitFor(staleFor("bus ")).topic.empty()) << daemon.Log();
    {
        Watcher late(broker.Port(), Topic(MqttTopic::status, "m1", 1, 1));
        EXPECT_FALSE(late.WaitFor(staleFor("bus ")).topic.empty()) << "retained";
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Finish().exitCode, 0);
    Watcher late(broker.Port(), "orvo/m1/#");
    EXPECT_FALSE(late.WaitFor(staleFor("machine offline")).topic.empty());
    EXPECT_EQ(late.WaitFor([](const Message& m) { return m.topic == Topic(MqttTopic::availability, "m1"); })
                  .payload,
              "offline");
    ASSERT_TRUE(late.Ready());
    for (const Message& m : late.Messages())
        EXPECT_NE(m.topic, Topic(MqttTopic::heartbeat, "m1")) << "cleared";
}

// What happened while the broker was away, in order and marked historical, then the live
// statuses; beyond --mqtt-backlog the oldest are dropped.
struct Outage {
    std::vector<json> historical;
    json firstLive;
    double backMs = 0;  // from the old broker's end to the first live status on the new one
};

Outage Observe(Watcher& watcher, int64_t since, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    Outage outage;
    Message live = watcher.WaitFor(
        [&](const Message& m) {
            json j = m.Json();
            if (m.topic != Topic(MqttTopic::status, "m1", 1, 1) || !j.is_object()) return false;
            if (j.value("historical", false)) {
                outage.historical.push_back(j);
                return false;
            }
            return j.value("online", false) && j["sampled"].get<int64_t>() > since;
        },
        deadline);
    outage.firstLive = live.Json();
    outage.backMs = double(NowMs() - since);
    return outage;
}

void ExpectInOrderBeforeTheLive(const Outage& outage) {
    ASSERT_TRUE(outage.firstLive.is_object()) << "no live status after the outage";
    int64_t last = 0;
    for (const json& h : outage.historical) {
        EXPECT_GE(h["sampled"].get<int64_t>(), last) << h;
        last = h["sampled"].get<int64_t>();
    }
    EXPECT_GE(outage.firstLive["sampled"].get<int64_t>(), last);
}

TEST_F(Mqtt5Test, BrokerRestartedMidMoveForwardsWhatWasRecordedBounded) {
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker), {"--mqtt-accept", "motion", "--mqtt-backlog", "5"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("MQTT: connected"));
    {
        Watcher watcher(broker.Port(), "orvo/m1/#");
        ASSERT_TRUE(watcher.Ready());
        ASSERT_TRUE(Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                            R"({"id":"spin","op":"rotate","velocity":400})"));
        ASSERT_EQ(watcher.WaitFor([](const Message& m) { return IdIs(m, "spin"); }).Json()["ok"], true);
    }
    int64_t stopped = NowMs();
    broker.Stop();
    ASSERT_TRUE(daemon.LogSays("MQTT: lost the broker"));
    ASSERT_TRUE(daemon.LogSays("the oldest are dropped")) << "the position changes at every sample";
    ASSERT_TRUE(broker.Start());
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Outage outage = Observe(watcher, stopped);
    ExpectInOrderBeforeTheLive(outage);
    EXPECT_EQ(outage.historical.size(), 5u) << "the bound";
    ASSERT_TRUE(
        Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1), R"({"id":"halt","op":"stop"})"));
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IdIs(m, "halt"); }).Json()["ok"], true);
}

// Two brokers in the list: the one in use goes away mid-move, the daemon moves to the other, and
// availability, the retained statuses and what was recorded meanwhile arrive there.
TEST_F(Mqtt5Test, BrokerListMovesToTheNextWhenTheFirstGoesAway) {
    Broker second;
    ASSERT_TRUE(second.Running());
    Watcher onSecond(second.Port(), "orvo/m1/#");
    ASSERT_TRUE(onSecond.Ready());
    Daemon daemon(DaemonArgs(sim.Device(), Url(broker) + "," + Url(second), {"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("MQTT: connected to 127.0.0.1:" + std::to_string(broker.Port())));
    {
        Watcher watcher(broker.Port(), "orvo/m1/#");
        ASSERT_TRUE(watcher.Ready());
        ASSERT_TRUE(Publish(broker.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                            R"({"id":"spin","op":"rotate","velocity":400})"));
        ASSERT_EQ(watcher.WaitFor([](const Message& m) { return IdIs(m, "spin"); }).Json()["ok"], true);
    }
    int64_t stopped = NowMs();
    broker.Stop();
    Message online = onSecond.WaitFor([](const Message& m) {
        return m.topic == Topic(MqttTopic::availability, "m1") && m.payload == "online";
    });
    ASSERT_FALSE(online.topic.empty()) << daemon.Log();
    double availabilityMs = double(NowMs() - stopped);
    Outage outage = Observe(onSecond, stopped);
    ExpectInOrderBeforeTheLive(outage);
    std::cout << "failover: availability on the second broker after " << availabilityMs
              << " ms, first live status after " << outage.backMs << " ms, " << outage.historical.size()
              << " historical statuses forwarded" << std::endl;
    RecordProperty("failover_availability_ms", std::to_string(availabilityMs));
    RecordProperty("failover_live_ms", std::to_string(outage.backMs));
    // A late subscriber of the second broker gets the live state, retained.
    Watcher late(second.Port(), Topic(MqttTopic::status, "m1", 1, 1));
    EXPECT_FALSE(late.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); }).topic.empty());
    ASSERT_TRUE(
        Publish(second.Port(), Topic(MqttTopic::command, "m1", 1, 1), R"({"id":"halt","op":"stop"})"));
    EXPECT_EQ(onSecond.WaitFor([](const Message& m) { return IdIs(m, "halt"); }).Json()["ok"], true);
}

// Thousands of made-up machines, some oversized messages and statuses of machines that never said
// they were there: the plant view keeps to its cap, and the daemon's memory and /api/plant stay
// bounded.
TEST_F(Mqtt5Test, PlantViewStaysBoundedUnderMadeUpMachines) {
    std::vector<std::string> args =
        DaemonArgs(sim.Device(), Url(broker), {"--mqtt-plant", "--mqtt-plant-max", "50"});
    *std::find(args.begin(), args.end(), "-1") = "0";  // an HTTP port of its own
    Daemon viewer(args);
    ASSERT_TRUE(viewer.Ready()) << viewer.Diagnosis();
    auto plant = [&] {
        HttpAnswer answer = HttpGet(viewer.HttpPort(), "/api/plant");
        return std::make_pair(answer.body.size(), json::parse(answer.body, nullptr, false));
    };
    ASSERT_TRUE(WaitUntil([&] {
        json p = plant().second;
        return p.is_object() && p["machines"].contains("m1") &&
               p["machines"]["m1"]["modules"].contains("1/2");
    }));
    long before = RssKb(viewer.Pid());

    // The made-up machines, published by a client of the daemon's own kind.
    orvod::MqttClient publisher;
    orvod::MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.nPort = broker.Port();
    settings.clientId = "made-up-machines";
    std::string error;
    ASSERT_TRUE(publisher.Start(settings, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }));
    const int kMachines = 3000;
    const std::string status = json({{"result", 100},
                                     {"meaning", "success"},
                                     {"online", true},
                                     {"sampled", NowMs()},
                                     {"status", {{"pos", 1}, {"speed", 0}, {"load", 10}}}})
                                   .dump();
    const std::string huge = R"({"result":100,"pad":")" + std::string(100000, 'x') + "\"}";
    for (int i = 0; i < kMachines; ++i) {
        std::string name = "fake" + std::to_string(i);
        ASSERT_TRUE(publisher.Publish(Topic(MqttTopic::availability, name), "online", 1, true));
        for (int module = 1; module <= 4; ++module)
            ASSERT_TRUE(publisher.Publish(Topic(MqttTopic::status, name, 1, module), status, 0, false));
        // Statuses of machines that never said they were there, and oversized ones.
        ASSERT_TRUE(
            publisher.Publish(Topic(MqttTopic::status, "ghost" + std::to_string(i), 1, 1), status, 0, false));
        if (i % 100 == 0) {
            ASSERT_TRUE(publisher.Publish(Topic(MqttTopic::status, "m1", 1, 9), huge, 0, false));
        }
    }
    // Its own marker, last: once it is in, the rest has been seen.
    ASSERT_TRUE(publisher.Publish(Topic(MqttTopic::availability, "zz-marker"), "online", 1, false));
    json seen;
    size_t bytes = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto [size, p] = plant();
            bytes = size;
            seen = p;
            return p.is_object() && p.value("ignored", 0) >= kMachines - 50;
        },
        std::chrono::seconds(60)))
        << seen.dump().substr(0, 2000);
    publisher.Stop({}, {});
    ASSERT_TRUE(seen.is_object());
    EXPECT_LE(seen["machines"].size(), 50u);
    EXPECT_TRUE(seen["machines"].contains("m1")) << "the daemon's own machine came first";
    EXPECT_FALSE(seen["machines"]["m1"]["modules"].contains("1/9")) << "oversized";
    for (const auto& [name, machine] : seen["machines"].items())
        EXPECT_EQ(name.rfind("ghost", 0), std::string::npos) << name;
    long after = RssKb(viewer.Pid());
    std::cout << "plant view: " << seen["machines"].size() << " machines, /api/plant " << bytes
              << " bytes, daemon RSS " << before << " kB before, " << after << " kB after " << kMachines
              << " made-up machines" << std::endl;
    EXPECT_LT(bytes, 200u * 1024);
    // Under the sanitizers the resident size holds their shadow and the freed memory they keep in
    // quarantine (ASan's is 256 MB), so it says nothing of the daemon's own; the machines and the
    // size of /api/plant above are bounded in every build.
    if (kSlowdown == 1) {
        EXPECT_LT(after - before, 30L * 1024) << "kB";
    }
}

}  // namespace

namespace {

const char* const kRabbitServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const kRabbitCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// One RabbitMQ node with its MQTT plugin (an MQTT 3.1.1 broker), on free ports of 127.0.0.1, all
// its files in a folder of its own; the nodes of one test share a cookie and can be clustered.
class RabbitNode {
  public:
    explicit RabbitNode(const std::string& name)
        : m_name(name + std::to_string(getpid()) + "@localhost"), m_mqtt(FreePort()), m_amqp(FreePort()) {
        m_dir.Write(".erlang.cookie", "orvotestcookie" + std::to_string(getuid()), 0400);
        m_dir.Write("enabled_plugins", "[rabbitmq_mqtt].\n");
        m_dir.Write("rabbitmq.conf", "listeners.tcp.default = " + std::to_string(m_amqp) +
                                         "\nmqtt.listeners.tcp.default = " + std::to_string(m_mqtt) +
                                         "\nmqtt.allow_anonymous = true\nloopback_users = none\n");
        m_process = std::make_unique<ToolProcess>("/usr/bin/env", Env({kRabbitServer}));
    }
    ~RabbitNode() {
        if (m_process) {
            m_process->Signal(SIGTERM);
            m_process->Finish(std::chrono::seconds(30));
        }
    }
    // Waits until its MQTT listener takes a message.
    bool Up() {
        return WaitUntil([&] { return Publish(m_mqtt, "orvotest/up", "1"); }, std::chrono::seconds(90));
    }
    bool Join(const RabbitNode& other) {
        for (std::vector<std::string> command :
             {std::vector<std::string>{"stop_app"}, {"join_cluster", other.m_name}, {"start_app"}}) {
            command.insert(command.begin(), {kRabbitCtl, "-n", m_name});
            ToolProcess ctl("/usr/bin/env", Env(command));
            if (ctl.Finish(std::chrono::seconds(90)).exitCode != 0) return false;
        }
        return Up();
    }
    // Killed as a crash would: no clean end for the clients, no will sent by it.
    void Crash() {
        std::ifstream in(m_dir.Path() + "/pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) kill(pid, SIGKILL);
        if (m_process) m_process->Signal(SIGKILL);
        if (m_process) m_process->Finish(std::chrono::seconds(30));
        m_process.reset();
    }
    unsigned short Port() const { return m_mqtt; }
    std::string Log() const {
        std::ifstream in(m_dir.Path() + "/log/" + m_name + ".log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::vector<std::string> Env(const std::vector<std::string>& command) const {
        const std::string& d = m_dir.Path();
        std::vector<std::string> args = {"HOME=" + d,
                                         "RABBITMQ_NODENAME=" + m_name,
                                         "RABBITMQ_NODE_PORT=" + std::to_string(m_amqp),
                                         "RABBITMQ_DIST_PORT=" + std::to_string(FreePort()),
                                         "RABBITMQ_BASE=" + d,
                                         "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
                                         "RABBITMQ_LOG_BASE=" + d + "/log",
                                         "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
                                         "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq",
                                         "RABBITMQ_PID_FILE=" + d + "/pid",
                                         "RABBITMQ_FEATURE_FLAGS_FILE=" + d + "/feature_flags"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    TempDir m_dir;
    std::string m_name;
    unsigned short m_mqtt, m_amqp;
    std::unique_ptr<ToolProcess> m_process;
};

// Clustered RabbitMQ nodes: orvod falls back to MQTT 3.1.1, the node it uses crashes mid-move,
// it moves to the next, and live statuses, what was recorded meanwhile and commands go through
// there.
TEST(MqttRabbit, FailoverBetweenTwoClusteredNodesMidMove) {
    if (access(kRabbitServer, X_OK) != 0) GTEST_SKIP() << "no " << kRabbitServer;
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    // Three nodes: with two, the one left has no majority for its cluster-wide state and stops
    // routing for minutes.
    RabbitNode first("orvoa"), second("orvob"), third("orvoc");
    if (!first.Up() || !second.Up() || !third.Up())
        GTEST_SKIP() << "RabbitMQ does not start here:\n" << first.Log();
    ASSERT_TRUE(second.Join(first)) << second.Log();
    ASSERT_TRUE(third.Join(first)) << third.Log();
    Watcher onSecond(second.Port(), "orvo/m1/#");
    ASSERT_TRUE(onSecond.Ready());
    Daemon daemon(DaemonArgs(sim.Device(),
                             "mqtt://127.0.0.1:" + std::to_string(first.Port()) +
                                 ",mqtt://127.0.0.1:" + std::to_string(second.Port()),
                             {"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("connected to 127.0.0.1:" + std::to_string(first.Port()) + " with MQTT 3.1.1"))
        << daemon.Log();
    // Through the cluster: published on the first node, seen on the second.
    ASSERT_FALSE(onSecond.WaitFor([](const Message& m) { return IsLiveStatus(m, 1); }).topic.empty());
    ASSERT_TRUE(Publish(first.Port(), Topic(MqttTopic::command, "m1", 1, 1),
                        R"({"id":"spin","op":"rotate","velocity":400})"));
    ASSERT_EQ(onSecond.WaitFor([](const Message& m) { return IdIs(m, "spin"); }).Json()["ok"], true);

    int64_t crashed = NowMs();
    first.Crash();
    ASSERT_TRUE(daemon.LogSays("connected to 127.0.0.1:" + std::to_string(second.Port()), 1,
                               std::chrono::seconds(60)))
        << daemon.Log();
    // A subscriber that stayed on a surviving node is not to be trusted after the crash (RabbitMQ
    // 3.10 may redeliver it old QoS 1 messages); a new one sees what the daemon publishes there now.
    Watcher fresh(second.Port(), "orvo/m1/#");
    ASSERT_TRUE(fresh.Ready());
    Message live = fresh.WaitFor(
        [&](const Message& m) { return IsLiveStatus(m, 1) && m.Json()["sampled"].get<int64_t>() > crashed; },
        std::chrono::seconds(90));
    daemon.LogSays("\x01", 1, std::chrono::milliseconds(200));  // takes in the log so far
    ASSERT_FALSE(live.topic.empty()) << daemon.Log();
    double liveMs = double(NowMs() - crashed);
    // The second node's retained availability, for a subscriber without wildcards (RabbitMQ gives
    // retained messages to no other).
    Watcher availability(second.Port(), Topic(MqttTopic::availability, "m1"));
    EXPECT_EQ(
        availability.WaitFor([](const Message& m) { return m.topic == Topic(MqttTopic::availability, "m1"); })
            .payload,
        "online");
    std::set<int64_t> historical;
    for (const Message& m : onSecond.Messages()) {
        json j = m.Json();
        if (m.topic == Topic(MqttTopic::status, "m1", 1, 1) && j.is_object() && j.value("historical", false))
            historical.insert(j["sampled"].get<int64_t>());
    }
    std::cout << "RabbitMQ failover: live status from the second node " << liveMs
              << " ms after the first crashed, " << historical.size()
              << " distinct historical statuses forwarded" << std::endl;
    RecordProperty("rabbit_failover_live_ms", std::to_string(liveMs));
    ASSERT_TRUE(
        Publish(second.Port(), Topic(MqttTopic::command, "m1", 1, 1), R"({"id":"halt","op":"stop"})"));
    EXPECT_EQ(fresh.WaitFor([](const Message& m) { return IdIs(m, "halt"); }).Json()["ok"], true);
}

}  // namespace
