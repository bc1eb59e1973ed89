// orvod's buses under trouble, on the real simulator: a bus whose module is silent beside a healthy
// one, a stop behind abandoned scans and queued frames, an API request among queued frames, frame
// clients that never read or send garbage, and a simulator killed and started again on the same
// link.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "DaemonClients.h"
#include "SimProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr unsigned char kSetAxis = 5, kGetAxis = 6, kStop = 3;

std::string FrameText(const Frame& frame) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : frame) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// A stop from a frame client of its own while the bus has other work queued: answered, and on
// the line after at most the frame on it when the simulator's history was taken and one that began
// before the stop was read, whatever else was queued.
void ExpectStopWithinOneExchange(Daemon& daemon, int nBus, SimProcess& sim) {
    FrameClient stopper(daemon.FramePort(nBus));
    const Frame stop = MakeFrame(1, kStop, 0, 0, 0);
    sim.ReceivedFrames();  // from here on
    ASSERT_TRUE(stopper.Send(stop));
    auto reply = stopper.Read();
    ASSERT_TRUE(reply) << (daemon.Pump(), daemon.Err());
    EXPECT_EQ((*reply)[3], kStop);
    const std::vector<std::string> after = sim.ReceivedFrames();
    const auto at = std::find(after.begin(), after.end(), FrameText(stop));
    ASSERT_NE(at, after.end());
    EXPECT_LE(at - after.begin(), 2) << "frames before the stop";
}

json BusStats(const Daemon& daemon, int index = 0) {
    return Http(daemon.HttpPort(), verb::get, "/api/stats").body["buses"][index];
}

// A set and a get of the client's own parameter: a reply lost or handed to another shows.
bool SetAndGet(FrameClient& client, unsigned char module, unsigned char parameter, int value) {
    const Frame set = MakeFrame(module, kSetAxis, parameter, 0, value),
                get = MakeFrame(module, kGetAxis, parameter, 0, 0);
    if (!client.Send(set) || !client.Send(get)) return false;
    auto setReply = client.Read(), getReply = client.Read();
    return setReply && getReply && (*setReply)[1] == module && (*getReply)[3] == kGetAxis &&
           FrameValue(*setReply) == value && FrameValue(*getReply) == value;
}

// One bus keeps timing out on a silent module; the other's exchanges all succeed, within the
// daemon's reply window, while it does.
TEST(DaemonBuses, SilentModuleOnOneBusCostsTheOtherNothing) {
    SimProcess healthy({"--ids", "1"});
    SimProcess troubled({"--ids", "1,9", "--fault", "silent 9 on"});
    ASSERT_TRUE(healthy.Started() && troubled.Started());
    Daemon daemon({"--bus", "port=3,device=" + healthy.Device() + ",tcp=0", "--bus",
                   "port=4,device=" + troubled.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();

    std::atomic<bool> done{false};
    std::atomic<int> timedOut{0};
    std::thread poller([&] {
        FrameClient client(daemon.FramePort(4));
        while (!done) {
            client.Send(MakeFrame(9, kGetAxis, 1, 0, 0));
            if (!client.Read(std::chrono::milliseconds(300))) ++timedOut;  // no reply comes: the point
        }
    });
    // The silent module holds its bus before the healthy bus is measured.
    ASSERT_TRUE(WaitUntil([&] { return troubled.Query("received") >= 2; }));
    FrameClient client(daemon.FramePort(3));
    int failures = 0;
    constexpr int kExchanges = 200;
    for (int j = 0; j < kExchanges; ++j) failures += SetAndGet(client, 1, 40, 1000 + j) ? 0 : 1;
    const long troubledDuring = troubled.Query("received");
    done = true;
    poller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(timedOut.load(), 0);
    EXPECT_GE(troubledDuring, 2);
    EXPECT_EQ(BusStats(daemon, 0)["lateReplies"], 0);
}

// Abandoned read-only scans and a frame client's queue of frames to a silent module hold the bus;
// a stop from another client is the next frame on the line after the one there, and read-only
// scans beyond the allowance are refused.
TEST(DaemonBuses, StopGoesAheadOfAbandonedScansAndQueuedFrames) {
    char dir[] = "/tmp/orvod-token-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string tokenFile = std::string(dir) + "/token";
    std::ofstream(tokenFile) << "stop-test-token\n";
    chmod(tokenFile.c_str(), 0600);
    SimProcess sim({"--ids", "1"});  // no module 9
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0", "--timeout", "200",
                   "--reply-window", "0", "--token-file", tokenFile});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();

    constexpr int kScans = 6;
    for (int i = 0; i < kScans; ++i) {
        // Sent and abandoned: the caller is gone before any answer.
        FrameClient raw(daemon.HttpPort());
        const std::string body = R"({"max":255})";
        const std::string request =
            "POST /api/buses/3/scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.HttpPort()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        ASSERT_EQ(send(raw.Fd(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    FrameClient queuer(daemon.FramePort(3));
    for (int i = 0; i < 20; ++i) queuer.Send(MakeFrame(9, kGetAxis, 1, 0, 0));
    // The allowance is two scans at once for callers without the token: the rest were refused.
    ASSERT_TRUE(WaitUntil([&] { return BusStats(daemon)["refusedScans"] == kScans - 2; }));
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") >= 6; }));

    ASSERT_NO_FATAL_FAILURE(ExpectStopWithinOneExchange(daemon, 3, sim));
    // Counted once the job has ended, which is after its reply went out.
    EXPECT_TRUE(WaitUntil([&] { return BusStats(daemon)["stops"] == 1; }));
    std::remove(tokenFile.c_str());
    rmdir(dir);
}

// A frame client's queue of frames to a silent module, read and run on the bus's own thread, takes
// turns with a request that comes from the network thread: the API's exchange is on the line after
// at most the one there and the client's next, not behind the whole queue.
TEST(DaemonBuses, ApiRequestTakesItsTurnAmongQueuedFrames) {
    SimProcess sim({"--ids", "1"});  // no module 9
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0", "--timeout", "200",
                   "--reply-window", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    FrameClient queuer(daemon.FramePort(3));
    for (int i = 0; i < 20; ++i) queuer.Send(MakeFrame(9, kGetAxis, 1, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") >= 2; }));

    sim.ReceivedFrames();  // from here on
    EXPECT_EQ(Http(daemon.HttpPort(), verb::get, "/api/buses/3/modules/1/parameters/maxspeed").status, 200u);
    const std::vector<std::string> after = sim.ReceivedFrames();
    const auto at = std::find_if(after.begin(), after.end(),
                                 [](const std::string& frame) { return frame.compare(0, 2, "01") == 0; });
    ASSERT_NE(at, after.end());
    EXPECT_LE(at - after.begin(), 2) << "frames before the API's";
    EXPECT_LT(sim.Query("received"), 20) << "the queue was not waited out";
}

// Standard error that nobody reads (here the harness's pipe, not pumped): the bus goes on serving,
// a stop included. The log keeps a bounded backlog meanwhile; the lines past it are dropped and
// counted, and the count is logged once the pipe is read again.
TEST(DaemonBuses, AStandardErrorNobodyReadsHoldsNoBus) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    FrameClient client(daemon.FramePort(3));
    // An audit line each, well past what the pipe and the backlog hold; 32 at a time, so that it
    // takes the bus's time rather than the round trips'.
    constexpr int kCommands = 20000, kBatch = 32;
    for (int i = 0; i < kCommands; i += kBatch) {
        for (int j = i; j < i + kBatch; ++j) ASSERT_TRUE(client.Send(MakeFrame(1, kSetAxis, 42, 0, j)));
        for (int j = i; j < i + kBatch; ++j) {
            auto reply = client.Read();
            ASSERT_TRUE(reply) << "set " << j << " was not answered";
            ASSERT_EQ(FrameValue(*reply), j);
        }
    }
    ASSERT_TRUE(client.Send(MakeFrame(1, kStop, 0, 0, 0)));
    auto stopped = client.Read();
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)[3], kStop);
    EXPECT_TRUE(WaitUntil([&] {
        daemon.Pump();
        return SetAndGet(client, 1, 43, 7) &&
               daemon.Err().find("log lines dropped: standard error was full") != std::string::npos;
    }));
}

// A frame client that sends without ever reading its replies is closed once it has left a bounded
// number unread; the daemon's memory does not grow with it, and other clients are served meanwhile.
TEST(DaemonBuses, FrameClientThatNeverReadsIsClosedAndOthersServed) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    // Without a reply window every reply is the client's, however long its commands waited.
    Daemon daemon(
        {"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0", "--reply-window", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();

    FrameClient greedy(daemon.FramePort(3));
    const int small = 4096;
    setsockopt(greedy.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    FrameClient polite(daemon.FramePort(3));
    const Frame get = MakeFrame(1, kGetAxis, 4, 0, 0);
    bool closed = false;
    int served = 0;
    for (int round = 0; round < 20000 && !closed; ++round) {
        for (int i = 0; i < 64 && !closed; ++i) {
            pollfd pfd{greedy.Fd(), POLLOUT, 0};
            if (poll(&pfd, 1, 2000) <= 0) break;  // the daemon has stopped reading: it is paused
            if (pfd.revents & (POLLERR | POLLHUP))
                closed = true;
            else if (send(greedy.Fd(), get.data(), get.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                     errno != EAGAIN)
                closed = true;
        }
        if (round % 50 == 0) served += SetAndGet(polite, 1, 41, round) ? 1 : 0;
        if (!closed && BusStats(daemon)["overruns"] == 1) closed = true;
    }
    EXPECT_TRUE(closed) << BusStats(daemon).dump();
    ASSERT_TRUE(WaitUntil([&] { return BusStats(daemon)["overruns"] == 1; }))
        << BusStats(daemon).dump() << " errno " << errno << " " << (daemon.Pump(), daemon.Err());
    EXPECT_TRUE(SetAndGet(polite, 1, 41, 777));
    EXPECT_GT(served, 0);
}

// Garbage on a frame connection: the daemon drops bytes until two frames with right checksums in
// a row, counts them, and serves the frames after it, on the same connection.
TEST(DaemonBuses, FrameConnectionResynchronisesAfterGarbage) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon({"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    struct Case {
        size_t garbage;
        unsigned char fill;
    };
    uint64_t dropped = 0, resyncs = 0;
    for (const Case& c : {Case{1, 0xff}, Case{13, 0xa5}, Case{100, 0x00}, Case{4099, 0x37}}) {
        SCOPED_TRACE(c.garbage);
        FrameClient client(daemon.FramePort(3));
        std::vector<unsigned char> bytes(c.garbage, c.fill);
        bytes[0] = 0x01;  // not a run of one byte only
        const Frame set = MakeFrame(1, kSetAxis, 42, 0, static_cast<int>(c.garbage));
        const Frame get = MakeFrame(1, kGetAxis, 42, 0, 0);
        for (const Frame& f : {set, get, get}) bytes.insert(bytes.end(), f.begin(), f.end());
        ASSERT_EQ(send(client.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        for (int i = 0; i < 3; ++i) {
            auto reply = client.Read();
            ASSERT_TRUE(reply) << "reply " << i;
            EXPECT_EQ(FrameValue(*reply), static_cast<int>(c.garbage)) << "reply " << i;
        }
        EXPECT_TRUE(SetAndGet(client, 1, 43, 5));  // and in step from then on
        dropped += c.garbage;
        ++resyncs;
        json stats = BusStats(daemon);
        EXPECT_EQ(stats["garbageBytes"], dropped);
        EXPECT_EQ(stats["resyncs"], resyncs);
        EXPECT_EQ(stats["badChecksum"], 0);
    }
}

// The simulator killed and started again on the same link: the daemon reports the bus down, answers
// 503 for it meanwhile, reopens it, and serves the frame client that stayed connected.
TEST(DaemonBuses, LostDeviceIsReportedAndReopened) {
    char dir[] = "/tmp/orvod-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyBUS";
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--ids", "1", "--link", link});
    ASSERT_TRUE(sim->Started());
    Daemon daemon({"--bus", "port=3,device=" + link + ",tcp=0", "--http", "0"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short http = daemon.HttpPort();
    auto state = [&] { return Http(http, verb::get, "/api/buses").body[0]["state"]; };
    const std::string param = "/api/buses/3/modules/1/parameters/maxspeed";
    EXPECT_EQ(state(), "up");
    FrameClient client(daemon.FramePort(3));
    ASSERT_TRUE(SetAndGet(client, 1, 44, 1));

    sim->Kill();
    // The loss shows at the next exchange.
    ASSERT_TRUE(WaitUntil([&] {
        Http(http, verb::get, param);
        return state() != "up";
    }));
    EXPECT_EQ(Http(http, verb::get, param).status, 503u);
    client.Send(MakeFrame(1, kGetAxis, 44, 0, 0));  // no reply: the bus is down

    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--ids", "1", "--link", link});
    ASSERT_TRUE(sim->Started());
    ASSERT_TRUE(WaitUntil([&] { return state() == "up"; }));
    EXPECT_EQ(Http(http, verb::get, param).status, 200u);
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(SetAndGet(client, 1, 44, 2));
    EXPECT_EQ(BusStats(daemon)["reopened"], 1);
    daemon.Pump();
    EXPECT_NE(daemon.Err().find("the bus is down"), std::string::npos) << daemon.Err();
    sim.reset();
    unlink(link.c_str());
    rmdir(dir);
}

// A daemon whose buses' threads look for their next command before they sleep keeps every rule of
// the bus: a client polling in a loop (which keeps the window open) gets every reply right and in
// order, the API's requests from the network thread are served among them, and on the other bus a
// stop still goes ahead of a queue of frames to a silent module.
TEST(DaemonBuses, BusyPollKeepsRepliesTurnsStopsAndBusesApart) {
    SimProcess polled({"--ids", "1"});
    SimProcess held({"--ids", "1"});  // no module 9
    ASSERT_TRUE(polled.Started() && held.Started());
    Daemon daemon({"--bus", "port=3,device=" + polled.Device() + ",tcp=0", "--bus",
                   "port=4,device=" + held.Device() + ",tcp=0", "--http", "0", "--timeout", "200",
                   "--reply-window", "0", "--busy-poll", "1000"});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();

    std::atomic<bool> done{false};
    std::atomic<int> exchanges{0}, failures{0};
    // Two parameters set once, then read in pairs: a reply lost, late or out of order shows. Reads
    // only, so that the audit log does not fill the daemon's stderr, which this test reads last.
    FrameClient client(daemon.FramePort(3));
    ASSERT_TRUE(SetAndGet(client, 1, 40, 5040) && SetAndGet(client, 1, 41, 5041));
    std::thread poller([&] {
        while (!done) {
            bool right = client.Send(MakeFrame(1, kGetAxis, 40, 0, 0)) &&
                         client.Send(MakeFrame(1, kGetAxis, 41, 0, 0));
            auto first = client.Read(), second = client.Read();
            right = right && first && second && FrameValue(*first) == 5040 && FrameValue(*second) == 5041;
            failures += right ? 0 : 1;
            ++exchanges;
        }
    });
    StopAndJoin joiner(poller, [&] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return exchanges >= 50; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Http(daemon.HttpPort(), verb::get, "/api/buses/3/modules/1/parameters/maxspeed").status,
                  200u);

    FrameClient queuer(daemon.FramePort(4));
    for (int i = 0; i < 20; ++i) queuer.Send(MakeFrame(9, kGetAxis, 1, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return held.Query("received") >= 2; }));
    ASSERT_NO_FATAL_FAILURE(ExpectStopWithinOneExchange(daemon, 4, held));

    done = true;
    poller.join();
    EXPECT_EQ(failures.load(), 0) << "of " << exchanges.load();
    EXPECT_EQ(BusStats(daemon, 0)["lateReplies"], 0);
}

}  // namespace
}  // namespace orvotest
