// orvod against callers that send what they should not, hold what they should not, or go away,
// and against its operator: wrong types and ranges, oversized requests, idle and slow connections,
// a descriptor limit, a client that never reads, a reload, a restart on the same ports, refused
// settings, and a fatal end that must still stop the motors it set moving.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "DaemonClients.h"
#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr unsigned char kGetAxis = 6, kStop = 3;

std::vector<std::string> BusArgs(const SimProcess& sim, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A plain TCP connection to the daemon, for what the HTTP client would not send.
// True when the daemon closes the connection (end of file or a reset) within the deadline;
// whatever it sends before is read and kept in received.
bool ClosedByDaemon(int fd, std::string* received = nullptr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return WaitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return false;
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0 && received) received->append(buffer, static_cast<size_t>(n));
            return n <= 0;
        },
        deadline);
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The daemon still answers over HTTP and on the frame port.
::testing::AssertionResult StillServing(Daemon& daemon) {
    HttpReply info = Http(daemon.HttpPort(), verb::get, "/api/info");
    if (info.status != 200) return ::testing::AssertionFailure() << "no /api/info: " << daemon.Err();
    FrameClient client(daemon.FramePort(3));
    Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
    if (!client.Send(get) || !client.Read()) return ::testing::AssertionFailure() << "no frame reply";
    return ::testing::AssertionSuccess();
}

// Every wrong type and every number outside its frame field is refused with 400 naming the field,
// nothing reaches the bus, and the daemon serves on after each.
TEST(DaemonInput, HttpFieldsOfWrongTypeOrRangeAreRefusedNamed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    const std::string module = "/api/buses/3/modules/1";
    struct Case {
        verb method;
        std::string target;
        json body;
        const char* field;  // the start of the error
    };
    const std::vector<Case> cases = {
        {verb::post, module + "/move", json::parse(R"({"position":18446744073709551615})"), "position: "},
        {verb::post, module + "/move", {{"position", 2147483648LL}}, "position: "},
        {verb::post, module + "/move", {{"position", -2147483649LL}}, "position: "},
        {verb::post, module + "/move", {{"position", 1.5}}, "position: "},
        {verb::post, module + "/move", {{"position", "100"}}, "position: "},
        {verb::post, module + "/move", {{"position", 100}, {"relative", "yes"}}, "relative: "},
        {verb::post, module + "/move", json::array({1, 2}), "body: "},
        {verb::post, module + "/rotate", {{"velocity", -2147483648LL}}, "velocity: "},
        {verb::post, module + "/rotate", {{"velocity", true}}, "velocity: "},
        {verb::post, "/api/buses/3/scan", {{"max", 4294967297LL}}, "max: "},
        {verb::post, "/api/buses/3/scan", {{"max", "x"}}, "max: "},
        {verb::post, "/api/buses/3/scan", {{"max", 0}}, "max: "},
        {verb::get, module + "/parameters/maxspeed", {{"kind", 5}}, "kind: "},
        {verb::get, module + "/parameters/maxspeed", {{"kind", "bank"}}, "kind: "},
        {verb::put, module + "/parameters/maxspeed", {{"value", 4294967297LL}}, "value: "},
        {verb::put, module + "/parameters/maxspeed", {{"value", nullptr}}, "value: "},
        {verb::put, module + "/parameters/256", {{"value", 1}}, "parameter: "},
    };
    sim.Control("history");  // from here on, every frame the bus sees is kept
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body.dump());
        HttpReply reply = Http(port, c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 400u) << reply.body;
        ASSERT_TRUE(reply.body.is_object() && reply.body["error"].is_string()) << reply.body;
        EXPECT_EQ(reply.body["error"].get<std::string>().rfind(c.field, 0), 0u) << reply.body;
        ASSERT_TRUE(StillServing(daemon));
    }
    // Only the frame port's reads reached the bus.
    std::string history = sim.Control("history");
    for (size_t at = 3; at + 18 <= history.size(); at += 19)
        EXPECT_EQ(history.substr(at + 2, 2), "06") << history;
}

TEST(DaemonInput, WebSocketMessagesOfWrongTypeAreAnsweredNotFatal) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    WsClient ws(daemon.HttpPort(), "");
    ASSERT_TRUE(ws.Connected());
    ws.ReadType("hello");
    struct Case {
        json message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{{"op", 5}}, "op: "},
        {{{"op", "fly"}}, "op: "},
        {{{"op", "watch"}, {"bus", "3"}}, "bus: "},
        {{{"op", "watch"}, {"bus", 3}, {"modules", {1, 256}}}, "modules: "},
        {{{"op", "watch"}, {"bus", 3}, {"rate", "fast"}}, "rate: "},
        {{{"op", "watch"}, {"bus", 3}, {"rates", 5}}, "rates: "},
        {{{"op", "watch"}, {"bus", 3}, {"modules", {1}}, {"rates", {{"nosuch", 1}}}}, "rates: nosuch: "},
        {{{"op", "watch"}, {"bus", 3}, {"modules", {1}}, {"rates", {{"pos", "fast"}}}}, "rates: pos: "},
        {{{"op", "watch"}, {"bus", 3}, {"modules", {1}}, {"rates", {{"pos", -1}}}}, "rates: pos: "},
        {{{"op", "watch"}, {"bus", 3}, {"watch", 5}}, "watch: "},
        {{{"op", "traffic"}, {"on", "yes"}}, "on: "},
        {{{"op", "auth"}, {"token", 5}}, "token: "},
        {json::array({"op", "auth"}), "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        ws.Send(c.message);
        json error = ws.ReadType("error");
        EXPECT_EQ(error["error"].get<std::string>().rfind(c.error, 0), 0u) << error;
    }
    // A request's own fields: its answer is a response with 400, to its id.
    json answer;
    ws.Send({{"op", "request"}, {"id", 9}, {"method", 7}, {"path", "/api/info"}});
    answer = ws.ReadType("response");
    EXPECT_EQ(answer["id"], 9);
    EXPECT_EQ(answer["status"], 400);
    json moved = ws.Request("POST", "/api/buses/3/modules/1/move",
                            json::parse(R"({"position":18446744073709551615})"));
    EXPECT_EQ(moved["status"], 400) << moved;
    EXPECT_EQ(ws.Request("GET", "/api/info")["status"], 200);
    EXPECT_TRUE(StillServing(daemon));
}

// What is larger than any request of the API is answered 413 or 431 with a JSON body, and the
// connection closed; the daemon goes on.
TEST(DaemonInput, OversizedBodyAndHeadersGet413And431) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"POST /api/buses/3/scan HTTP/1.1\r\n" + host + "Content-Length: 10485760\r\n\r\n" +
             std::string(10485760, ' '),
         "HTTP/1.1 413"},
        {"GET /api/info HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'x') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        int fd = ConnectLoopback(daemon.HttpPort());
        ASSERT_GE(fd, 0);
        std::thread writer([&] { SendAll(fd, c.request); });
        std::string received;
        EXPECT_TRUE(ClosedByDaemon(fd, &received));
        writer.join();
        close(fd);
        EXPECT_EQ(received.rfind(c.status, 0), 0u) << received.substr(0, 200);
        EXPECT_NE(received.find("{\"error\":"), std::string::npos) << received.substr(0, 400);
        EXPECT_TRUE(StillServing(daemon));
    }
}

// A connection that sends nothing, or a request a byte at a time too slowly, is closed at the
// header time-out; a connection that is idle after its answer at the idle time-out.
TEST(DaemonConnections, IdleAndSlowConnectionsAreClosed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--http-header-timeout", "300", "--http-idle-timeout", "300"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    int silent = ConnectLoopback(daemon.HttpPort());
    int slow = ConnectLoopback(daemon.HttpPort());
    int kept = ConnectLoopback(daemon.HttpPort());
    ASSERT_TRUE(silent >= 0 && slow >= 0 && kept >= 0);
    ASSERT_TRUE(SendAll(slow, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // and never the rest
    ASSERT_TRUE(SendAll(kept, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(ClosedByDaemon(silent));
    EXPECT_TRUE(ClosedByDaemon(slow));
    EXPECT_TRUE(ClosedByDaemon(kept, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    for (int fd : {silent, slow, kept}) close(fd);
    EXPECT_TRUE(StillServing(daemon));
}

// 300 idle connections to the API under a limit of 256 descriptors: the API holds what its share
// allows and turns the rest away, and the frame port, a stop and the API itself still answer.
TEST(DaemonConnections, ManyIdleConnectionsUnderADescriptorLimit) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--http-per-peer", "1000", "--http-header-timeout", "600000"}),
                  {"/usr/bin/prlimit", "--nofile=256:256"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = ConnectLoopback(daemon.HttpPort());
        if (fd >= 0) idle.push_back(fd);
    }
    // Connections past the share are accepted and closed at once.
    size_t closed = 0;
    EXPECT_TRUE(WaitUntil([&] {
        closed = 0;
        for (int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
        }
        return closed >= 300 - 128;
    })) << closed
        << " closed";
    FrameClient client(daemon.FramePort(3));
    ASSERT_TRUE(client.Connected());
    Frame stop = MakeFrame(1, kStop, 0, 0, 0);
    ASSERT_TRUE(client.Send(stop));
    auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[3], kStop);
    for (int fd : idle) close(fd);
    EXPECT_TRUE(WaitUntil([&] { return Http(daemon.HttpPort(), verb::get, "/api/info").status == 200; }));
}

// A WebSocket client that asks and never reads is closed once its answers pile up, and the
// daemon's other clients are served meanwhile.
TEST(DaemonConnections, WebSocketClientThatNeverReadsIsClosed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    WsClient ws(daemon.HttpPort(), "");
    ASSERT_TRUE(ws.Connected());
    const json ask = {{"op", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/api/parameters"}};
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; ++i) {
        try {
            ws.Send(ask);
        } catch (const std::exception&) {
            refused = true;  // the daemon has closed it
        }
        if (i % 500 == 0) daemon.Pump();
        if (daemon.Err().find("answers unsent") != std::string::npos) break;
    }
    EXPECT_TRUE(daemon.ErrSays("answers unsent (the client does not read)")) << daemon.Err();
    EXPECT_TRUE(StillServing(daemon));
}

// A caller that goes takes its queued work with it: a long scan abandoned over HTTP or with its
// WebSocket stops going out. Told by turns: while the scan runs, each of a frame client's
// exchanges has a probe between it and the next; once it is dropped, none.
TEST(DaemonConnections, WorkOfACallerThatLeftIsDropped) {
    for (bool overWebSocket : {false, true}) {
        SCOPED_TRACE(overWebSocket ? "WebSocket" : "HTTP");
        SimProcess sim({"--ids", "1"});
        ASSERT_TRUE(sim.Started());
        Daemon daemon(BusArgs(sim, {"--timeout", "20"}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        const long before = sim.Query("received");
        if (overWebSocket) {
            WsClient ws(daemon.HttpPort(), "");
            ASSERT_TRUE(ws.Connected());
            ws.Send({{"op", "request"},
                     {"id", 1},
                     {"method", "POST"},
                     {"path", "/api/buses/3/scan"},
                     {"body", {{"max", 255}}}});
            ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") > before + 2; }));
        } else {
            int fd = ConnectLoopback(daemon.HttpPort());
            ASSERT_TRUE(
                SendAll(fd,
                        "POST /api/buses/3/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n"
                        "{\"max\":255}"));
            ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") > before + 2; }));
            close(fd);
        }
        FrameClient client(daemon.FramePort(3));
        Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
        EXPECT_TRUE(WaitUntil([&] {
            if (!client.Send(get) || !client.Read()) return false;
            long first = sim.Query("received");
            if (!client.Send(get) || !client.Read()) return false;
            return sim.Query("received") == first + 1;
        })) << "the scan went on";
        EXPECT_LT(sim.Query("received") - before, 200);
    }
}

// A GET that spends time on a bus takes the Origin check of commands; one that does not, not.
TEST(DaemonInput, GetsThatUseABusAreOriginChecked) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const std::string evil = "http://evil.example";
    struct Case {
        std::string target;
        unsigned status;
    };
    for (const Case& c :
         {Case{"/api/buses/3/modules/1/status", 403u}, Case{"/api/buses/3/modules/1/parameters", 403u},
          Case{"/api/buses/3/modules/1/parameters/maxspeed", 403u}, Case{"/api/info", 200u},
          Case{"/api/buses", 200u}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(Http(daemon.HttpPort(), verb::get, c.target, nullptr, "", evil).status, c.status);
    }
}

// Under systemd every log line starts with its priority, and every command that can change a
// module is in the log with who sent it and how it ended; reads are not.
TEST(DaemonOperations, LogLevelsAndAnAuditLineForEveryCommand) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    setenv("JOURNAL_STREAM", "8:12345", 1);
    Daemon daemon(BusArgs(sim));
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/modules/1/move", {{"position", 100}}).status, 200u);
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/modules/1/move", {{"position", "x"}}).status, 400u);
    EXPECT_EQ(Http(port, verb::get, "/api/buses/3/modules/1/parameters/maxspeed").status, 200u);
    WsClient ws(port, "");
    ASSERT_TRUE(ws.Connected());
    EXPECT_EQ(ws.Request("POST", "/api/buses/3/modules/1/stop")["status"], 200);
    ASSERT_TRUE(daemon.ErrSays("POST /api/buses/3/modules/1/stop {}: 200 result 100"));
    // A frame client's stop is audited with its name; its read is not.
    FrameClient client(daemon.FramePort(3));
    ASSERT_TRUE(client.Send(MakeFrame(1, kGetAxis, 204, 0, 0)) && client.Read());
    ASSERT_TRUE(client.Send(MakeFrame(1, kStop, 0, 0, 0)) && client.Read());
    ASSERT_TRUE(daemon.ErrSays("frame 01 03 00 00 00 00 00 00 04: result 100"));
    const std::vector<std::string> audits = {
        "<5>orvod: audit: http:127.0.0.1 (token): POST /api/buses/3/modules/1/move {\"position\":100}: 200 "
        "result 100",
        "<5>orvod: audit: http:127.0.0.1 (token): POST /api/buses/3/modules/1/move {\"position\":\"x\"}: 400 "
        "\"position: an integer from -2147483648 to 2147483647\"",
        "<5>orvod: audit: dashboard#", "<5>orvod: audit: tcp:127.0.0.1:"};
    for (const std::string& audit : audits) EXPECT_NE(daemon.Err().find(audit), std::string::npos) << audit;
    EXPECT_EQ(daemon.Err().find("parameters/maxspeed"), std::string::npos) << "a read in the audit";
    EXPECT_EQ(daemon.Err().find("frame 01 06 cc"), std::string::npos) << "a frame's read in the audit";
    for (const std::string& line : Lines(daemon.Err())) {
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' && line.compare(3, 7, "orvod: ") == 0)
            << line;
    }
}

// SIGHUP reads the file again: a bus added is served, the bus that stayed keeps its frame clients,
// and a file with a mistake is refused while the daemon goes on as it was.
TEST(DaemonOperations, SighupReloadsTheConfiguration) {
    SimProcess first({"--ids", "1"}), second({"--ids", "2"});
    ASSERT_TRUE(first.Started() && second.Started());
    const std::string file = ::testing::TempDir() + "orvod-reload-" + std::to_string(getpid()) + ".json";
    json config = {{"buses", {{{"port", 3}, {"device", first.Device()}, {"tcp", 0}}}}, {"http", 0}};
    std::ofstream(file) << config.dump();
    Daemon daemon({"--config", file});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    FrameClient kept(daemon.FramePort(3));
    Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
    ASSERT_TRUE(kept.Send(get) && kept.Read());

    config["buses"].push_back({{"port", 4}, {"device", second.Device()}, {"tcp", 0}});
    config["timeout"] = 200;
    config["origins"] = {"http://cell3:8485"};
    std::ofstream(file) << config.dump();
    const std::string status = "/api/buses/3/modules/1/status";
    EXPECT_EQ(Http(daemon.HttpPort(), verb::get, status, nullptr, "", "http://cell3:8485").status, 403u);
    daemon.Signal(SIGHUP);
    ASSERT_TRUE(daemon.OutSays("reloaded\n")) << daemon.Err();
    EXPECT_NE(daemon.Out().find("frame-port 4 "), std::string::npos) << daemon.Out();
    ASSERT_TRUE(kept.Send(get));
    EXPECT_TRUE(kept.Read().has_value()) << "the unchanged bus lost its client";
    // Who may come in changes at once.
    EXPECT_EQ(Http(daemon.HttpPort(), verb::get, status, nullptr, "", "http://cell3:8485").status, 200u);
    HttpReply buses = Http(daemon.HttpPort(), verb::get, "/api/buses");
    ASSERT_EQ(buses.body.size(), 2u) << buses.body;
    HttpReply scan = Http(daemon.HttpPort(), verb::post, "/api/buses/4/scan", {{"max", 3}});
    EXPECT_EQ(scan.body["modules"][0]["id"], 2) << scan.body;

    std::ofstream(file) << R"({"buses": [], "timout": 5})";
    daemon.Signal(SIGHUP);
    EXPECT_TRUE(daemon.ErrSays("unknown key timout")) << daemon.Err();
    EXPECT_TRUE(daemon.ErrSays("the settings in use are kept")) << daemon.Err();
    ASSERT_TRUE(kept.Send(get));
    EXPECT_TRUE(kept.Read().has_value());
    daemon.Signal(SIGUSR1);
    EXPECT_TRUE(daemon.ErrSays("ignored"));
    EXPECT_EQ(daemon.Terminate(), 0) << daemon.Err();
    std::remove(file.c_str());
}

// A daemon stopped with clients connected leaves its ports to the next one at once.
TEST(DaemonOperations, RestartOnTheSamePortsRightAfterSigterm) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    // The first daemon takes free ports itself (a port picked beforehand may be taken by another
    // test in between); the second asks for the same ones the moment the first has gone.
    unsigned short http = 0, frames = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=" + std::to_string(frames), "--http",
                       std::to_string(http)});
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        http = daemon.HttpPort();
        frames = daemon.FramePort(3);
        FrameClient client(frames);
        ASSERT_TRUE(client.Send(MakeFrame(1, kGetAxis, 4, 0, 0)) && client.Read());
        int kept = ConnectLoopback(http);
        ASSERT_TRUE(SendAll(kept, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(WaitUntil([&] {
            char buffer[4096];
            ssize_t n = recv(kept, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) answer.append(buffer, static_cast<size_t>(n));
            return answer.find("\r\n\r\n") != std::string::npos;
        }));
        EXPECT_EQ(daemon.Terminate(), 0) << daemon.Err();
        close(kept);
    }
}

// Settings that must stop the daemon before it starts, each named in the refusal.
TEST(DaemonOperations, BadSettingsAreRefusedNamed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    const std::string dir = ::testing::TempDir() + "orvod-settings-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string bus = "port=3,device=" + sim.Device();
    const std::string busJson = R"({"port": 3, "device": ")" + sim.Device() + R"("})";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--bus", bus, "--token-file", write("open-token", "secret-token-1\n", 0644)},
         "open to group or others"},
        {{"--bus", bus, "--token-file", write("group-token", "secret-token-1\n", 0620)},
         "open to group or others"},
        {{"--config", write("typo.json", R"({"buses": [)" + busJson + R"(], "timout": 50})", 0600)},
         "unknown key timout"},
        {{"--config", write("bus-typo.json", R"({"buses": [{"port": 3, "devise": "/dev/null"}]})", 0600)},
         "devise: unknown key"},
        {{"--config", write("type.json", R"({"buses": [)" + busJson + R"(], "timeout": "fast"})", 0600)},
         "timeout: an integer from 1 to 60000"},
        {{"--config", write("range.json", R"({"buses": [)" + busJson + R"(], "http": 70000})", 0600)},
         "http: an integer from -1 to 65535"},
        {{"--config", write("window.json", R"({"buses": [)" + busJson + R"(], "reply_window": -1})", 0600)},
         "reply_window: an integer"},
        {{"--config",
          write("without.json", R"({"buses": [)" + busJson + R"(], "without_token": "open"})", 0600)},
         "without_token: one of read-only, closed"},
        {{"--bus", bus, "--timeout", "0"}, "--timeout: an integer from 1 to 60000"},
        {{"--bus", bus, "--timeout", "12x"}, "--timeout 12x: not an integer"},
        {{"--bus", bus, "--busy-poll", "5000"}, "--busy-poll: an integer from 0 to 1000"},
        {{"--bus", "port=3,baud=fast"}, "baud needs a number"},
        {{"--bus", "port=300"}, "port: an integer from 0 to 255"},
        {{"--bus", bus, "--departed", "halt"}, "--departed: stop, stop-all or leave"},
        {{"--bus", bus + ",departed=halt"}, "departed: stop, stop-all or leave"},
        {{"--config",
          write("departed.json", R"({"buses": [{"port": 3, "device": "/dev/null", "departed": 1}]})", 0600)},
         "departed: a string"},
        {{"--bus", bus, "--jog-deadman-ms", "10"}, "--jog-deadman-ms: an integer from 50 to 10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ToolResult result = RunDaemon(c.args);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("secret-token-1"), std::string::npos) << result.err;
    }
    // The command line over the file, and the file's new keys taken.
    const std::string file = write(
        "good.json",
        R"({"buses": [)" + busJson + R"(], "http": 1, "timeout": 50, "without_token": "closed"})", 0600);
    Daemon daemon({"--config", file, "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    EXPECT_EQ(Http(daemon.HttpPort(), verb::get, "/api/buses").status, 200u);
}

// A daemon that dies of a fatal signal stops, before it goes, the module it set rotating: read
// back from the simulator through the library once the daemon has let the line go.
TEST(DaemonOperations, FatalEndStopsTheMotorsItMoved) {
    for (int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        SimProcess sim({"--ids", "1"});
        ASSERT_TRUE(sim.Started());
        {
            Daemon daemon(BusArgs(sim));
            ASSERT_TRUE(daemon.Ready()) << daemon.Err();
            ASSERT_EQ(
                Http(daemon.HttpPort(), verb::post, "/api/buses/3/modules/1/rotate", {{"velocity", 4000}})
                    .status,
                200u);
            daemon.Signal(signal);
            ToolResult end = daemon.Finish();
            EXPECT_NE(end.err.find("stopping the motors it moved"), std::string::npos) << end.err;
        }
        const int port = 40 + signal;
        setenv(("ORVO_COM" + std::to_string(port)).c_str(), sim.Device().c_str(), 1);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 1);
        ORVOTech_QDRV_SetTimeout(port, 2000);
        int speed = -1;
        EXPECT_EQ(ORVOTech_QDRV_Sync_GetActualSpeed(port, 1, speed), 100);
        EXPECT_EQ(speed, 0);
        ORVOTech_QDRV_CloseComm(port);
    }
}

}  // namespace
}  // namespace orvotest
