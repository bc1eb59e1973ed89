// orvod on a real mosquitto: statuses, commands and replies, refusals, the last will, a broker
// that goes away and comes back, TLS with credentials. The modules are the real simulator's; the
// other side of the broker is mosquitto_sub and mosquitto_pub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <thread>

#include "MqttClient.h"
#include "MqttHarness.h"
#include "MqttTopics.h"
#include "SimProcess.h"

using namespace orvotest;
using nlohmann::json;

namespace {

bool IsStatus(const Message& m, int module, const std::function<bool(const json&)>& fields = nullptr) {
    if (m.topic != orvod::Topic(orvod::MqttTopic::status, "m1", 1, module)) return false;
    json j = m.Json();
    if (!j.is_object() || j.value("result", 0) != 100 || !j["status"].is_object()) return false;
    return !fields || fields(j["status"]);
}

bool IsReply(const Message& m, int module, const json& id) {
    if (m.topic != orvod::Topic(orvod::MqttTopic::reply, "m1", 1, module)) return false;
    json j = m.Json();
    return j.is_object() && j["id"] == id;
}

// Every daemon of the suite, also those of the tests without the fixture.
class SanitizerCheck : public ::testing::Environment {
  public:
    void TearDown() override {
        for (const std::string& report : SanitizerReports()) ADD_FAILURE() << "orvod: " << report;
    }
};
const auto* const g_sanitizerCheck = ::testing::AddGlobalTestEnvironment(new SanitizerCheck);

class MqttTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Started());
        ASSERT_TRUE(broker.Running());
    }

    std::vector<std::string> Args(const std::vector<std::string>& extra = {}, std::string device = {}) const {
        std::vector<std::string> args = {
            "--bus",
            "port=1,device=" + (device.empty() ? sim.Device() : device) + ",tcp=0",
            "--http",
            "-1",
            "--mqtt",
            "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
            "--mqtt-machine",
            "m1",
            "--mqtt-rate",
            "20",
            "--mqtt-scan",
            "3",
            "--mqtt-retry-max",
            "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    SimProcess sim{{"--ids", "1,2"}};
    Broker broker;
};

TEST_F(MqttTest, StatusRetainedAndFollowsAMove) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(Args({"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();

    ASSERT_EQ(watcher
                  .WaitFor([](const Message& m) {
                      return m.topic == orvod::Topic(orvod::MqttTopic::availability, "m1");
                  })
                  .payload,
              "online");
    for (int module : {1, 2}) {
        Message status = watcher.WaitFor([&](const Message& m) { return IsStatus(m, module); });
        ASSERT_FALSE(status.topic.empty()) << daemon.Log();
        json j = status.Json();
        EXPECT_EQ(j["version"], "ORVO1.00");
        EXPECT_EQ(j["machine"], "m1");
        EXPECT_GT(j["sampled"].get<int64_t>(), 0);
        EXPECT_EQ(j["status"]["pos"], 0);
    }
    Message info = watcher.WaitFor([](const Message& m) {
        return m.topic == orvod::Topic(orvod::MqttTopic::info, "m1") &&
               m.Json()["buses"][0]["modules"].size() == 2;
    });
    EXPECT_FALSE(info.topic.empty());

    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                        R"({"id":"mv-1","op":"move","position":3000})"));
    json reply = watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "mv-1"); }).Json();
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"], 100);
    EXPECT_EQ(reply["meaning"], "success");

    // The move is seen under way, then at its end; module 2 stays where it was.
    Message moving = watcher.WaitFor([](const Message& m) {
        return IsStatus(m, 1,
                        [](const json& s) { return s["moving"] == 1 && s["pos"] > 0 && s["pos"] < 3000; });
    });
    EXPECT_FALSE(moving.topic.empty()) << "no status during the move";
    Message arrived = watcher.WaitFor([](const Message& m) {
        return IsStatus(
            m, 1, [](const json& s) { return s["moving"] == 0 && s["pos"] == 3000 && s["reached"] == 1; });
    });
    ASSERT_FALSE(arrived.topic.empty()) << "no status at the end of the move";
    for (const Message& m : watcher.Messages()) {
        if (IsStatus(m, 2)) {
            EXPECT_EQ(m.Json()["status"]["pos"], 0);
        }
    }

    // A client that comes later gets the last status from the broker at once.
    Watcher late(broker.Port(), orvod::Topic(orvod::MqttTopic::status, "m1", 1, 1));
    Message retained = late.WaitFor([](const Message& m) { return IsStatus(m, 1); });
    ASSERT_FALSE(retained.topic.empty());
    EXPECT_EQ(retained.Json()["status"]["pos"], 3000);
}

TEST_F(MqttTest, ReadOnlyByDefaultAndMalformedCommandsChangeNothing) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(Args());
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsStatus(m, 1); }).topic.empty());
    sim.Control("history");  // from here on, every frame the bus sees is kept

    const std::string big =
        R"({"id":"big","op":"get","param":"maxspeed","pad":")" + std::string(70000, 'x') + "\"}";
    struct Case {
        const char* payload;
        json id;
        const char* error;  // start of the error; nullptr: answered with success
        json value;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"op":"move","position":500})", 1, "refused: ", {}},
        {R"({"id":2,"op":"rotate","velocity":-100})", 2, "refused: ", {}},
        {R"({"id":3,"op":"stop"})", 3, "refused: ", {}},
        {R"({"id":4,"op":"home"})", 4, "refused: ", {}},
        {R"({"id":5,"op":"set","param":"maxspeed","value":10})", 5, "refused: ", {}},
        {R"({"id":6,"op":"store","param":"maxspeed"})", 6, "refused: ", {}},
        {R"({"id":7,"op":"restore","param":4})", 7, "refused: ", {}},
        {R"({"id":"no-op"})", "no-op", "malformed: op is missing", {}},
        {R"({"id":"fly","op":"fly"})", "fly", "malformed: unknown op fly", {}},
        {R"({"id":"opnum","op":7})", "opnum", "malformed: op is missing", {}},
        {R"(["op","move"])", nullptr, "malformed: not a JSON object", {}},
        {big.c_str(), nullptr, "malformed: larger than 64 KiB", {}},
        {R"({"id":"nopar","op":"get","param":"nosuch"})",
         "nopar",
         "malformed: no parameter named nosuch",
         {}},
        {R"({"id":"path","op":"get","param":"../../stop"})", "path", "malformed: param", {}},
        {R"({"id":"kind","op":"get","param":"maxspeed","kind":7})", "kind", "malformed: kind", {}},
        {R"({"id":"get","op":"get","param":"maxspeed"})", "get", nullptr, 5000},
        {R"({"id":"getnum","op":"get","param":4})", "getnum", nullptr, 5000},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1), c.payload));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Replies without an id are told apart by their error.
        Message m = watcher.WaitFor([&](const Message& m) {
            return IsReply(m, 1, c.id) &&
                   (!c.id.is_null() || m.Json()["error"].get<std::string>().rfind(c.error, 0) == 0);
        });
        ASSERT_FALSE(m.topic.empty()) << "no reply";
        json reply = m.Json();
        if (c.error) {
            EXPECT_EQ(reply["ok"], false);
            ASSERT_TRUE(reply["error"].is_string()) << reply;
            EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
            EXPECT_FALSE(reply.contains("result")) << reply;
        } else {
            EXPECT_EQ(reply["ok"], true) << reply;
            EXPECT_EQ(reply["result"], 100);
            EXPECT_EQ(reply["value"], c.value);
            EXPECT_EQ(reply["number"], 4);
        }
    }
    // Only reads reached the bus: the status queries and the two parameter reads.
    std::string history = sim.Control("history");
    for (size_t at = 3; at + 18 <= history.size(); at += 19) {
        std::string cmd = history.substr(at + 2, 2);
        EXPECT_TRUE(cmd == "06" || cmd == "0F" || cmd == "0f" || cmd == "41") << history.substr(at, 18);
    }
}

TEST_F(MqttTest, AcceptedCommandsAreCheckedAndAnswered) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(Args({"--mqtt-accept", "parameters,stop"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsStatus(m, 2); }).topic.empty());

    struct Case {
        int module;
        const char* payload;
        const char* id;
        const char* error;
        int result;
    };
    const std::vector<Case> cases = {
        {2, R"({"id":"set","op":"set","param":"maxspeed","value":1234})", "set", nullptr, 100},
        {2, R"({"id":"setstr","op":"set","param":"maxspeed","value":"fast"})", "setstr", "malformed: value",
         0},
        {2, R"({"id":"setbig","op":"set","param":"maxspeed","value":99999999999})", "setbig",
         "malformed: value", 0},
        {2, R"({"id":"store","op":"store","param":"maxspeed"})", "store", nullptr, 100},
        {2, R"({"id":"stop","op":"stop"})", "stop", nullptr, 100},
        {2, R"({"id":"move","op":"move","position":5})", "move", "refused: ", 0},
        {7, R"({"id":"absent","op":"stop"})", "absent", nullptr, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ASSERT_TRUE(
            Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, c.module), c.payload));
        json reply = watcher.WaitFor([&](const Message& m) { return IsReply(m, c.module, c.id); }).Json();
        ASSERT_TRUE(reply.is_object()) << "no reply";
        if (c.error) {
            EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
        } else {
            EXPECT_EQ(reply["result"], c.result) << reply;
            EXPECT_EQ(reply["ok"], c.result == 100) << reply;
            EXPECT_TRUE(reply["meaning"].is_string()) << reply;
        }
    }
    // The value set is the module's now, and a parameter read on request says so.
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::paramGet, "m1", 1, 2, "maxspeed"), ""));
    json param = watcher
                     .WaitFor([](const Message& m) {
                         return m.topic == orvod::Topic(orvod::MqttTopic::param, "m1", 1, 2, "maxspeed");
                     })
                     .Json();
    EXPECT_EQ(param["value"], 1234) << param;
    EXPECT_EQ(param["number"], 4);
    EXPECT_EQ(param["result"], 100);
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::paramGet, "m1", 1, 1, "maxspeed"), ""));
    param = watcher
                .WaitFor([](const Message& m) {
                    return m.topic == orvod::Topic(orvod::MqttTopic::param, "m1", 1, 1, "maxspeed");
                })
                .Json();
    EXPECT_EQ(param["value"], 5000) << "module 1 was left alone";
    // A module gone silent shows so in its status; one scan that misses it keeps it, a second in a
    // row drops it and clears the retained status.
    sim.Control("silent 2 on");
    json silent = watcher
                      .WaitFor([](const Message& m) {
                          return m.topic == orvod::Topic(orvod::MqttTopic::status, "m1", 1, 2) &&
                                 m.Json().value("result", 0) == -3 && m.Json()["status"].is_null();
                      })
                      .Json();
    EXPECT_EQ(silent["meaning"], "time-out: no reply") << silent;
    // Each scan ends with the machine's info published again.
    const std::string infoTopic = orvod::Topic(orvod::MqttTopic::info, "m1");
    int infosBefore = 0;
    watcher.WaitFor(
        [&](const Message& m) {
            infosBefore += m.topic == infoTopic;
            return false;
        },
        std::chrono::milliseconds(0));
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::busCommand, "m1", 1),
                        R"({"id":"rescan","op":"scan"})"));
    json scanned = watcher
                       .WaitFor([](const Message& m) {
                           return m.topic == orvod::Topic(orvod::MqttTopic::busReply, "m1", 1);
                       })
                       .Json();
    EXPECT_EQ(scanned["ok"], true) << scanned;
    EXPECT_EQ(scanned["id"], "rescan");
    EXPECT_FALSE(watcher
                     .WaitFor([](const Message& m) {
                         return m.topic == orvod::Topic(orvod::MqttTopic::status, "m1", 1, 2) &&
                                m.Json().is_object() && m.Json().value("result", 0) == -3;
                     })
                     .topic.empty())
        << "one missed scan forgets no module";
    int infos = 0;
    const Message afterScan = watcher.WaitFor([&](const Message& m) {
        infos += m.topic == infoTopic;
        return infos > infosBefore;
    });
    ASSERT_EQ(afterScan.topic, infoTopic) << "the first scan ended";
    EXPECT_EQ(afterScan.Json()["buses"][0]["modules"].size(), 2u) << "module 2 kept through one missed scan";
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::busCommand, "m1", 1),
                        R"({"id":"again","op":"scan"})"));
    scanned = watcher
                  .WaitFor([](const Message& m) {
                      return m.topic == orvod::Topic(orvod::MqttTopic::busReply, "m1", 1) &&
                             m.Json().is_object() && m.Json()["id"] == "again";
                  })
                  .Json();
    EXPECT_EQ(scanned["ok"], true) << scanned;
    EXPECT_FALSE(watcher
                     .WaitFor([](const Message& m) {
                         return m.topic == orvod::Topic(orvod::MqttTopic::status, "m1", 1, 2) &&
                                m.payload == "(null)";
                     })
                     .topic.empty());
    EXPECT_FALSE(watcher
                     .WaitFor([](const Message& m) {
                         return m.topic == orvod::Topic(orvod::MqttTopic::info, "m1") &&
                                m.Json()["buses"][0]["modules"].size() == 1;
                     })
                     .topic.empty());
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::busCommand, "m1", 1),
                        R"({"id":"bad","op":"move"})"));
    EXPECT_EQ(watcher
                  .WaitFor([](const Message& m) {
                      return m.topic == orvod::Topic(orvod::MqttTopic::busReply, "m1", 1) &&
                             m.Json()["id"] == "bad";
                  })
                  .Json()["ok"],
              false);
    // A bus this machine does not have is answered too.
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 9, 1),
                        R"({"id":"bus9","op":"stop"})"));
    json other = watcher
                     .WaitFor([](const Message& m) {
                         return m.topic == orvod::Topic(orvod::MqttTopic::reply, "m1", 9, 1);
                     })
                     .Json();
    EXPECT_EQ(other["ok"], false);
}

// A flood of commands from the broker takes the bus as one client does: a frame client's command
// that comes in the middle of it is served in the middle of it, not after it.
TEST_F(MqttTest, ACommandFloodLeavesOtherClientsTheirTurn) {
    // Modules that take 5 ms to answer, so that the flood queues up in the daemon.
    SimProcess slow({"--ids", "1,2", "--reply-delay", "5"});
    ASSERT_TRUE(slow.Started());
    Watcher watcher(broker.Port(), orvod::Topic(orvod::MqttTopic::reply, "m1", 1, 1));
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(Args({"--mqtt-accept", "parameters", "--reply-window", "0"}, slow.Device()));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("MQTT: bus 1: 2 module(s)"));
    FrameClient client(daemon.FramePort(1));
    ASSERT_TRUE(client.Connected());
    slow.Control("history");

    const int flood = 200;
    std::thread publisher([&] {
        Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                R"({"id":"f","op":"set","param":"maxcurrent","value":100})", flood);
    });
    publisher.join();  // the whole flood is at the broker, and most of it queued in the daemon
    bool started = !watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "f"); }).topic.empty();
    std::array<unsigned char, 9> reply{};
    bool answered = started && client.Exchange(MakeFrame(2, 6, 4, 0, 0), reply);
    ASSERT_TRUE(started) << "no reply to the flood";
    EXPECT_TRUE(answered);
    size_t replies = 0;
    EXPECT_TRUE(WaitUntil([&] {
        replies = 0;
        for (const Message& m : watcher.Messages()) replies += IsReply(m, 1, "f") && m.Json()["ok"] == true;
        return replies >= static_cast<size_t>(flood);
    })) << replies;

    // The frames of the flood (module 1, command 5) that the bus saw after the frame client's.
    std::string history = slow.Control("history");
    int after = -1;
    for (size_t at = 3; at + 18 <= history.size(); at += 19) {
        std::string frame = history.substr(at, 6);
        if (frame == "020604" && after < 0) after = 0;  // the frame client's; the statuses never read 4
        if (frame == "010506" && after >= 0) ++after;
    }
    ASSERT_GE(after, 0) << "the frame client's frame is not in the bus's history";
    EXPECT_GT(after, 0) << "the frame client waited for the whole flood";
}

// An MQTT commander has no connection to orvod that could go; its own last will can stop what it
// set moving: killed, the broker publishes the will, a stop to the module, which orvod takes as any.
TEST_F(MqttTest, CommandersLastWillStopsItsRotation) {
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon(Args({"--mqtt-accept", "motion"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    const std::string command = orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1);
    // The commander: a client whose will is the stop; connected once it has a message of its own.
    ToolProcess commander(MOSQUITTO_SUB_PATH, {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t",
                                               "commander/check", "--will-topic", command, "--will-payload",
                                               R"({"id":"will","op":"stop"})", "--will-qos", "1"});
    ASSERT_TRUE(WaitUntil([&] {
        Publish(broker.Port(), "commander/check", "here");
        commander.Pump(50);
        return commander.Out().find("here") != std::string::npos;
    }));
    ASSERT_TRUE(Publish(broker.Port(), command, R"({"id":"turn","op":"rotate","velocity":1500})"));
    ASSERT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "turn"); }).Json()["ok"], true);
    ASSERT_FALSE(
        watcher.WaitFor([](const Message& m) { return IsStatus(m, 1) && m.Json()["status"]["speed"] != 0; })
            .topic.empty());
    // A status published after the commander went: those before it were of the rotation.
    size_t index = 0;
    const size_t after = watcher.Messages().size();
    commander.Signal(SIGKILL);
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "will"); }).Json()["ok"], true);
    EXPECT_FALSE(watcher
                     .WaitFor([&](const Message& m) {
                         return index++ >= after && IsStatus(m, 1) && m.Json()["status"]["speed"] == 0;
                     })
                     .topic.empty())
        << daemon.Log();
}

// Killed, the broker marks the machine offline by its last will; stopped, it says so itself.
TEST_F(MqttTest, OfflineWhenTheDaemonEnds) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        // A terminal of its own: a killed daemon leaves its exclusive mode on the one it had.
        SimProcess own({"--ids", "1"});
        ASSERT_TRUE(own.Started());
        Watcher watcher(broker.Port(), "orvo/m1/#");
        ASSERT_TRUE(watcher.Ready());
        Daemon daemon(Args({"--mqtt-accept", "motion"}, own.Device()));
        ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
        ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return m.payload == "online"; }).topic.empty());
        // A motor set turning from the broker is one that the daemon moved.
        ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                            R"({"id":"turn","op":"rotate","velocity":1000})"));
        ASSERT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "turn"); }).Json()["ok"], true);
        own.Control("history");
        daemon.Signal(sig);
        ASSERT_FALSE(watcher
                         .WaitFor([](const Message& m) {
                             return m.topic == orvod::Topic(orvod::MqttTopic::availability, "m1") &&
                                    m.payload == "offline";
                         })
                         .topic.empty());
        ToolResult end = daemon.Finish();
        EXPECT_EQ(end.exitCode, sig == SIGKILL ? 128 + SIGKILL : 0) << end.err;
        std::string history = own.Control("history");
        if (sig == SIGTERM) {
            ASSERT_GE(history.size(), 21u) << history;
            EXPECT_EQ(history.substr(history.size() - 18, 4), "0103")
                << "the last frame is not a stop: " << history;
        }
        Watcher late(broker.Port(), orvod::Topic(orvod::MqttTopic::availability, "m1"));
        EXPECT_EQ(late.WaitFor([](const Message&) { return true; }).payload, "offline") << "retained";
    }
}

TEST_F(MqttTest, BrokerRestartLosesNoExchangeAndPublishingResumes) {
    // The client below waits as long as it takes, so the daemon must not drop a reply that came
    // late because its command queued behind a probe of an absent module.
    Daemon daemon(Args({"--mqtt-accept", "motion", "--reply-window", "0"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_TRUE(daemon.LogSays("MQTT: connected"));
    FrameClient client(daemon.FramePort(1));
    ASSERT_TRUE(client.Connected());

    // A frame client keeps the bus busy the whole time: every exchange must be answered.
    std::atomic<bool> run{true};
    std::atomic<int> done{0}, failed{0};
    std::string firstFailure;  // written by the traffic thread before failed rises
    std::thread traffic([&] {
        std::array<unsigned char, 9> reply{};
        for (int i = 0; run; ++i) {
            bool answered = client.Exchange(MakeFrame(2, 5, 140, 0, i % 8), reply);
            bool ok = answered && reply[1] == 2 && reply[2] == 100;
            if (!ok && failed == 0) {
                firstFailure = "exchange " + std::to_string(i) +
                               (answered ? ": reply " + Hex(reply.data(), 9) : ": no reply");
            }
            (ok ? done : failed)++;
        }
    });
    StopAndJoin joined(traffic, [&] { run = false; });
    auto exchangesAfter = [&](int count) {
        int from = done;
        return WaitUntil([&] { return done >= from + count || failed > 0; });
    };
    EXPECT_TRUE(exchangesAfter(50));
    broker.Stop();
    EXPECT_TRUE(daemon.LogSays("MQTT: lost the broker"));
    EXPECT_TRUE(exchangesAfter(200)) << "the bus stalled while the broker was away";
    ASSERT_TRUE(broker.Start());
    EXPECT_TRUE(daemon.LogSays("MQTT: connected", 2));
    int64_t restartedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          60000;

    // The restarted broker kept nothing: the daemon publishes everything again, and commands work.
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    Message status = watcher.WaitFor([](const Message& m) { return IsStatus(m, 1); });
    ASSERT_FALSE(status.topic.empty());
    EXPECT_GT(status.Json()["sampled"].get<int64_t>(), restartedMs);
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                        R"({"id":"after","op":"move","position":100})"));
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 1, "after"); }).Json()["ok"], true);
    EXPECT_TRUE(exchangesAfter(50));
    run = false;
    traffic.join();
    EXPECT_EQ(failed, 0) << firstFailure << "\n" << daemon.Log();
}

// A broker that is not there at start is waited for.
TEST_F(MqttTest, BrokerLaterThanTheDaemon) {
    broker.Stop();
    Daemon daemon(Args());
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    EXPECT_TRUE(daemon.LogSays("MQTT: cannot reach the broker"));
    ASSERT_TRUE(broker.Start());
    Watcher watcher(broker.Port(), "orvo/m1/#");
    ASSERT_TRUE(watcher.Ready());
    EXPECT_FALSE(watcher.WaitFor([](const Message& m) { return IsStatus(m, 2); }).topic.empty())
        << daemon.Log();
}

// One daemon follows the plant and shows every machine's modules on its page.
TEST_F(MqttTest, PlantPageShowsEveryMachine) {
    TempDir dir;  // the browser's profile
    SimProcess other({"--ids", "5"});
    ASSERT_TRUE(other.Started());
    std::vector<std::string> args = Args({"--mqtt-plant"});
    *std::find(args.begin(), args.end(), "-1") = "0";  // an HTTP port of its own
    Daemon viewer(args);
    ASSERT_TRUE(viewer.Ready()) << viewer.Diagnosis();
    std::vector<std::string> second = Args({}, other.Device());
    *(std::find(second.begin(), second.end(), "m1")) = "m2";
    *(std::find(second.begin(), second.end(), "3")) = "5";  // scan up to module 5
    Daemon machine2(second);
    ASSERT_TRUE(machine2.Ready()) << machine2.Diagnosis();

    auto plant = [&] {
        HttpAnswer answer = HttpGet(viewer.HttpPort(), "/api/plant");
        return answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
    };
    auto modulesOk = [](const json& machine, std::vector<std::string> keys) {
        for (const std::string& key : keys) {
            if (!machine.contains("modules") || !machine["modules"].contains(key) ||
                machine["modules"][key].value("result", 0) != 100)
                return false;
        }
        return true;
    };
    json seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen = plant();
            return seen.is_object() && seen["connected"] == true &&
                   seen["machines"]["m1"]["availability"] == "online" &&
                   seen["machines"]["m2"]["availability"] == "online" &&
                   modulesOk(seen["machines"]["m1"], {"1/1", "1/2"}) &&
                   modulesOk(seen["machines"]["m2"], {"1/5"});
        },
        std::chrono::seconds(20)))
        << seen.dump();
    EXPECT_EQ(seen["machines"]["m2"]["info"]["buses"][0]["modules"].size(), 1u) << seen.dump();

    machine2.Signal(SIGKILL);
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen = plant();
            return seen.is_object() && seen["machines"]["m2"]["availability"] == "offline";
        },
        std::chrono::seconds(20)))
        << seen.dump();

    for (const char* file : {"/plant.html", "/plant.js", "/plant.css"}) {
        HttpAnswer page = HttpGet(viewer.HttpPort(), file);
        EXPECT_EQ(page.status, 200) << file;
        EXPECT_FALSE(page.body.empty()) << file;
    }
    EXPECT_NE(HttpGet(viewer.HttpPort(), "/plant.html").body.find("plant.js"), std::string::npos);

    // The page in a real browser: Debian's Chromium, headless, its DOM once the page has drawn.
    if (access(CHROMIUM_PATH, X_OK) != 0) GTEST_SKIP() << "no " << CHROMIUM_PATH;
    std::string url = "http://127.0.0.1:" + std::to_string(viewer.HttpPort()) + "/plant.html";
    std::string dom;
    EXPECT_TRUE(WaitUntil(
        [&] {
            ToolProcess browser(CHROMIUM_PATH, {"--headless", "--no-sandbox", "--disable-gpu",
                                                "--user-data-dir=" + dir.Path(), "--virtual-time-budget=3000",
                                                "--dump-dom", url});
            dom = browser.Finish(std::chrono::seconds(60)).out;
            return dom.find("<span>m2</span><span class=\"state offline\">offline</span>") !=
                       std::string::npos &&
                   dom.find("<span>m1</span><span class=\"state online\">online</span>") !=
                       std::string::npos &&
                   dom.find("<td>1/5</td>") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << dom;
    EXPECT_NE(dom.find("1 of 2 machines online"), std::string::npos) << dom;
    // Kept beside the test program, as the artefact of the run.
    char self[4096] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string beside = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string("./x");
    beside = beside.substr(0, beside.rfind('/') + 1) + "plant-page.png";
    ToolProcess screenshot(CHROMIUM_PATH, {"--headless", "--no-sandbox", "--disable-gpu",
                                           "--user-data-dir=" + dir.Path(), "--virtual-time-budget=3000",
                                           "--window-size=1100,420", "--screenshot=" + beside, url});
    EXPECT_EQ(screenshot.Finish(std::chrono::seconds(60)).exitCode, 0);
}

// The configuration file carries the same settings; the command line wins over it.
TEST_F(MqttTest, SettingsFromTheConfigurationFile) {
    TempDir dir;
    json config = {{"buses", {{{"port", 1}, {"device", sim.Device()}, {"tcp", 0}}}},
                   {"http", -1},
                   {"mqtt",
                    {{"url", "mqtt://127.0.0.1:" + std::to_string(broker.Port())},
                     {"machine", "from-file"},
                     {"accept", "stop"},
                     {"scan", 2},
                     {"heartbeat", 0.3}}}};
    Watcher watcher(broker.Port(), "orvo/#");
    ASSERT_TRUE(watcher.Ready());
    Daemon daemon({"--config", dir.Write("orvod.json", config.dump()), "--mqtt-machine", "m1"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
    ASSERT_FALSE(watcher.WaitFor([](const Message& m) { return IsStatus(m, 2); }).topic.empty())
        << daemon.Log();
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 2),
                        R"({"id":"s","op":"stop"})"));
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 2),
                        R"({"id":"m","op":"move","position":1})"));
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 2, "s"); }).Json()["ok"], true);
    EXPECT_EQ(watcher.WaitFor([](const Message& m) { return IsReply(m, 2, "m"); }).Json()["ok"], false);
    // Nothing changes at rest, yet the status comes again at the heartbeat.
    std::set<int64_t> samples;
    EXPECT_TRUE(WaitUntil([&] {
        for (const Message& m : watcher.Messages()) {
            if (IsStatus(m, 1)) samples.insert(m.Json()["sampled"].get<int64_t>());
        }
        return samples.size() >= 3;
    }));
    for (const Message& m : watcher.Messages()) EXPECT_NE(m.topic.rfind("orvo/from-file/", 0), 0u) << m.topic;
}

// Command lines that must be refused before anything starts, saying why and showing no secret.
TEST(MqttOptions, RefusedWithAReason) {
    TempDir dir;
    std::string open = dir.Write("open", "user\nsecret-word\n", 0644);
    std::string empty = dir.Write("empty", "", 0600);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--mqtt", "mqtt://user:secret-word@127.0.0.1"}, "visible to every user"},
        {{"--mqtt", "tcp://127.0.0.1"}, "mqtt://host"},
        {{"--mqtt", "mqtt://127.0.0.1:0"}, "the port is 1 to 65535"},
        {{"--mqtt", "mqtts://127.0.0.1"}, "needs --mqtt-ca"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/hostname"}, "need an mqtts:// URL"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", open}, "other users may read it"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", empty}, "the user name goes on the first line"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", dir.Path() + "/none"}, "cannot be read"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-machine", "a/b"}, "--mqtt-machine"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-accept", "motion,fly"}, "fly is not one of"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-rate", "500"}, "--mqtt-rate: 500 is outside 0.1 to 50"},
        {{"--sparkplug-group", "plant"}, "need a broker: --mqtt URL"},
        {{"--homeassistant-prefix", "homeassistant"}, "need a broker: --mqtt URL"},
        {{"--mqtt", "mqtt://127.0.0.1", "--sparkplug-group", "a/b"}, "--sparkplug-group, --sparkplug-node"},
        {{"--mqtt", "mqtt://127.0.0.1", "--sparkplug-group", "g", "--sparkplug-node", "n+"},
         "--sparkplug-group, --sparkplug-node"},
        {{"--mqtt", "mqtt://127.0.0.1", "--homeassistant-prefix", "ha/#"}, "--homeassistant-prefix"},
        {{"--config", dir.Write("bad-key.json", R"({"mqtt": {"url": "mqtt://127.0.0.1", "pasword": "x"}})")},
         "unknown key pasword"},
        {{"--config", dir.Write("bad-rate.json", R"({"mqtt": {"url": "mqtt://127.0.0.1", "rate": 0}})")},
         "--mqtt-rate: 0 is outside"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--bus", "port=1,device=/dev/null", "--http", "-1", "--history",
                                         "off"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolProcess daemon(ORVOD_PATH, args);
        ToolResult result = daemon.Finish();
        SCOPED_TRACE(c.says);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("secret-word"), std::string::npos) << result.err;
    }
}

TEST(MqttOptions, BrokerUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const std::vector<Case> cases = {
        {"mqtt://broker.plant", true, "broker.plant", 1883, false},
        {"mqtts://broker.plant", true, "broker.plant", 8883, true},
        {"mqtt://10.0.0.5:1884/", true, "10.0.0.5", 1884, false},
        {"mqtts://[fd00::7]:8884", true, "fd00::7", 8884, true},
        {"mqtt://[::1]", true, "::1", 1883, false},
        {"mqtt://[::1", false, "", 0, false},
        {"mqtt://[::1]x", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://h:", false, "", 0, false},
        {"mqtt://[::1]:", false, "", 0, false},
        {"mqtt://h:65536", false, "", 0, false},
        {"mqtt://h:12x", false, "", 0, false},
        {"mqtt://h/topic", false, "", 0, false},
        {"MQTT://h", false, "", 0, false},
        {"ws://h", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        orvod::MqttSettings settings;
        std::string error;
        ASSERT_EQ(orvod::ParseMqttUrl(c.url, settings, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(settings.host, c.host);
        EXPECT_EQ(settings.nPort, c.port);
        EXPECT_EQ(settings.bTls, c.tls);
    }
}

// ---- TLS --------------------------------------------------------------------------------------

class Certificates {
  public:
    Certificates() {
        auto ssl = [&](std::vector<std::string> args) {
            ToolProcess openssl(OPENSSL_PATH, args);
            ToolResult result = openssl.Finish();
            if (result.exitCode != 0) error += result.err;
        };
        const std::string d = dir.Path() + "/";
        for (const char* ca : {"ca", "other-ca"}) {
            ssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", d + ca + ".key", "-out", d + ca + ".pem", "-days", "2", "-subj",
                 std::string("/CN=orvo test ") + ca});
        }
        ssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
        dir.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
        ssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "san.ext"});
        // The broker's password file from a plain one, hashed in place: no password on a command line.
        passwords = dir.Write("passwd", "plant:right-word\n");
        ToolProcess hash(MOSQUITTO_PASSWD_PATH, {"-U", passwords});
        if (hash.Finish().exitCode != 0) error += "mosquitto_passwd -U failed";
        chmod(d.c_str(), 0755);  // the broker may drop to the mosquitto user
        for (const char* file : {"server.key", "passwd"}) chmod((d + file).c_str(), 0644);
    }
    std::string Path(const std::string& name) const { return dir.Path() + "/" + name; }
    TempDir dir;
    std::string passwords;
    std::string error;
};

TEST(MqttTls, ConnectsOnlyWithTheRightCaAndCredentials) {
    Certificates certificates;
    ASSERT_EQ(certificates.error, "");
    unsigned short tlsPort = FreePort();
    Broker broker("listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " +
                      certificates.Path("ca.pem") + "\ncertfile " + certificates.Path("server.pem") +
                      "\nkeyfile " + certificates.Path("server.key") +
                      "\nallow_anonymous false\npassword_file " + certificates.passwords + "\n",
                  {tlsPort});
    ASSERT_TRUE(broker.Running());
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir secrets;
    std::string right = secrets.Write("right", "plant\nright-word\n");
    std::string wrong = secrets.Write("wrong", "plant\nwrong-word\n");

    struct Case {
        const char* name;
        std::string ca;
        std::string credentials;  // empty: from the environment
        const char* logSays;
        bool online;
    };
    const std::vector<Case> cases = {
        {"file", certificates.Path("ca.pem"), right, "MQTT: connected to 127.0.0.1", true},
        {"environment", certificates.Path("ca.pem"), "", "MQTT: connected to 127.0.0.1", true},
        {"wrong CA", certificates.Path("other-ca.pem"), right, "certificate verify failed", false},
        {"wrong password", certificates.Path("ca.pem"), wrong, "refused the connection", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watcher watcher(broker.Port(), orvod::Topic(orvod::MqttTopic::availability, "m1"));
        ASSERT_TRUE(watcher.Ready());
        std::vector<std::string> args = {"--bus",          "port=1,device=" + sim.Device(),
                                         "--http",         "-1",
                                         "--mqtt",         "mqtts://127.0.0.1:" + std::to_string(tlsPort),
                                         "--mqtt-ca",      c.ca,
                                         "--mqtt-machine", "m1",
                                         "--mqtt-scan",    "1"};
        if (!c.credentials.empty()) {
            args.push_back("--mqtt-credentials");
            args.push_back(c.credentials);
        } else {
            setenv("ORVO_MQTT_USER", "plant", 1);
            setenv("ORVO_MQTT_PASSWORD", "right-word", 1);
        }
        Daemon daemon(args);
        unsetenv("ORVO_MQTT_USER");
        unsetenv("ORVO_MQTT_PASSWORD");
        ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();
        EXPECT_TRUE(daemon.LogSays(c.logSays)) << daemon.Log();
        if (c.online) {
            EXPECT_FALSE(
                watcher.WaitFor([](const Message& m) { return m.payload == "online"; }).topic.empty());
        }
        daemon.Signal(SIGTERM);
        ToolResult end = daemon.Finish();
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_EQ(end.err.find("right-word"), std::string::npos) << "a password in the log";
        EXPECT_EQ(end.err.find("wrong-word"), std::string::npos) << "a password in the log";
        if (!c.online) {
            // Its status never reached the plain listener, where everything the daemon publishes lands.
            for (const Message& m : watcher.Messages()) EXPECT_NE(m.payload, "online");
        }
    }
}

}  // namespace
