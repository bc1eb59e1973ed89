// What the dashboard's bus view and plots ask of orvod, on the real simulator: a watch that samples
// each value at its own rate within what the bus allows, and the bus's own route with its modules'
// counters, who moved each module last and the clients connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "DaemonClients.h"
#include "SimProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr unsigned char kRotateRight = 1, kSetAxis = 5, kGetAxis = 6, kNoSuchCommand = 99;
constexpr double kMaxRate = 200;  // the fastest the daemon samples one value

// The sum over the values of rate × modules: the exchanges a second a watch takes.
double Load(const json& watching) {
    double load = 0;
    for (auto& [name, rate] : watching["rates"].items()) load += rate.get<double>();
    return load * static_cast<double>(watching["modules"].size());
}

TEST(DaemonDashboard, WatchGrantsEachValueItsRateWithinWhatTheBusAllows) {
    SimProcess fast({"--ids", "1,2"}), slow({"--ids", "1,2"});
    ASSERT_TRUE(fast.Started() && slow.Started());
    Daemon daemon({"--bus", "port=3,device=" + fast.Device() + ",tcp=0", "--bus",
                   "port=4,device=" + slow.Device() + ",baud=9600,tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    WsClient ws(daemon.HttpPort(), "");
    ASSERT_TRUE(ws.Connected());

    struct Case {
        const char* what;
        int bus;
        std::vector<int> modules;
        json rates;
        bool asAsked;  // the bus carries it all: every rate granted as asked (above the maximum: the maximum)
    };
    const std::vector<Case> cases = {
        {"position fast, the rest slow, on a fast bus",
         3,
         {1},
         {{"pos", 200}, {"alarm", 1}, {"load", 1}},
         true},
        {"beyond the maximum", 3, {1}, {{"pos", 1e6}}, true},
        {"a value off", 3, {1, 2}, {{"pos", 0}, {"speed", 5}}, true},
        {"more than a slow bus carries", 4, {1, 2}, {{"pos", 200}, {"speed", 200}, {"alarm", 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ws.Send({{"op", "watch"}, {"bus", c.bus}, {"modules", c.modules}, {"rates", c.rates}});
        json watching = ws.ReadType("watching");
        ASSERT_EQ(watching["bus"], c.bus) << watching;
        const double budget = watching["budget"].get<double>();
        EXPECT_LE(Load(watching), budget * 1.0001) << watching;
        for (auto& [name, asked] : c.rates.items()) {
            const double granted = watching["rates"][name].get<double>();
            EXPECT_LE(granted, std::min(asked.get<double>(), kMaxRate)) << name;
            if (c.asAsked) {
                EXPECT_DOUBLE_EQ(granted, std::min(asked.get<double>(), kMaxRate)) << name;
            }
        }
        if (!c.asAsked) {
            // The slow value keeps its rate; the fast ones share what is left, and none is wasted.
            EXPECT_DOUBLE_EQ(watching["rates"]["alarm"].get<double>(), 1.0);
            EXPECT_DOUBLE_EQ(watching["rates"]["pos"].get<double>(),
                             watching["rates"]["speed"].get<double>());
            EXPECT_NEAR(Load(watching), budget, 1e-6 * budget);
        }
    }
    // The session's watches on one bus share its allowance: a second takes only what the first left.
    ws.Send({{"op", "watch"}, {"watch", "second"}, {"bus", 4}, {"modules", {1}}, {"rates", {{"pos", 200}}}});
    json second = ws.ReadType("watching");
    EXPECT_EQ(second["watch"], "second");
    EXPECT_LT(second["rates"]["pos"].get<double>(), 1.0) << second;
    ws.Send({{"op", "watch"}, {"watch", "second"}, {"bus", 4}, {"modules", json::array()}});
    ws.Send({{"op", "watch"}, {"bus", 4}, {"modules", json::array()}});

    // Position at 200 Hz and the alarm at 1 Hz: samples carry only the values due, and the alarm
    // comes far less often than the position.
    ws.Send({{"op", "watch"}, {"bus", 3}, {"modules", {1}}, {"rates", {{"pos", 200}, {"alarm", 1}}}});
    ws.ReadType("watching");
    int positions = 0, alarms = 0;
    while (positions < 100) {
        json sample = ws.ReadType("sample");
        EXPECT_FALSE(sample.contains("speed")) << sample;
        if (sample.contains("pos")) ++positions;
        if (sample.contains("alarm")) ++alarms;
    }
    EXPECT_GE(alarms, 1);
    EXPECT_LT(alarms * 5, positions) << alarms << " alarm samples beside " << positions << " positions";

    // Without rates, as before: position and speed together at the one rate.
    ws.Send({{"op", "watch"}, {"bus", 3}, {"modules", {2}}, {"rate", 20}});
    json plain = ws.ReadType("watching");
    EXPECT_EQ(plain["rates"], json::parse(R"({"pos":20.0,"speed":20.0})"));
    json sample;
    do sample = ws.ReadType("sample");
    while (sample["module"] != 2);
    EXPECT_TRUE(sample.contains("pos") && sample.contains("speed")) << sample;

    ws.Send({{"op", "watch"}, {"bus", 7}, {"modules", {1}}, {"rate", 5}});
    EXPECT_EQ(ws.ReadType("error")["error"], "bus: no such bus");
}

TEST(DaemonDashboard, BusRouteCountsEachModuleAndNamesItsClients) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    ASSERT_EQ(Http(port, verb::post, "/api/buses/3/scan", {{"max", 2}}).status, 200u);

    // A frame client sets module 1 turning and sends a command no module knows; module 2 falls
    // silent and a read of it times out.
    std::optional<FrameClient> client;
    client.emplace(daemon.FramePort(3));
    ASSERT_TRUE(client->Send(MakeFrame(1, kRotateRight, 0, 0, 1200)));
    ASSERT_TRUE(client->Read());
    ASSERT_TRUE(client->Send(MakeFrame(1, kNoSuchCommand, 0, 0, 0)));
    ASSERT_TRUE(client->Read());
    ASSERT_EQ(sim.Control("silent 2 on"), "ok");
    EXPECT_EQ(Http(port, verb::get, "/api/buses/3/modules/2/parameters/accel").status, 504u);
    WsClient ws(port, "");
    ASSERT_TRUE(ws.Connected());
    ws.ReadType("hello");

    json bus = ws.Request("GET", "/api/buses/3")["body"];
    EXPECT_EQ(bus["state"], "up");
    EXPECT_GE(bus["stats"]["exchanges"].get<int>(), 4) << bus;
    ASSERT_EQ(bus["modules"].size(), 2u) << bus;
    const json& one = bus["modules"][0];
    const json& two = bus["modules"][1];
    EXPECT_EQ(one["id"], 1);
    EXPECT_EQ(one["version"], "ORVO1.00");
    EXPECT_EQ(one["errors"], 1) << one;
    EXPECT_EQ(one["timeouts"], 0) << one;
    EXPECT_EQ(one["lastMotion"]["command"], "RotateRight") << one;
    EXPECT_EQ(one["lastMotion"]["value"], 1200);
    EXPECT_EQ(one["lastMotion"]["client"].get<std::string>().rfind("tcp:127.0.0.1:", 0), 0u) << one;
    EXPECT_EQ(two["timeouts"], 1) << two;
    EXPECT_TRUE(two["lastMotion"].is_null()) << two;

    // The clients: the frame client with what it last sent, and this WebSocket, both connected.
    auto find = [](const json& clients, const std::string& kind) {
        for (const json& c : clients)
            if (c["kind"] == kind && c["connected"] == true) return c;
        return json();
    };
    json clients = Http(port, verb::get, "/api/buses/3/clients").body["clients"];
    json frame = find(clients, "frame");
    ASSERT_FALSE(frame.is_null()) << clients;
    EXPECT_EQ(frame["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << frame;
    EXPECT_EQ(frame["exchanges"], 2);
    EXPECT_EQ(frame["last"]["command"], "command 99") << frame;
    EXPECT_FALSE(find(clients, "dashboard").is_null()) << clients;

    // A stop through the API is the module's last motion now; the frame client, gone, is listed
    // as no longer connected.
    ASSERT_EQ(sim.Control("silent 2 off"), "ok");
    EXPECT_EQ(Http(port, verb::post, "/api/buses/3/modules/1/stop").status, 200u);
    json stopped = Http(port, verb::get, "/api/buses/3").body["modules"][0]["lastMotion"];
    EXPECT_EQ(stopped["command"], "Stop");
    EXPECT_EQ(stopped["client"].get<std::string>().rfind("http:", 0), 0u) << stopped;
    const std::string name = frame["name"];
    // A frame is named by the library's function that sends it: a write of the actual position
    // with a value is SetAxisParam 1, not SetZeroPosition (which writes 0).
    struct Named {
        Frame command;
        const char* name;
    };
    for (const Named& n : {Named{MakeFrame(1, kSetAxis, 1, 0, 250), "SetAxisParam 1"},
                           Named{MakeFrame(1, kSetAxis, 1, 0, 0), "SetZeroPosition"},
                           Named{MakeFrame(1, kGetAxis, 1, 0, 0), "GetActualPos"}}) {
        ASSERT_TRUE(client->Send(n.command));
        ASSERT_TRUE(client->Read());
        json listed = Http(port, verb::get, "/api/buses/3/clients").body["clients"];
        EXPECT_EQ(find(listed, "frame")["last"]["command"], n.name) << listed;
    }
    client.reset();
    ASSERT_TRUE(WaitUntil([&] {
        const json listed = Http(port, verb::get, "/api/buses/3/clients").body["clients"];
        for (const json& c : listed)
            if (c["name"] == name) return c["connected"] == false;
        return false;
    })) << Http(port, verb::get, "/api/buses/3/clients").body;
    EXPECT_EQ(Http(port, verb::get, "/api/buses/9").status, 404u);
}

}  // namespace
}  // namespace orvotest
