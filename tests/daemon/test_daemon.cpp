// orvod between the real simulator and real clients: frame-port clients, HTTP and WebSocket, at
// once on one bus; faults of the modules and of the clients; who may connect and command.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "DaemonClients.h"
#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr unsigned char kSetAxis = 5, kGetAxis = 6;
constexpr bool kSanitized = ORVOD_SANITIZED;
// The daemon's wait for a module's reply in the load tests: long enough that a loaded machine's
// answer is never a time-out. The late module answers after it, so its replies are strays, and
// well within the second for which the daemon still expects a late reply from it.
constexpr int kBusTimeoutMs = 150 * kSlowdown;
const std::string kBusTimeout = std::to_string(kBusTimeoutMs);
const std::string kLateFault = "late 2 " + std::to_string(kBusTimeoutMs + 100 * kSlowdown);

std::vector<std::string> BusArgs(const SimProcess& sim, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A client's check of one exchange: the reply is from the module asked, to the command sent, with
// the value expected.
::testing::AssertionResult Answers(const std::optional<Frame>& reply, const Frame& command, int expected) {
    if (!reply) return ::testing::AssertionFailure() << "no reply to " << Hex(command.data(), 9);
    if ((*reply)[1] != command[0] || (*reply)[3] != command[1] || (*reply)[2] != 100 ||
        FrameValue(*reply) != expected) {
        return ::testing::AssertionFailure() << "reply " << Hex(reply->data(), 9) << " to "
                                             << Hex(command.data(), 9) << ", expected value " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Each frame client writes its own parameter and reads it back, so a reply handed to the wrong
// client shows as a wrong value. Between them go frames to a silent module and to a module whose
// replies come after the daemon's time-out: they get no reply, and the late replies that reach the
// bus during other exchanges must go to nobody. WebSocket clients do the same through the API.
TEST(DaemonLoad, EveryReplyReachesItsAskerOnlyWithLateAndSilentModules) {
    SimProcess sim({"--ids", "1,2,5", "--fault", "silent 5 on", "--fault", kLateFault});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--timeout", kBusTimeout, "--reply-window", "0"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();

    constexpr int kFrameClients = 6, kWsClients = 2, kExchanges = 30;
    std::vector<std::string> failures(kFrameClients + kWsClients);
    std::vector<std::thread> clients;
    for (int k = 0; k < kFrameClients; ++k) {
        clients.emplace_back([&, k] {
            FrameClient client(daemon.FramePort(3));
            if (!client.Connected()) return void(failures[k] = "cannot connect");
            const unsigned char parameter = static_cast<unsigned char>(20 + k);
            for (int j = 0; j < kExchanges; ++j) {
                const int value = k * 100000 + j;
                Frame set = MakeFrame(1, kSetAxis, parameter, 0, value);
                Frame get = MakeFrame(1, kGetAxis, parameter, 0, 0);
                client.Send(set);
                if (j % 5 == 0) client.Send(MakeFrame(j % 10 ? 5 : 2, kGetAxis, 1, 0, 0));  // no reply comes
                client.Send(get);
                auto setReply = client.Read();
                auto getReply = client.Read();
                if (!Answers(setReply, set, value) || !Answers(getReply, get, value)) {
                    failures[k] = Answers(setReply, set, value) ? Answers(getReply, get, value).message()
                                                                : Answers(setReply, set, value).message();
                    return;
                }
            }
            if (client.Pending() != 0) failures[k] = "bytes beyond the replies asked for";
        });
    }
    for (int w = 0; w < kWsClients; ++w) {
        clients.emplace_back([&, w] {
            WsClient ws(daemon.HttpPort(), "");
            if (!ws.Connected()) return void(failures[kFrameClients + w] = "no WebSocket");
            const std::string path = "/api/buses/3/modules/1/parameters/" + std::to_string(40 + w);
            for (int j = 0; j < kExchanges / 3; ++j) {
                const int value = 900000 + w * 1000 + j;
                json put = ws.Request("PUT", path, {{"value", value}});
                json get = ws.Request("GET", path);
                if (put["status"] != 200 || get["status"] != 200 || get["body"]["value"] != value) {
                    failures[kFrameClients + w] = put.dump() + " " + get.dump();
                    return;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "client " << i;

    HttpReply stats = Http(daemon.HttpPort(), verb::get, "/api/stats");
    ASSERT_EQ(stats.status, 200u);
    // The late replies did come, during later exchanges, and were handed to no one.
    EXPECT_GT(stats.body["buses"][0]["strayReplies"].get<int>(), 0) << stats.body.dump();
    // Every exchange of the fault-free module was answered: nothing lost on the way.
    EXPECT_GE(stats.body["exchanges"].get<int>(), kFrameClients * kExchanges * 2);
}

// Host programs of every kind on one bus at once, each through its own road in: C hosts through
// the library and tcp://, a Python host through the binding, orvoctl runs, WebSocket clients and
// a plain frame client. Each writes a parameter of its own and reads it back, so a reply handed to
// the wrong client shows as a wrong value; one C host also asks a silent and a late module, whose
// replies must reach nobody. One more C host is killed in the middle of its exchanges.
TEST(DaemonLoad, HostsOfEveryKindAtOnce) {
    SimProcess sim({"--ids", "1,2,5", "--fault", "silent 5 on", "--fault", kLateFault});
    ASSERT_TRUE(sim.Started());
    // Every client's library waits five of the daemon's time-outs, time for its turn on the bus;
    // the daemon hands nothing on after 90 % of it.
    const std::string clientWait = std::to_string(5 * kBusTimeoutMs);
    Daemon daemon(BusArgs(
        sim, {"--timeout", kBusTimeout, "--reply-window", std::to_string(5 * kBusTimeoutMs * 9 / 10)}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(daemon.FramePort(3));
    setenv("ORVO_COM7", url.c_str(), 1);
    constexpr int kCount = 12;
    const std::string count = std::to_string(kCount);

    struct Host {
        std::string name;
        std::unique_ptr<ToolProcess> process;
    };
    std::vector<Host> hosts;
    auto cHost = [&](int param, std::vector<std::string> unanswered = {}) {
        std::vector<std::string> args = {
            "7", "1", std::to_string(param), std::to_string(param * 1000), count, clientWait};
        args.insert(args.end(), unanswered.begin(), unanswered.end());
        hosts.push_back(
            {"C host " + std::to_string(param), std::make_unique<ToolProcess>(HOST_CLIENT_PATH, args)});
    };
    cHost(30, {"5", "2"});
    cHost(31);
    cHost(32);
    if (!kSanitized) {  // the sanitizers' runtimes cannot be loaded into Python after it started
        setenv("PYTHONPATH", PYTHON_BINDING_DIR, 1);
        setenv("ORVO_LIBRARY", LIBRARY_PATH, 1);
        hosts.push_back(
            {"Python host", std::make_unique<ToolProcess>(
                                "/usr/bin/python3", std::vector<std::string>{PYTHON_CLIENT, "7", "1", "33",
                                                                             "33000", count, clientWait})});
    }
    auto doomed = std::make_unique<ToolProcess>(
        HOST_CLIENT_PATH, std::vector<std::string>{"7", "1", "39", "39000", "100000", clientWait});

    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // orvoctl, one run per command
        for (int j = 0; j < 4 && failures[0].empty(); ++j) {
            const std::string value = std::to_string(34000 + j);
            ToolResult set = RunTool({"-p", "7", "-t", clientWait, "--json", "set", "axis", "34", value});
            ToolResult get = RunTool({"-p", "7", "-t", clientWait, "--json", "get", "axis", "34"});
            json got = json::parse(get.out, nullptr, false);
            if (set.exitCode != 0 || get.exitCode != 0 || got.is_discarded() || got["value"] != 34000 + j)
                failures[0] = "orvoctl: " + set.err + get.out + get.err;
        }
    });
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            WsClient ws(daemon.HttpPort(), "");
            if (!ws.Connected()) return void(failures[1 + w] = "no WebSocket");
            const std::string path = "/api/buses/3/modules/1/parameters/" + std::to_string(40 + w);
            for (int j = 0; j < kCount; ++j) {
                const int value = 40000 + w * 1000 + j;
                json put = ws.Request("PUT", path, {{"value", value}});
                json get = ws.Request("GET", path);
                if (put["status"] != 200 || get["status"] != 200 || get["body"]["value"] != value)
                    return void(failures[1 + w] = "WebSocket " + put.dump() + " " + get.dump());
            }
        });
    }
    threads.emplace_back([&] {
        FrameClient client(daemon.FramePort(3));
        for (int j = 0; j < kCount; ++j) {
            Frame set = MakeFrame(1, kSetAxis, 43, 0, 43000 + j), get = MakeFrame(1, kGetAxis, 43, 0, 0);
            client.Send(set);
            client.Send(get);
            auto setReply = client.Read(), getReply = client.Read();
            if (!Answers(setReply, set, 43000 + j) || !Answers(getReply, get, 43000 + j))
                return void(failures[3] =
                                std::string("frame client: ") + Answers(getReply, get, 43000 + j).message());
        }
    });

    // Killed once it is well under way, most likely with an exchange on the line.
    ASSERT_TRUE(WaitUntil([&] {
        doomed->Pump();
        return doomed->Out().find("exchange 3\n") != std::string::npos;
    })) << doomed->Err();
    doomed->Signal(SIGKILL);
    doomed->Finish();

    for (Host& host : hosts) {
        ToolResult result = host.process->Finish();
        EXPECT_EQ(result.exitCode, 0) << host.name << ": " << result.err;
        EXPECT_EQ(Lines(result.out).size(), static_cast<size_t>(kCount + 1))
            << host.name << ": " << result.out;
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    unsetenv("ORVO_COM7");

    json stats = Http(daemon.HttpPort(), verb::get, "/api/stats").body;
    EXPECT_GT(stats["buses"][0]["strayReplies"].get<int>(), 0) << stats.dump();  // the late ones, to nobody
    // The longest wait for a turn, for the log: a figure of the machine's load, not of correctness
    // (every host above got its answers); scripts/bench-daemon measures the waits.
    std::cerr << "longest wait for a turn " << stats["maxWaitMs"] << " ms, mean " << stats["meanWaitMs"]
              << " ms\n";
}

// A reply that comes after the client's reply window would answer the client's next command:
// the daemon drops it, and the next command gets its own reply. The window counts from when the
// command reached the daemon, so a command queued behind the slow one past the window is dropped
// too, and so is one that came while the slow exchange was on the line and was read after it.
TEST(DaemonLoad, ReplyAfterTheClientsWindowIsDropped) {
    // Scaled, so that a sanitizer build's test still sends its command well within the slow one.
    SimProcess sim({"--ids", "1,2", "--fault", "late 1 " + std::to_string(250 * kSlowdown)});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--timeout", std::to_string(600 * kSlowdown), "--reply-window",
                                std::to_string(100 * kSlowdown)}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    auto lateReplies = [&] {
        return Http(daemon.HttpPort(), verb::get, "/api/stats").body["buses"][0]["lateReplies"];
    };
    FrameClient client(daemon.FramePort(3));
    Frame late = MakeFrame(1, kGetAxis, 4, 0, 0);
    Frame prompt = MakeFrame(2, kGetAxis, 4, 0, 0);
    client.Send(late);
    ASSERT_TRUE(WaitUntil([&] { return lateReplies() == 1; }));
    client.Send(prompt);
    EXPECT_TRUE(Answers(client.Read(), prompt, 5000));  // the default maximum speed
    EXPECT_EQ(client.Pending(), 0u);

    client.Send(late);
    client.Send(prompt);
    ASSERT_TRUE(WaitUntil([&] { return lateReplies() == 3; }));
    client.Send(prompt);
    EXPECT_TRUE(Answers(client.Read(), prompt, 5000));
    EXPECT_EQ(client.Pending(), 0u);

    const long received = sim.Query("received");
    client.Send(late);
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") > received; }));  // the slow one is out
    client.Send(prompt);
    ASSERT_TRUE(WaitUntil([&] { return lateReplies() == 5; }));
    client.Send(prompt);
    EXPECT_TRUE(Answers(client.Read(), prompt, 5000));
    EXPECT_EQ(client.Pending(), 0u);
}

// A module that missed one command (silent for it) and then answers again: a client polling it
// back to back gets its answers at once, not a time-out for every reply taken for the late one
// owed. A module whose replies all come late is never heard: each late reply reaches the bus in
// the next poll's exchange and is taken for no one. The polls alternate between two parameters
// of different values, so a reply handed to the wrong poll shows.
TEST(DaemonLoad, PollsAfterATimedOutExchangeGetTheirOwnReplies) {
    struct Case {
        const char* name;
        std::string fault;  // on for the first read, off again after it, or "" for on all along
        std::string held;   // on all along
        size_t lost;        // polls that may go unanswered
    };
    const std::string late = "late 2 " + std::to_string(kBusTimeoutMs + 50 * kSlowdown);
    const std::vector<Case> cases = {
        {"silent for one exchange", "silent 2", "", 1},
        {"late all along", "", late, 8},
    };
    const std::string module = "/api/buses/3/modules/2/parameters/";
    const std::vector<std::pair<std::string, int>> params = {{"maxspeed", 4321}, {"accel", 1234}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({"--ids", "1,2"});
        ASSERT_TRUE(sim.Started());
        Daemon daemon(BusArgs(sim, {"--timeout", kBusTimeout}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        for (const auto& [name, value] : params)
            ASSERT_EQ(Http(daemon.HttpPort(), verb::put, module + name, {{"value", value}}).status, 200u);
        if (!c.fault.empty()) {
            ASSERT_EQ(sim.Control(c.fault + " on"), "ok");
        }
        if (!c.held.empty()) {
            ASSERT_EQ(sim.Control(c.held), "ok");
        }
        ASSERT_EQ(Http(daemon.HttpPort(), verb::get, module + "accel").status, 504u);
        if (!c.fault.empty()) {
            ASSERT_EQ(sim.Control(c.fault + " off"), "ok");
        }
        size_t unanswered = 0;
        for (size_t i = 0; i < 8; ++i) {
            const auto& [name, value] = params[i % 2];
            HttpReply reply = Http(daemon.HttpPort(), verb::get, module + name);
            if (reply.status == 200u) {
                EXPECT_EQ(reply.body["value"], value) << "poll " << i << " of " << name;
            } else {
                EXPECT_EQ(reply.status, 504u) << "poll " << i;
                ++unanswered;
            }
        }
        EXPECT_LE(unanswered, c.lost);
    }
}

// A client killed while its command is on the line: its reply goes nowhere, its queued commands
// never go out, and the others carry on.
TEST(DaemonClientsFail, KilledClientLeavesTheOthersWorking) {
    SimProcess sim({"--ids", "1,2", "--fault", "late 1 150"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--timeout", "400", "--reply-window", "0"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const long receivedBefore = sim.Query("received");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FrameClient doomed(daemon.FramePort(3));
        for (int i = 0; i < 10; ++i) doomed.Send(MakeFrame(1, kSetAxis, 50, 0, 1000 + i));
        pause();
        _exit(0);
    }
    // Killed once its first command has reached the module, so that it dies mid-exchange.
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") > receivedBefore; }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    FrameClient survivor(daemon.FramePort(3));
    for (int j = 0; j < 3; ++j) {
        Frame set = MakeFrame(2, kSetAxis, 51, 0, 7000 + j);
        survivor.Send(set);
        EXPECT_TRUE(Answers(survivor.Read(), set, 7000 + j));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return Http(daemon.HttpPort(), verb::get, "/api/stats").body["buses"][0]["orphanReplies"] == 1;
    }));
    // Of the killed client's ten commands, the one on the line went out and the rest were dropped.
    EXPECT_EQ(sim.Query("received"), receivedBefore + 1 + 3);
}

// A frame with a wrong checksum is dropped unsent, as a module would ignore it.
TEST(DaemonClientsFail, FrameWithWrongChecksumIsNotSent) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    FrameClient client(daemon.FramePort(3));
    Frame bad = MakeFrame(1, kSetAxis, 4, 0, 1234);
    bad[8] ^= 0xff;
    Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
    client.Send(bad);
    client.Send(get);
    EXPECT_TRUE(Answers(client.Read(), get, 5000));
    EXPECT_EQ(sim.Query("received"), 1);
}

// ---- who may connect and command ----

std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(DaemonAccess, FrameClientOutsideTheAllowListIsRefused) {
    const std::string address = NonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    struct Case {
        std::string allow;
        bool served;
    };
    // A network beside the machine's own address, then the address itself.
    const std::string neighbour = address.substr(0, address.rfind('.') + 1) +
                                  (address.substr(address.rfind('.') + 1) == "1" ? "2" : "1") + "/32";
    for (const Case& c : {Case{neighbour, false}, Case{address + "/32", true}}) {
        SCOPED_TRACE(c.allow);
        setenv("ORVO_DAEMON_TOKEN", "t0ken-for-the-api", 1);
        Daemon daemon(BusArgs(sim, {"--listen", "0.0.0.0", "--allow", c.allow}));
        unsetenv("ORVO_DAEMON_TOKEN");
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        FrameClient client(daemon.FramePort(3), address);  // from the machine's own address: not loopback
        ASSERT_TRUE(client.Connected());
        Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
        client.Send(get);
        if (c.served) {
            EXPECT_TRUE(Answers(client.Read(), get, 5000));
        } else {
            EXPECT_TRUE(client.ClosedByPeer());
            daemon.Terminate();
            EXPECT_NE(daemon.Err().find("refused frame client " + address), std::string::npos)
                << daemon.Err();
        }
    }
}

TEST(DaemonAccess, StartUpRefusals) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    const std::string bus = "port=3,device=" + sim.Device() + ",tcp=0";
    const std::vector<Case> cases = {
        {{"--bus", bus, "--listen", "0.0.0.0", "--http", "-1"}, 2, "needs --allow"},
        {{"--bus", bus, "--listen", "0.0.0.0", "--allow", "10.0.0.0/8"}, 2, "needs an API token"},
        {{"--bus", bus, "--allow", "10.0.0.0/33"}, 2, "is not a network"},
        {{"--bus", "device=/dev/null"}, 2, "port=N is missing"},
        {{"--bus", "port=7,device=/nonexistent/tty,tcp=0", "--http", "-1"}, 1, "cannot open COM7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ToolResult result = RunDaemon(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

TEST(DaemonAccess, SecondDaemonOnTheSamePortIsRefused) {
    SimProcess sim({"--ids", "1"});
    SimProcess other({"--ids", "1"});
    ASSERT_TRUE(sim.Started() && other.Started());
    Daemon first(BusArgs(sim));
    ASSERT_TRUE(first.Ready()) << first.Err();
    const std::string port = std::to_string(first.FramePort(3));
    ToolResult second =
        RunDaemon({"--bus", "port=4,device=" + other.Device() + ",tcp=" + port, "--http", "-1"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("127.0.0.1:" + port + " is already in use"), std::string::npos) << second.err;
    // The first one is untouched.
    FrameClient client(first.FramePort(3));
    Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
    client.Send(get);
    EXPECT_TRUE(Answers(client.Read(), get, 5000));
}

// With a token set, callers without it may read but not command; a wrong token is refused; the
// token shows in no log line. Closed, callers without it get nothing.
TEST(DaemonAccess, TokenReadOnlyAndClosed) {
    const std::string token = "s3cret-token-value";
    const std::string tokenFile = ::testing::TempDir() + "orvod-token";
    std::ofstream(tokenFile) << token << "\n";
    chmod(tokenFile.c_str(), 0600);  // a token file open to others is refused
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    const std::string param = "/api/buses/3/modules/1/parameters/maxspeed";
    {
        Daemon daemon(BusArgs(sim, {"--token-file", tokenFile}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        const unsigned short port = daemon.HttpPort();
        struct Case {
            std::string offered;
            unsigned putStatus;
        };
        for (const Case& c : {Case{"", 403}, Case{"wrong", 401}, Case{token, 200}}) {
            SCOPED_TRACE(c.offered);
            EXPECT_EQ(Http(port, verb::get, param, nullptr, c.offered == "wrong" ? "" : c.offered).status,
                      200u);
            EXPECT_EQ(Http(port, verb::put, param, {{"value", 6000 + c.putStatus}}, c.offered).status,
                      c.putStatus);
        }
        EXPECT_EQ(Http(port, verb::get, param).body["value"], 6200);  // only the write with the token
        // Over the WebSocket likewise, until the page shows the token.
        WsClient ws(port, "");
        ASSERT_TRUE(ws.Connected());
        EXPECT_EQ(ws.ReadType("hello")["authorized"], false);
        EXPECT_EQ(ws.Request("POST", "/api/buses/3/modules/1/move", {{"position", 100}})["status"], 403);
        ws.Send({{"op", "auth"}, {"token", token}});
        EXPECT_EQ(ws.ReadType("auth")["authorized"], true);
        EXPECT_EQ(ws.Request("POST", "/api/buses/3/modules/1/stop")["status"], 200);
        daemon.Terminate();
        EXPECT_EQ(daemon.Err().find(token), std::string::npos) << daemon.Err();
    }
    {
        Daemon daemon(BusArgs(sim, {"--token-file", tokenFile, "--without-token", "closed"}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        EXPECT_EQ(Http(daemon.HttpPort(), verb::get, param).status, 401u);
        EXPECT_EQ(Http(daemon.HttpPort(), verb::get, param, nullptr, token).status, 200u);
        EXPECT_EQ(Http(daemon.HttpPort(), verb::get, "/").status, 200u);  // the page, to ask for the token
    }
    std::remove(tokenFile.c_str());
}

// A browser page of another site may neither open the WebSocket nor post commands, also when its
// own name has been pointed at this machine.
TEST(DaemonAccess, WrongOriginIsRefused) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    const std::string at = ":" + std::to_string(port);
    struct Case {
        std::string origin;
        std::string host;  // empty: 127.0.0.1 and the port
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1" + at, "", true},
        {"", "", true},  // not a browser
        {"http://localhost" + at, "localhost" + at, true},
        {"http://evil.example", "", false},
        {"http://127.0.0.1:1", "", false},
        // A page of evil.example whose name was pointed at 127.0.0.1: its Origin matches its Host.
        {"http://evil.example" + at, "evil.example" + at, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " / " + c.host);
        WsClient ws(port, c.origin, c.host);
        EXPECT_EQ(ws.Connected(), c.allowed);
        HttpReply stop =
            Http(port, verb::post, "/api/buses/3/modules/1/stop", json::object(), "", c.origin, c.host);
        EXPECT_EQ(stop.status, c.allowed ? 200u : 403u);
    }
    // Nor may such a page read.
    EXPECT_EQ(Http(port, verb::get, "/api/buses", nullptr, "", "", "evil.example" + at).status, 403u);
    EXPECT_EQ(sim.Query("received"), 3);  // the allowed stops only
}

// ---- the API on the bus ----

// Two buses in one daemon: each frame port reaches its own bus only, and the API tells them apart.
// Module 1 on each bus holds a value of its own, so a frame sent to the wrong bus shows.
TEST(DaemonApi, TwoBusesEachOnItsOwnPort) {
    SimProcess first({"--ids", "1"});
    SimProcess second({"--ids", "1,2"});
    ASSERT_TRUE(first.Started() && second.Started());
    Daemon daemon({"--bus", "port=3,device=" + first.Device() + ",tcp=0", "--bus",
                   "port=4,device=" + second.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    ASSERT_NE(daemon.FramePort(3), daemon.FramePort(4));
    struct Case {
        int bus;
        int value;
    };
    const std::vector<Case> cases = {{3, 3333}, {4, 4444}};
    std::vector<std::thread> clients;
    std::vector<std::string> failures(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] {
            FrameClient client(daemon.FramePort(cases[i].bus));
            for (int j = 0; j < 20; ++j) {
                Frame set = MakeFrame(1, kSetAxis, 60, 0, cases[i].value + j),
                      get = MakeFrame(1, kGetAxis, 60, 0, 0);
                client.Send(set);
                client.Send(get);
                auto setReply = client.Read(), getReply = client.Read();
                if (!Answers(setReply, set, cases[i].value + j) ||
                    !Answers(getReply, get, cases[i].value + j))
                    return void(failures[i] = Answers(getReply, get, cases[i].value + j).message());
            }
        });
    }
    for (auto& client : clients) client.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(first.Query("received"), 40);
    EXPECT_EQ(second.Query("received"), 40);

    const unsigned short port = daemon.HttpPort();
    EXPECT_EQ(Http(port, verb::post, "/api/buses/4/scan", {{"max", 3}}).body["modules"].size(), 2u);
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/scan", {{"max", 3}}).body["modules"].size(), 1u);
    for (const Case& c : cases) {
        HttpReply reply =
            Http(port, verb::get, "/api/buses/" + std::to_string(c.bus) + "/modules/1/parameters/60");
        EXPECT_EQ(reply.body["value"], c.value + 19) << c.bus;
    }
    EXPECT_EQ(Http(port, verb::get, "/api/buses/5/modules/1/parameters/60").status, 404u);
}

TEST(DaemonApi, ScanParametersMotionAndSamples) {
    SimProcess sim({"--ids", "1,2,5"});
    ASSERT_TRUE(sim.Started());
    sim.Control("version 2 TEST2.01");
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();

    HttpReply scan = Http(port, verb::post, "/api/buses/3/scan", {{"max", 6}});
    ASSERT_EQ(scan.status, 200u) << scan.body.dump();
    EXPECT_EQ(
        scan.body["modules"],
        json::parse(
            R"([{"id":1,"version":"ORVO1.00"},{"id":2,"version":"TEST2.01"},{"id":5,"version":"ORVO1.00"}])"));
    EXPECT_EQ(Http(port, verb::get, "/api/buses").body[0]["modules"].size(), 3u);

    // By name and by number, axis and global, the same parameter table as the tools.
    struct Case {
        std::string path;
        int value;
    };
    for (const Case& c :
         {Case{"/api/buses/3/modules/1/parameters/accel", 10000},
          Case{"/api/buses/3/modules/1/parameters/5", 10000}, Case{"/api/buses/3/modules/2/parameters/id", 2},
          Case{"/api/buses/3/modules/2/parameters/66?kind=global", 2}}) {
        HttpReply reply = Http(port, verb::get, c.path);
        EXPECT_EQ(reply.status, 200u) << c.path;
        EXPECT_EQ(reply.body["value"], c.value) << c.path << " " << reply.body.dump();
    }
    EXPECT_EQ(Http(port, verb::get, "/api/buses/3/modules/1/parameters/nosuch").status, 404u);
    EXPECT_EQ(Http(port, verb::get, "/api/buses/3/modules/9/parameters/accel").status, 504u);  // no module 9
    EXPECT_EQ(Http(port, verb::put, "/api/buses/3/modules/1/parameters/accel", {{"value", "x"}}).status,
              400u);

    // Store keeps a value through a restore.
    const std::string accel = "/api/buses/3/modules/1/parameters/accel";
    EXPECT_EQ(Http(port, verb::put, accel, {{"value", 20000}}).status, 200u);
    EXPECT_EQ(Http(port, verb::post, accel + "/store").status, 200u);
    EXPECT_EQ(Http(port, verb::put, accel, {{"value", 30000}}).status, 200u);
    EXPECT_EQ(Http(port, verb::post, accel + "/restore").status, 200u);
    EXPECT_EQ(Http(port, verb::get, accel).body["value"], 20000);

    // Samples while the module moves: the position rises, then the stop holds it.
    WsClient ws(port, "");
    ASSERT_TRUE(ws.Connected());
    ws.Send({{"op", "watch"}, {"bus", 3}, {"modules", {1}}, {"rate", 50}});
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/modules/1/rotate", {{"velocity", 4000}}).status, 200u);
    int first = ws.ReadType("sample")["pos"].get<int>();
    int rising = first;
    ASSERT_TRUE(WaitUntil([&] {
        rising = ws.ReadType("sample")["pos"].get<int>();
        return rising > first + 500;
    }));
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/modules/1/stop").status, 200u);
    ASSERT_TRUE(WaitUntil([&] { return ws.ReadType("sample")["speed"] == 0; }));
    json status = Http(port, verb::get, "/api/buses/3/modules/1/status").body;
    EXPECT_EQ(status["result"], 100);
    EXPECT_EQ(status["status"]["moving"], 0);
    EXPECT_GT(status["status"]["pos"].get<int>(), rising);
}

// SIGTERM: the motors the daemon set moving are stopped before it exits.
TEST(DaemonService, TerminateStopsTheMotorsItMoved) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    {
        Daemon daemon(BusArgs(sim));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        FrameClient client(daemon.FramePort(3));
        Frame rotate = MakeFrame(2, 1, 0, 0, 3000);
        client.Send(rotate);
        EXPECT_TRUE(Answers(client.Read(), rotate, 3000));
        EXPECT_EQ(
            Http(daemon.HttpPort(), verb::post, "/api/buses/3/modules/1/rotate", {{"velocity", 2000}}).status,
            200u);
        EXPECT_EQ(daemon.Terminate(), 0);
    }
    MapPort(3, sim.Device());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(3, 115200), 1);
    for (unsigned char id : {1, 2}) {
        int speed = -1;
        ASSERT_TRUE(WaitUntil([&] {
            return ORVOTech_QDRV_Sync_GetActualSpeed(3, id, speed) == 100 && speed == 0;
        })) << "module "
            << int(id) << " speed " << speed;
    }
    ORVOTech_QDRV_CloseComm(-1);
}

}  // namespace
}  // namespace orvotest
