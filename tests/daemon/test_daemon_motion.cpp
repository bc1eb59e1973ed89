// Motion whose commander has gone: a jog whose renewals stop or whose WebSocket is cut, a frame client
// killed during a rotation, and the daemon itself killed with -9, after which the service's
// ExecStopPost line stops what it had set moving. The speeds are read back from the simulator.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DaemonClients.h"
#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;
using std::chrono::steady_clock;

constexpr int kJogSpeed = 2500;

// The module's actual speed as the daemon reads it from the simulator; none when it did not answer.
std::optional<int> SpeedOf(const Daemon& daemon, int module = 1) {
    HttpReply reply =
        Http(daemon.HttpPort(), verb::get, "/api/buses/3/modules/" + std::to_string(module) + "/status");
    if (reply.status != 200) return std::nullopt;
    return reply.body["status"]["speed"].get<int>();
}

bool Turning(const Daemon& daemon) {
    std::optional<int> speed = SpeedOf(daemon);
    return speed && *speed != 0;
}

bool Standing(const Daemon& daemon) {
    std::optional<int> speed = SpeedOf(daemon);
    return speed && *speed == 0;
}

json Jog(int speed) {
    return {{"op", "jog"}, {"bus", 3}, {"module", 1}, {"speed", speed}};
}

// The next jog message (its start, its end), skipping samples and the rest.
json NextJog(WsClient& ws) {
    return ws.ReadType("jog");
}

// Held, the jog turns the module; released, it stops; when the renewals stop it stops by itself,
// no sooner than the bound, and a renewal that comes after does not start it again until released.
TEST(DaemonJog, MovesWhileHeldAndStopsOnReleaseDeadmanAndHiddenPage) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    constexpr int kDeadmanMs = 300;
    Daemon daemon({"--bus", "port=3,device=" + sim.Device(), "--http", "0", "--jog-deadman-ms",
                   std::to_string(kDeadmanMs)});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    WsClient ws(daemon.HttpPort(), "");
    ASSERT_TRUE(ws.Connected());

    // Renewed as the page does, every 100 ms, while the status is read between renewals.
    auto hold = [&](int speed, const std::function<bool()>& until) {
        return WaitUntil([&] {
            ws.Send(Jog(speed));
            return until();
        });
    };
    ws.Send(Jog(kJogSpeed));
    json started = NextJog(ws);
    EXPECT_EQ(started["state"], "moving") << started.dump();
    EXPECT_EQ(started["result"], ORVO_SUCCESS);
    EXPECT_TRUE(hold(kJogSpeed, [&] { return Turning(daemon); }));
    ws.Send(Jog(0));
    EXPECT_EQ(NextJog(ws)["reason"], "released");
    EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); }));

    // The renewals stop: the deadman ends it, no sooner than its bound after the last one.
    ws.Send(Jog(-kJogSpeed));
    EXPECT_EQ(NextJog(ws)["state"], "moving");
    EXPECT_TRUE(hold(-kJogSpeed, [&] { return Turning(daemon); }));
    ws.Send(Jog(-kJogSpeed));
    const steady_clock::time_point lastRenewal = steady_clock::now();
    json ended = NextJog(ws);
    EXPECT_GE(steady_clock::now() - lastRenewal, std::chrono::milliseconds(kDeadmanMs));
    EXPECT_EQ(ended["state"], "stopped");
    EXPECT_EQ(ended["reason"], "deadman");
    EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); }));
    // A renewal late from the page starts nothing: the jog must be released first.
    ws.Send(Jog(-kJogSpeed));
    json refused = ws.ReadType("error");
    EXPECT_NE(refused["error"].get<std::string>().find("deadman"), std::string::npos) << refused.dump();
    EXPECT_TRUE(Standing(daemon));
    ws.Send(Jog(0));

    // The page hidden: the jog ends at once.
    ws.Send(Jog(kJogSpeed));
    EXPECT_EQ(NextJog(ws)["state"], "moving");
    EXPECT_TRUE(hold(kJogSpeed, [&] { return Turning(daemon); }));
    ws.Send({{"op", "visibility"}, {"hidden", true}});
    EXPECT_EQ(NextJog(ws)["reason"], "hidden");
    EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); }));

    // Without the module's bus, or a speed out of range: refused, named.
    ws.Send({{"op", "jog"}, {"bus", 9}, {"module", 1}, {"speed", 100}});
    EXPECT_EQ(ws.ReadType("error")["error"], "no such bus");
    ws.Send({{"op", "jog"}, {"bus", 3}, {"module", 1}, {"speed", INT32_MIN}});
    EXPECT_NE(ws.ReadType("error")["error"].get<std::string>().find("speed"), std::string::npos);
}

// A jog whose WebSocket is cut stops at once, whatever the bus's policy for departed clients.
TEST(DaemonJog, CutWebSocketStopsTheJog) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    // A deadman far beyond the test's waits: only the cut can have stopped it.
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",departed=leave", "--http", "0",
                   "--jog-deadman-ms", "10000"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    {
        WsClient ws(daemon.HttpPort(), "");
        ASSERT_TRUE(ws.Connected());
        ws.Send(Jog(kJogSpeed));
        EXPECT_EQ(NextJog(ws)["state"], "moving");
        EXPECT_TRUE(WaitUntil([&] { return Turning(daemon); }));
    }  // the socket closes here, with no close frame: as a page whose network went
    EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); }));
    EXPECT_TRUE(daemon.ErrSays("ended (closed)")) << daemon.Err();
}

// A frame client that set a module rotating is killed: under the default policy the daemon stops
// the module; under "leave" it keeps turning. A rotation that another client took over is that
// client's, and stays when the first one goes.
TEST(DaemonDeparted, KilledFrameClientsRotationFollowsThePolicy) {
    struct Case {
        const char* policy;  // none: the default
        bool stops;
    };
    for (const Case& c : {Case{nullptr, true}, Case{"stop", true}, Case{"leave", false}}) {
        SCOPED_TRACE(c.policy ? c.policy : "default");
        SimProcess sim({"--ids", "1,2"});
        ASSERT_TRUE(sim.Started());
        std::vector<std::string> args = {"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"};
        if (c.policy) args.insert(args.end(), {"--departed", c.policy});
        Daemon daemon(args);
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();

        // The client in a process of its own, killed with -9 once its rotations were answered.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const unsigned short port = daemon.FramePort(3);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            FrameClient client(port);
            bool answered = client.Connected();
            for (unsigned char id : {1, 2}) {
                answered = answered && client.Send(MakeFrame(id, 1, 0, 0, 3000)) && client.Read().has_value();
            }
            const char word = answered ? 'y' : 'n';
            (void)!write(ready[1], &word, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char word = 0;
        ASSERT_EQ(read(ready[0], &word, 1), 1);
        close(ready[0]);
        ASSERT_EQ(word, 'y');
        // Module 2 taken over by another client: it is not the departed client's to stop.
        ASSERT_EQ(
            Http(daemon.HttpPort(), verb::post, "/api/buses/3/modules/2/rotate", {{"velocity", 2000}}).status,
            200u);
        EXPECT_TRUE(WaitUntil([&] { return Turning(daemon); }));
        // Who moved what, as the API shows it.
        json moving = Http(daemon.HttpPort(), verb::get, "/api/buses").body[0]["moving"];
        ASSERT_EQ(moving.size(), 2u) << moving.dump();
        EXPECT_EQ(moving[0]["owner"].get<std::string>().rfind("tcp:127.0.0.1:", 0), 0u) << moving.dump();
        EXPECT_EQ(moving[0]["kind"], "rotation");
        EXPECT_EQ(moving[1]["owner"], "http:127.0.0.1") << moving.dump();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(daemon.ErrSays(" left")) << daemon.Err();
        if (c.stops) {
            EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); })) << daemon.Err();
            EXPECT_TRUE(daemon.ErrSays("has gone; stopping module 1")) << daemon.Err();
        } else {
            // What the daemon does on the departure runs ahead of this status read: still turning.
            EXPECT_TRUE(Turning(daemon));
        }
        std::optional<int> other = SpeedOf(daemon, 2);
        EXPECT_TRUE(other && *other != 0) << "module 2 was stopped with the client that no longer owned it";
    }
}

// orvoctl rotate through the daemon is a frame client that goes when orvoctl exits: its rotation
// stops, unless it asked with --keep to leave it running.
TEST(DaemonDeparted, OrvoctlRotateStopsWhenItExitsUnlessKept) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    MapPort(7, "tcp://127.0.0.1:" + std::to_string(daemon.FramePort(3)));
    const std::string wait = std::to_string(kReplyTimeoutMs);

    ToolResult plain = RunTool({"-p", "7", "-t", wait, "rotate", "right", "3000"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_TRUE(WaitUntil([&] { return Standing(daemon); })) << daemon.Err();

    ToolResult kept = RunTool({"-p", "7", "-t", wait, "rotate", "right", "3000", "--keep"});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    ASSERT_TRUE(daemon.ErrSays("left running when it goes")) << daemon.Err();
    // Its departure has been dealt with once its connection's end is in the log; the status read
    // after it goes behind whatever that queued.
    ASSERT_TRUE(WaitUntil([&] {
        daemon.Pump();
        const std::string& err = daemon.Err();
        return err.rfind(" left") != std::string::npos &&
               err.rfind(" left") > err.rfind("left running when it goes");
    }));
    EXPECT_TRUE(Turning(daemon));

    // A kept rotation is stopped by hand, as the help says.
    ToolResult stop = RunTool({"-p", "7", "-t", wait, "stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
}

// orvod killed with -9 during a rotation commanded over the WebSocket: the service's ExecStopPost
// line, as the unit file has it, stops the module straight through the device.
TEST(DaemonService, KilledDaemonsRotationIsStoppedByExecStopPost) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    const std::string dir = ::testing::TempDir() + "orvod-state-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string config = dir + "/orvod.json";
    std::ofstream(config) << json{{"buses", {{{"port", 3}, {"device", sim.Device()}}}}, {"http", 0}}.dump();
    const std::string stateDirectory = "STATE_DIRECTORY=" + dir;
    {
        Daemon daemon({"--config", config}, {"/usr/bin/env", stateDirectory});
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        WsClient ws(daemon.HttpPort(), "");
        ASSERT_TRUE(ws.Connected());
        json reply = ws.Request("POST", "/api/buses/3/modules/1/rotate", {{"velocity", 3000}});
        ASSERT_EQ(reply["status"], 200) << reply.dump();
        EXPECT_TRUE(WaitUntil([&] { return Turning(daemon); }));
        std::ifstream record(dir + "/orvod-moving.json");
        std::stringstream text;
        text << record.rdbuf();
        EXPECT_NE(text.str().find("\"moving\":[1]"), std::string::npos) << text.str();
        daemon.Signal(SIGKILL);
        daemon.Finish();
    }
    // The unit's line with the install's paths made this build's and this test's.
    std::ifstream unit(ORVOD_SERVICE_IN);
    std::string line, command;
    while (std::getline(unit, line)) {
        if (line.rfind("ExecStopPost=", 0) == 0) command = line.substr(std::string("ExecStopPost=").size());
    }
    ASSERT_FALSE(command.empty()) << "no ExecStopPost= in " << ORVOD_SERVICE_IN;
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = command.find(from);
        ASSERT_NE(at, std::string::npos) << command;
        command.replace(at, from.size(), to);
    };
    replace("@CMAKE_INSTALL_FULL_BINDIR@/orvod", ORVOD_PATH);
    replace("@CMAKE_INSTALL_FULL_SYSCONFDIR@/orvod/orvod.json", config);
    // Run as systemd runs it: a shell-free line, with the state directory in the environment.
    auto runLine = [&] {
        ToolProcess line("/bin/sh", {"-c", command}, false, false, {"/usr/bin/env", stateDirectory});
        return line.Finish();
    };
    ToolResult stop = runLine();
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.err.find("module 1 stopped"), std::string::npos) << stop.err;

    MapPort(3, sim.Device());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(3, 115200), 1);
    ORVOTech_QDRV_SetTimeout(3, kReplyTimeoutMs);
    int speed = -1;
    EXPECT_EQ(ORVOTech_QDRV_Sync_GetActualSpeed(3, 1, speed), ORVO_SUCCESS);
    EXPECT_EQ(speed, 0);
    ORVOTech_QDRV_CloseComm(-1);
    // Once stopped it is off the record: the next run of the line has nothing to do.
    ToolResult again = runLine();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err.find("stopped"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace orvotest
