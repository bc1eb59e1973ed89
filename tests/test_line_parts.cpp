// The parts of a line's transports that need no line: the port name's grammar, the Telnet codec,
// the echo and trace filter, and the RS-485 settings sequence against a driver faked at the ioctl.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "LineFilter.h"
#include "PortUrl.h"
#include "Rfc2217.h"
#include "Rs485.h"
#include "TestFrame.h"

using namespace orvo;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The port name ----

struct GoodName {
    const char* text;
    PortTransport transport;
    const char* pathOrHost;
    // Zero for a device, which has no port number; a network name must give one from 1 to 65535.
    uint16_t port;
    const char* options;  // the parsed options, written out by Describe
};

// Writes the options in a fixed order whatever order the name had, so one string comparison checks
// them all: keepalive=3600&echo=drop comes out as "echo=drop keepalive=3600". An optional left
// unset writes nothing, which keeps "not asked" apart from "off": rs485=off is written, a name
// without rs485 gives nothing.
std::string Describe(const PortUrl& u) {
    std::string s;
    auto flag = [&](const char* name, const std::optional<bool>& v) {
        if (v) s += std::string(" ") + name + "=" + (*v ? "on" : "off");
    };
    flag("rs485", u.rs485);
    flag("rts-on-send", u.rtsOnSend);
    flag("rts-after-send", u.rtsAfterSend);
    if (u.delayBeforeMs) s += " delay-before=" + std::to_string(*u.delayBeforeMs);
    if (u.delayAfterMs) s += " delay-after=" + std::to_string(*u.delayAfterMs);
    if (u.latencyMs) s += " latency=" + std::to_string(*u.latencyMs);
    if (u.echoDrop) s += " echo=drop";
    if (!u.tracePath.empty()) s += " trace=" + u.tracePath;
    // The keep-alive is written only where it differs from the default, so a row that asks for the
    // default itself, keepalive=10, expects an empty string. Zero seconds is how the parsed form
    // holds "off".
    if (u.transport != PortTransport::Device && u.keepAliveS != kDefaultKeepAliveS)
        s += " keepalive=" + (u.keepAliveS ? std::to_string(u.keepAliveS) : std::string("off"));
    // Each option adds a leading space and the first one is cut off here. The empty case must be
    // tested first, because substr(1) on an empty string throws.
    return s.empty() ? s : s.substr(1);
}

TEST(PortName, GoodNamesParseToWhatTheySay) {
    // The rows include the ends of the ranges: ports 1 and 65535, latency 1 and 255, keep-alive 1
    // and 3600, a delay of 100. The values just outside are in the table of refused names, so a
    // changed limit needs both tables changed. The trace path with %26 and %25 shows that escapes
    // are decoded after the options are split: the decoded & does not start a new option.
    const GoodName cases[] = {
        {"/dev/ttyUSB0", PortTransport::Device, "/dev/ttyUSB0", 0, ""},
        {"/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0", PortTransport::Device,
         "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0", 0, ""},
        {"/dev/ttyAMA0?rs485=on&rts-on-send&delay-before=5&delay-after=100", PortTransport::Device,
         "/dev/ttyAMA0", 0, "rs485=on rts-on-send=on delay-before=5 delay-after=100"},
        {"/dev/ttyS1?rs485=on&rts-on-send=off&rts-after-send", PortTransport::Device, "/dev/ttyS1", 0,
         "rs485=on rts-on-send=off rts-after-send=on"},
        {"/dev/ttyS1?rs485=off", PortTransport::Device, "/dev/ttyS1", 0, "rs485=off"},
        {"/dev/ttyUSB0?echo=off", PortTransport::Device, "/dev/ttyUSB0", 0, ""},
        {"/dev/ttyUSB0?echo=drop&trace=/tmp/line.log", PortTransport::Device, "/dev/ttyUSB0", 0,
         "echo=drop trace=/tmp/line.log"},
        {"/dev/ttyUSB0?latency=1", PortTransport::Device, "/dev/ttyUSB0", 0, "latency=1"},
        {"/dev/ttyUSB0?rs485=on&latency=255&echo=drop", PortTransport::Device, "/dev/ttyUSB0", 0,
         "rs485=on latency=255 echo=drop"},
        {"tcp://127.0.0.1:4001", PortTransport::Tcp, "127.0.0.1", 4001, ""},
        {"tcp://moxa-3.plant.example:950?echo=drop", PortTransport::Tcp, "moxa-3.plant.example", 950,
         "echo=drop"},
        {"rfc2217://[::1]:65535?trace=/tmp/a%26b%25.log", PortTransport::Rfc2217, "::1", 65535,
         "trace=/tmp/a&b%.log"},
        {"rfc2217://10.0.0.7:1", PortTransport::Rfc2217, "10.0.0.7", 1, ""},
        {"tcp://10.0.0.7:4001?keepalive=off", PortTransport::Tcp, "10.0.0.7", 4001, "keepalive=off"},
        {"tcp://10.0.0.7:4001?keepalive=3600&echo=drop", PortTransport::Tcp, "10.0.0.7", 4001,
         "echo=drop keepalive=3600"},
        {"rfc2217://10.0.0.7:2217?keepalive=1", PortTransport::Rfc2217, "10.0.0.7", 2217, "keepalive=1"},
        {"rfc2217://10.0.0.7:2217?keepalive=10", PortTransport::Rfc2217, "10.0.0.7", 2217, ""},
    };
    for (const GoodName& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh PortUrl for each row, so that an option set by one name cannot show up in the
        // description of the next.
        PortUrl url;
        ASSERT_TRUE(ParsePortUrl(c.text, url));
        EXPECT_EQ(url.transport, c.transport);
        EXPECT_EQ(c.transport == PortTransport::Device ? url.path : url.host, c.pathOrHost);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(Describe(url), c.options);
    }
}

TEST(PortName, AnythingNotUnderstoodIsRefused) {
    const char* cases[] = {
        "",                                                // an empty variable never means a default device
        "?echo=drop",                                      // no device
        "/dev/ttyS0?",                                     // an empty option list
        "/dev/ttyS0?&echo=drop",                           // an empty option
        "/dev/ttyS0?echo=drop&&trace=/t",                  //
        "/dev/ttyS0?baud=9600",                            // unknown option
        "/dev/ttyS0?RS485=on",                             // names are exact
        "/dev/ttyS0?rs485",                                // rs485 wants on or off
        "/dev/ttyS0?rs485=yes",                            //
        "/dev/ttyS0?rs485=on&rs485=on",                    // a repeated option
        "/dev/ttyS0?rs485=on&delay-before=101",            // beyond what the kernel keeps
        "/dev/ttyS0?rs485=on&delay-before=-1",             //
        "/dev/ttyS0?rs485=on&delay-before=",               //
        "/dev/ttyS0?rs485=on&delay-after=5ms",             //
        "/dev/ttyS0?rs485=on&rts-on-send=maybe",           //
        "/dev/ttyS0?delay-before=5",                       // details without the mode
        "/dev/ttyS0?rs485=off&rts-after-send",             //
        "/dev/ttyS0?echo=keep",                            //
        "/dev/ttyS0?echo",                                 //
        "/dev/ttyS0?echo=drop&echo=drop",                  //
        "/dev/ttyS0?trace=",                               //
        "/dev/ttyS0?trace=/a&trace=/b",                    //
        "/dev/ttyS0?trace=/tmp/a%2",                       // a cut escape
        "/dev/ttyS0?trace=/tmp/a%zz",                      //
        "/dev/ttyS0?trace=/tmp/a%00b",                     // no NUL in a path
        "/dev/ttyUSB0?latency=0",                          // the timer runs from 1 to 255 ms
        "/dev/ttyUSB0?latency=256",                        //
        "/dev/ttyUSB0?latency",                            //
        "/dev/ttyUSB0?latency=1ms",                        //
        "/dev/ttyUSB0?latency=1&latency=2",                //
        "tcp://127.0.0.1:4001?latency=1",                  // a device server keeps its own timer
        "rfc2217://127.0.0.1:2217?latency=1",              //
        "tcp://127.0.0.1",                                 // no port
        "tcp://:4001",                                     // no host
        "tcp://127.0.0.1:0",                               //
        "tcp://127.0.0.1:65536",                           //
        "tcp://127.0.0.1:40a1",                            //
        "tcp://127.0.0.1:4001/ttyS0",                      //
        "tcp://ho st:4001",                                //
        "tcp://::1:4001",                                  // an IPv6 literal goes in brackets
        "rfc2217://[::1:2217",                             //
        "rfc2217://[::1]2217",                             //
        "udp://127.0.0.1:4001",                            // unknown scheme
        "TCP://127.0.0.1:4001",                            //
        "tcp://127.0.0.1:4001?rs485=on",                   // no RS-485 mode on a network line
        "tcp://127.0.0.1:4001?rs485=off",                  //
        "tcp://127.0.0.1:4001?keepalive=0",                // off says off
        "tcp://127.0.0.1:4001?keepalive=3601",             //
        "tcp://127.0.0.1:4001?keepalive",                  //
        "tcp://127.0.0.1:4001?keepalive=on",               //
        "tcp://127.0.0.1:4001?keepalive=5&keepalive=off",  //
        "/dev/ttyS0?keepalive=off",                        // a terminal has no peer to probe
    };
    for (const char* text : cases) {
        PortUrl url;
        // Only the refusal is checked; what a failed parse leaves in url is not part of the
        // contract tested here. EXPECT lets the loop go on, so one run reports every name wrongly
        // accepted.
        EXPECT_FALSE(ParsePortUrl(text, url)) << text;
    }
}

// ---- The Telnet codec ----

TEST(Telnet, DataWith0xFFIsDoubledOutAndSingledIn) {
    // Holds a lone 0xFF and a pair at the very end. Each of the three is doubled, so five bytes
    // become eight on the wire, and the last pair becomes four in a row that must be read back as
    // two.
    const Bytes data = {0x01, 0xFF, 0x02, 0xFF, 0xFF};
    Bytes wire;
    telnet::Escape(data.data(), data.size(), wire);
    EXPECT_EQ(wire, (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Cut at every point, and a command between data bytes: the data comes out whole.
    wire.insert(wire.begin() + 3, {telnet::kIac, telnet::kWill, 3});
    // The parser must keep its state between calls. After the insertion the wire has 11 bytes: a
    // cut at 2 parts a doubled 0xFF, a cut at 4 parts kIac from kWill, and a cut at 5 parts kWill
    // from its option. The cuts at 0 and 11 feed one empty piece.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        telnet::Parser parser;
        // One Events takes the output of both feeds, so data and requests are checked as totals: a
        // command seen twice because of the cut would fail the size check.
        telnet::Parser::Events events;
        parser.Feed(wire.data(), cut, events);
        parser.Feed(wire.data() + cut, wire.size() - cut, events);
        EXPECT_EQ(events.data, data) << "cut at " << cut;
        ASSERT_EQ(events.requests.size(), 1u);
        EXPECT_EQ(events.requests[0], std::make_pair(telnet::kWill, uint8_t{3}));
    }
}

// Builds the client's commands and the server's answers alike; an answer carries the command's
// number plus 100, as 1 and 101. It uses the library's own encoder, so the comparisons made with
// it check numbers, values and order, not the framing bytes on their own.
Bytes Sub(uint8_t command, const Bytes& value) {
    Bytes out;
    telnet::AppendComPortCommand(command, value, out);
    return out;
}

// The middle three fields are what the server claims to have set; state and error are what the
// client must make of them. Answers 103 and 104 are the same in every row, so each refused row
// differs from the good one in a single value.
struct Settled {
    const char* name;
    Bytes baudAnswer;
    uint8_t dataSize;
    uint8_t flowControl;
    telnet::Client::State state;
    int error;
};

TEST(Telnet, TheClientSetsRate8N1AndNoFlowControlChecksEachAnswerThenPurges) {
    const Settled cases[] = {
        {"all as asked", telnet::BigEndian(19200), 8, 1, telnet::Client::State::Purging, 0},
        {"the rate kept at 9600", telnet::BigEndian(9600), 8, 1, telnet::Client::State::Refused, EINVAL},
        {"seven data bits", telnet::BigEndian(19200), 7, 1, telnet::Client::State::Refused, EINVAL},
        {"hardware flow control kept", telnet::BigEndian(19200), 8, 3, telnet::Client::State::Refused,
         EINVAL},
    };
    for (const Settled& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, since the handshake moves forward only: the negotiation leads
        // to Setting, the answers to Purging or Refused, and the purge's answer to Ready.
        telnet::Client client(19200);
        EXPECT_EQ(client.Start(), (Bytes{telnet::kIac, telnet::kWill, telnet::kComPortOption}));
        // ser2net's opening: options of its own, binary mode, and its agreement to ours.
        Bytes server = {255, 251, 3,   255, 253, 3,   255, 251, 1,   255, 254,
                        1,   255, 253, 0,   255, 251, 0,   255, 253, 44};
        Bytes data, reply;
        client.Feed(server.data(), server.size(), data, reply);
        // Option 3 is turned down in both directions (254 and 252), the offer of option 1 gets
        // 254, and option 0 is taken up both ways. The server's 255 254 1 draws no answer, as
        // there is nothing to change. Its agreement to option 44 is answered by the five settings,
        // all sent at once without waiting for the answer to each.
        Bytes expected = {255, 254, 3, 255, 252, 3, 255, 254, 1, 255, 251, 0, 255, 253, 0};
        for (const Bytes& sub :
             {Sub(1, telnet::BigEndian(19200)), Sub(2, {8}), Sub(3, {1}), Sub(4, {1}), Sub(5, {1})})
            expected.insert(expected.end(), sub.begin(), sub.end());
        EXPECT_EQ(reply, expected);
        EXPECT_EQ(client.GetState(), telnet::Client::State::Setting);
        // The answers, with a data byte of the line between them: it was there before the open.
        Bytes answers = Sub(101, c.baudAnswer);
        answers.push_back(0x42);
        for (const Bytes& sub :
             {Sub(102, {c.dataSize}), Sub(103, {1}), Sub(104, {1}), Sub(105, {c.flowControl})})
            answers.insert(answers.end(), sub.begin(), sub.end());
        // Cleared before each further feed, so that the next check sees only what that feed made
        // the client send. The data buffer is not cleared: its emptiness below covers the
        // negotiation and the answers together.
        reply.clear();
        client.Feed(answers.data(), answers.size(), data, reply);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(client.GetState(), c.state);
        EXPECT_EQ(client.Error(), c.error);
        // A refused client must send nothing more, above all no purge, and the rest of the
        // exchange does not apply to it.
        if (c.state != telnet::Client::State::Purging) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        // The purge, asked only once every setting is answered; data is the host's from its answer on,
        // also within one piece.
        EXPECT_EQ(reply, Sub(12, {3}));
        // 0x43 stands before the purge's answer and must be dropped as an old byte of the line.
        // After the answer, 0x44 0xFF 0xFF is the host's and arrives as 0x44 0xFF, though all of
        // it comes in one feed.
        Bytes purged = {0x43};
        for (const Bytes& piece : {Sub(112, {3}), Bytes{0x44, 0xFF, 0xFF}})
            purged.insert(purged.end(), piece.begin(), piece.end());
        reply.clear();
        client.Feed(purged.data(), purged.size(), data, reply);
        EXPECT_EQ(client.GetState(), telnet::Client::State::Ready);
        EXPECT_EQ(data, (Bytes{0x44, 0xFF}));
        EXPECT_TRUE(reply.empty());
    }
}

// The refusal has an error of its own, EPROTONOSUPPORT, which keeps a server without the option
// apart from one that has it but will not take a setting (EINVAL).
TEST(Telnet, AServerThatWillNotSpeakTheOptionRefusesTheOpen) {
    telnet::Client client(9600);
    const Bytes server = {255, 254, 44};
    Bytes data, reply;
    client.Feed(server.data(), server.size(), data, reply);
    EXPECT_EQ(client.GetState(), telnet::Client::State::Refused);
    EXPECT_EQ(client.Error(), EPROTONOSUPPORT);
}

// ---- Echo and trace ----

Bytes Frame(uint8_t id, uint8_t cmd, int32_t value) {
    // A frame is nine bytes, the last being the low byte of the sum of the first eight. For
    // Frame(2, 100, -1) that is 0x02 + 0x64 + 4 * 0xFF = 0x462, so 0x62.
    const orvotest::Frame f = orvotest::MakeFrame(id, cmd, 0, 0, value);
    return Bytes(f.begin(), f.end());
}

struct EchoCase {
    const char* name;
    // Each piece is one call of Incoming, so the borders between pieces are where the filter has
    // to carry a half-compared echo over.
    std::vector<Bytes> pieces;  // what the line brings back after the write, in pieces
    Bytes handedOn;
    uint64_t collisions;
};

TEST(EchoDrop, TheSentFrameIsTakenOffAndAMismatchIsABadFrame) {
    const Bytes sent = Frame(1, 6, 0);
    const Bytes reply = Frame(2, 100, 1234);
    Bytes spoiled = sent;
    // The sum moves by 0x10 while the last byte stays 0x07, so the host sees a bad frame by itself
    // and the filter hands this one on unchanged.
    spoiled[3] ^= 0x10;  // checksum no longer fits
    Bytes fits = sent;   // a change that keeps the checksum right must still show as bad
    // One byte goes up and the next goes down, from 0x00 to 0xFF. The sum is 0x01 + 0x06 + 0x01 +
    // 0xFF = 0x107, whose low byte is still 0x07, so the checksum alone would let the frame pass
    // for a reply.
    fits[2] += 1;
    fits[3] -= 1;
    Bytes fitsHandedOn = fits;
    // The filter marks such a frame by inverting its last byte, here 0x07 to 0xF8, so that the
    // host's checksum test rejects it.
    fitsHandedOn[8] = static_cast<uint8_t>(~fitsHandedOn[8]);
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const EchoCase cases[] = {
        {"echo then reply", {join(sent, reply)}, reply, 0},
        {"byte by byte", {{sent.begin(), sent.begin() + 4}, {sent.begin() + 4, sent.end()}, reply}, reply, 0},
        {"spoiled echo", {join(spoiled, reply)}, join(spoiled, reply), 1},
        {"spoiled, checksum still fits", {join(fits, reply)}, join(fitsHandedOn, reply), 1},
        {"no echo at all",
         {reply},
         [&] {
             // With no echo on the line, the reply is what gets compared with the sent frame. It
             // differs but its checksum fits, so it is handed on with the last byte inverted, 0x3C
             // to 0xC3, and counts as a collision.
             Bytes r = reply;
             r[8] = static_cast<uint8_t>(~r[8]);
             return r;
         }(),
         1},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        LineFilter::Settings settings;
        settings.echoDrop = true;
        LineFilter filter(settings);
        Bytes wire, data, answers;
        filter.Outgoing(sent.data(), sent.size(), wire);
        // The write goes out unchanged; the filter only remembers it, to compare with what comes
        // back. One sent frame claims one frame's length of input, and what follows passes through
        // untouched.
        EXPECT_EQ(wire, sent);
        for (const Bytes& piece : c.pieces) filter.Incoming(piece.data(), piece.size(), data, answers);
        EXPECT_EQ(data, c.handedOn);
        // The count goes up once for a mismatched frame, not once for each byte that differs.
        EXPECT_EQ(filter.Collisions(), c.collisions);
        EXPECT_TRUE(answers.empty());
    }
}

TEST(Trace, EveryFrameBothWaysIsOneTimestampedLine) {
    std::vector<std::string> lines;
    LineFilter::Settings settings;
    settings.echoDrop = true;
    settings.trace = [&](const std::string& line) { lines.push_back(line); };
    LineFilter filter(settings);
    const Bytes sent = Frame(1, 6, 0);
    const Bytes reply = Frame(2, 100, -1);
    Bytes wire, data, answers;
    filter.Outgoing(sent.data(), sent.size(), wire);
    Bytes back = sent;
    back.insert(back.end(), reply.begin(), reply.end());
    filter.Incoming(back.data(), 5, data, answers);  // cut mid-frame: still one line per frame
    filter.Incoming(back.data() + 5, back.size() - 5, data, answers);
    // Three lines for two frames: the sent one, its echo, which is traced although it is dropped
    // from the data, and the reply. ASSERT, because the loop below indexes rest by the number of
    // lines.
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    const char* rest[] = {"sent  01 06 00 00 00 00 00 00 07", "echo  01 06 00 00 00 00 00 00 07",
                          "taken 02 64 00 00 FF FF FF FF 62"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
        // The stamp is 28 characters with its closing space: 10 for the date, T, 8 for the time, a
        // point, 6 digits, Z and the space.
        EXPECT_EQ(lines[i].substr(28), rest[i]);
    }
}

// ---- RS-485 settings, against a driver faked at the ioctl ----

struct FakeDriver {
    bool knowsRs485 = true;
    uint32_t dropsFlags = 0;  // flags the driver clears on a set, as one that cannot do them
    // Starts as the test sets it, is copied out by a get and replaced by a set, so after the call
    // it shows what the driver was left with.
    serial_rs485 held{};
    std::vector<unsigned long> calls;
};
// FakeIoctl is passed as a plain function with no argument for context, so it finds its driver
// here. It must be set before ConfigureRs485 runs, as the fake reads it without a check.
FakeDriver* g_driver = nullptr;

int FakeIoctl(int, unsigned long request, void* argument) {
    // Recorded before the mode is tested, so a call that fails counts too: a driver without the
    // mode expects {G}, not an empty list.
    g_driver->calls.push_back(request);
    if (!g_driver->knowsRs485) {
        errno = ENOTTY;
        return -1;
    }
    auto* settings = static_cast<serial_rs485*>(argument);
    if (request == TIOCGRS485) *settings = g_driver->held;
    if (request == TIOCSRS485) {
        g_driver->held = *settings;
        // The flags are dropped silently and the set still returns 0, so only reading the settings
        // back can show that the driver did not take them.
        g_driver->held.flags &= ~g_driver->dropsFlags;
    }
    return 0;
}

struct Rs485Case {
    const char* name;
    const char* url;
    bool knowsRs485;
    uint32_t dropsFlags;
    int error;
    // The exact sequence of requests. {G, S, G} is read, write, read back; an empty list means
    // that a name without rs485 leaves the driver alone.
    std::vector<unsigned long> calls;
    uint32_t flagsAfter;
    uint32_t delayBefore;
};

TEST(Rs485, ReadModifyWriteThenReadBack) {
    // The driver starts with a receive-during-send flag, padding and an after-send delay of its
    // own: fields not asked for must come back as they were.
    const unsigned long G = TIOCGRS485, S = TIOCSRS485;
    // The row with details starts from these two flags, gains the enabled and on-send flags, and
    // loses the after-send flag because its URL says off. Rows that do not name that flag keep it.
    const uint32_t kOwn = SER_RS485_RX_DURING_TX | SER_RS485_RTS_AFTER_SEND;
    // With no RS-485 mode in the driver, "on" fails with ENOTTY but "off" succeeds, since the mode
    // is off already. A dropped flag is an error only if the URL asked for it. In that EINVAL row
    // the rest of the settings stay in the driver: no second set puts the old ones back.
    const Rs485Case cases[] = {
        {"nothing asked", "/dev/ttyS0", true, 0, 0, {}, kOwn, 0},
        {"on", "/dev/ttyS0?rs485=on", true, 0, 0, {G, S, G}, kOwn | SER_RS485_ENABLED, 0},
        {"on with details",
         "/dev/ttyS0?rs485=on&rts-on-send&rts-after-send=off&delay-before=7",
         true,
         0,
         0,
         {G, S, G},
         SER_RS485_RX_DURING_TX | SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND,
         7},
        {"off", "/dev/ttyS0?rs485=off", true, 0, 0, {G, S, G}, kOwn, 0},
        {"on, no such mode", "/dev/ttyS0?rs485=on", false, 0, ENOTTY, {G}, kOwn, 0},
        {"off, no such mode: it is off", "/dev/ttyS0?rs485=off", false, 0, 0, {G}, kOwn, 0},
        {"a driver that drops a flag asked",
         "/dev/ttyS0?rs485=on&rts-on-send",
         true,
         SER_RS485_RTS_ON_SEND,
         EINVAL,
         {G, S, G},
         kOwn | SER_RS485_ENABLED,
         0},
        {"a driver that drops one not asked",
         "/dev/ttyS0?rs485=on",
         true,
         SER_RS485_RX_DURING_TX,
         0,
         {G, S, G},
         SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND,
         0},
    };
    for (const Rs485Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver driver;
        driver.knowsRs485 = c.knowsRs485;
        driver.dropsFlags = c.dropsFlags;
        driver.held.flags = kOwn;
        // No row asks for an after-send delay, so this 3 and the padding byte must come back in
        // every row, failed ones included. Settings built from zero instead of from the driver's
        // own would lose both.
        driver.held.delay_rts_after_send = 3;
        driver.held.padding[0] = 0xA5;
        g_driver = &driver;
        PortUrl url;
        ASSERT_TRUE(ParsePortUrl(c.url, url));
        // The result is an errno value, 0 for success. The descriptor 42 is never used, as the
        // fake ignores it.
        EXPECT_EQ(ConfigureRs485(42, url, FakeIoctl), c.error);
        EXPECT_EQ(driver.calls, c.calls);
        EXPECT_EQ(driver.held.flags, c.flagsAfter);
        EXPECT_EQ(driver.held.delay_rts_before_send, c.delayBefore);
        EXPECT_EQ(driver.held.delay_rts_after_send, 3u);
        EXPECT_EQ(driver.held.padding[0], 0xA5u);
        // The driver lives only for this pass of the loop, so the pointer is cleared before it
        // goes.
        g_driver = nullptr;
    }
}

}  // namespace
