// The port and raw-traffic functions through the shared library, against the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <string>

#include "OrvoMotionApi.h"
#include "ApiTest.h"

using namespace orvotest;

namespace {

const int kPort = TestComPort(3);

class PortFunctions : public ApiTest {
  protected:
    PortFunctions() : ApiTest(kPort, {"--ids", "1,3"}) {}

    // Writes raw bytes from the module's side and waits until the reader has queued n frames.
    void Inject(const std::string& hex, int queued) {
        ASSERT_EQ(sim.Control("send " + hex), "ok");
        ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= queued; }));
    }
    // A round trip that proves every earlier frame has reached the simulator.
    void Settle() {
        int v = 0;
        ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, v), 100);
    }

    // The last command frame the simulator received, as compact upper-case hex.
    std::string LastSeen() { return Compact(sim.Control("last").substr(3)); }
    static std::string Compact(std::string hex) {
        std::string out;
        for (char ch : hex)
            if (ch != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
    }
};

TEST_F(PortFunctions, FramesFollowTheByteOrderAndChecksumRule) {
    struct Case {
        unsigned char id, cmd, type, motor;
        int value;
        const char* frame;
    } cases[] = {
        {1, 6, 1, 0, 0, "01 06 01 00 00 00 00 00 08"},
        {1, 4, 0, 0, -100, "01 04 00 00 FF FF FF 9C 9E"},
        {1, 4, 0, 0, 258, "01 04 00 00 00 00 01 02 08"},
        {1, 10, 66, 0, 0, "01 0A 42 00 00 00 00 00 4D"},
        {3, 5, 0xD1, 0, 0, "03 05 D1 00 00 00 00 00 D9"},
        {0xFF, 0xFF, 0xFF, 0xFF, -1, "FF FF FF FF FF FF FF FF F8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_EQ(ORVOTech_QDRV_SendCommand(kPort, c.id, c.cmd, c.type, c.motor, c.value), 100);
        EXPECT_EQ(Hex(ORVOTech_QDRV_GetSendPacket(kPort), 10), std::string(c.frame) + " 00");
        EXPECT_TRUE(WaitUntil([&] { return LastSeen() == Compact(c.frame); }))
            << "the line carried " << LastSeen();
        ORVOTech_QDRV_EmptyQueue(kPort);
    }
}

TEST_F(PortFunctions, GetReplyOutcomes) {
    ORVOTech_QDRV_EnableTypeField(kPort, 5, 1);  // module 5 is not on the bus: only the flag matters
    ORVOTech_QDRV_EnableTypeField(kPort, 6, 2);  // 2 is not 1: off
    struct Case {
        const char* name;
        const char* frame;  // nullptr: nothing queued
        int port;
        int result;
        bool written;
        unsigned char id, cmd, type;
        int value;
    } cases[] = {
        {"port not registered", nullptr, 99, -2, false, 0, 0, 0, 0},
        {"queue empty", nullptr, kPort, -2, false, 0, 0, 0, 0},
        {"valid, status 100", "02 01 64 06 00 00 03 E8 58", kPort, 100, true, 1, 6, 0, 1000},
        {"wrong checksum", "02 01 64 06 00 00 03 E8 59", kPort, 1, false, 0, 0, 0, 0},
        {"valid, status 3", "02 01 03 06 FF FF FF 9C A5", kPort, 3, true, 1, 6, 0, -100},
        {"type field on", "02 05 2A 06 00 00 00 07 3E", kPort, 100, true, 5, 6, 0x2A, 7},
        {"type field flag 2", "02 06 2A 06 00 00 00 07 3F", kPort, 0x2A, true, 6, 6, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.frame) Inject(c.frame, 1);
        unsigned char id = 0xEE, cmd = 0xEE, type = 0xEE;
        int value = 12345;
        EXPECT_EQ(ORVOTech_QDRV_GetReply4(c.port, id, cmd, value, type), c.result);
        const unsigned char* recv = ORVOTech_QDRV_GetRecvPacket(kPort);
        if (c.frame) {
            EXPECT_EQ(Hex(recv, 10), std::string(c.frame) + " 00");
        } else {
            EXPECT_EQ(Hex(recv, 10), "00 00 00 00 00 00 00 00 00 00");
        }
        if (c.written) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(cmd, c.cmd);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(id, 0xEE);
            EXPECT_EQ(cmd, 0xEE);
            EXPECT_EQ(type, 0xEE);
            EXPECT_EQ(value, 12345);
        }
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    }
}

TEST_F(PortFunctions, BadChecksumLeavesTheNextFrameIntact) {
    Inject("02 01 64 06 00 00 03 E8 00 02 03 64 0A 00 00 00 03 76", 2);
    int value = -7;
    EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, value), 1);
    EXPECT_EQ(value, -7);
    unsigned char id = 0, cmd = 0;
    EXPECT_EQ(ORVOTech_QDRV_GetReply3(kPort, id, cmd, value), 100);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(cmd, 10);
    EXPECT_EQ(value, 3);
}

TEST_F(PortFunctions, WaitingFormsRoundTrip) {
    int value = -1;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 3, value), 100);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(ORVOTech_QDRV_Sync_SendCommand(kPort, 1, 10, 66, 0, 0, value), 100);
    EXPECT_EQ(value, 1);

    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    unsigned char id = 0, cmd = 0, type = 9;
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 100);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(cmd, 10);
    EXPECT_EQ(type, 0);

    // An absent module: the wait runs out, no sooner than the time-out, nRetValue keeps what it
    // held, nothing is left behind.
    ORVOTech_QDRV_SetTimeout(kPort, kLibraryTimeoutMs);
    value = 777;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 2, value), -3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLibraryTimeoutMs));
    EXPECT_EQ(value, 777);
    EXPECT_EQ(Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 10), "00 00 00 00 00 00 00 00 00 00");
}

TEST_F(PortFunctions, AStaleReplyAnswersTheNextWait) {
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 3, value), 100);
    EXPECT_EQ(value, 1) << "the oldest frame answers, whichever command it belongs to";
    unsigned char id = 0, cmd = 0;
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply3(kPort, id, cmd, value), 100);
    EXPECT_EQ(id, 3);

    // A host that empties the queue before each command never sees a stale reply.
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    ORVOTech_QDRV_EmptyQueue(kPort);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 3, value), 100);
    EXPECT_EQ(value, 3);
}

TEST_F(PortFunctions, PortNotOpen) {
    const std::string before = Hex(ORVOTech_QDRV_GetSendPacket(0), 10);
    ORVOTech_QDRV_SetTimeout(42, 20);
    EXPECT_EQ(ORVOTech_QDRV_IsModuleAlive(42, 1), -1);
    EXPECT_EQ(ORVOTech_QDRV_SendCommand(42, 1, 1, 0, 0, 100), -1);
    int value = 555;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(42, 1, value), -3);
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(42, value), -3);
    EXPECT_EQ(ORVOTech_QDRV_GetReply(42, value), -2);
    EXPECT_EQ(value, 555);
    EXPECT_EQ(Hex(ORVOTech_QDRV_GetSendPacket(0), 10), before) << "a refused send keeps the last frame";
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(42), 0);
    EXPECT_EQ(ORVOTech_QDRV_SetCurrentPort(42), 0);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(42), -1);
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(42, 1000000), 0);
    ORVOTech_QDRV_EmptyQueue(42);
    ORVOTech_QDRV_CloseComm(42);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 1) << "closing another number changes nothing";

    const unsigned char* version = ORVOTech_QDRV_GetFirmwareVersion(42, 1);
    ASSERT_NE(version, nullptr);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(version[i], 0) << i;
    EXPECT_EQ(ORVOTech_QDRV_GetSendPacket(1), ORVOTech_QDRV_GetSendPacket(99));
    EXPECT_EQ(ORVOTech_QDRV_GetRecvPacket(1), ORVOTech_QDRV_GetRecvPacket(99));
}

TEST_F(PortFunctions, GetNodeCountCountsModulesThatAnswerWithTheirId) {
    // The fixture's reply time-out: room for the answering modules on a loaded machine; only the
    // absent id 2 costs it all.
    const long before = sim.Query("received");
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, 0), 0);
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, -5), 0);
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, 3), 2);
    EXPECT_EQ(sim.Query("received"), before + 3) << "one probe per id, none for a maximum below 1";

    // A module that answers with another status than 100 is not counted.
    ASSERT_EQ(sim.Control("status 3 5"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, 3), 1);
}

TEST_F(PortFunctions, FirmwareVersionText) {
    ASSERT_EQ(sim.Control("version 3 ABCDEFGH"), "ok");
    const unsigned char* text = ORVOTech_QDRV_GetFirmwareVersion(kPort, 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), "ABCDEFGH") << "byte 8 is text, not a checksum";
    ASSERT_EQ(sim.Control("version 1 V2.1"), "ok");
    EXPECT_STREQ(reinterpret_cast<const char*>(ORVOTech_QDRV_GetFirmwareVersion(kPort, 1)), "V2.1");
    ORVOTech_QDRV_SetTimeout(kPort, 30);
    EXPECT_STREQ(reinterpret_cast<const char*>(ORVOTech_QDRV_GetFirmwareVersion(kPort, 2)), "")
        << "no module 2";
    EXPECT_EQ(ORVOTech_QDRV_GetFirmwareVersion(kPort, 2), text) << "one buffer, owned by the library";
}

TEST_F(PortFunctions, TypeFieldFlagsOneOnAndTwoOff) {
    int value = 0;
    // Flag 1: the module puts the type in byte 2 and the library reads it as such.
    EXPECT_EQ(ORVOTech_QDRV_Sync_EnableTypeField(kPort, 1, 1, value), 100);
    ASSERT_EQ(ORVOTech_QDRV_SendCommand(kPort, 1, 10, 7, 0, 0), 100);
    unsigned char id = 0, cmd = 0, type = 0;
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 100);
    EXPECT_EQ(type, 7);
    // Flag 2 reaches the module unchanged but counts as off.
    EXPECT_EQ(ORVOTech_QDRV_EnableTypeField(kPort, 1, 2), 100);
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 100);
    EXPECT_EQ(type, 0) << "read as the status again";
    // Module 5 on; module 1 off, on, and off twice: module 5's flag holds, module 1's is off.
    ORVOTech_QDRV_EnableTypeField(kPort, 5, 1);  // module 5 is not on the bus: only the flag matters
    for (const int flag : {0, 1, 0, 0}) {
        EXPECT_EQ(ORVOTech_QDRV_EnableTypeField(kPort, 1, static_cast<unsigned char>(flag)), 100);
        EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 100);
    }
    ASSERT_EQ(sim.Control("send 02 05 2A 06 00 00 00 07 3E"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 100);
    EXPECT_EQ(type, 0x2A);
    ASSERT_EQ(sim.Control("send 02 01 2A 06 00 00 00 07 3A"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(kPort, id, cmd, value, type), 0x2A)
        << "byte 2 read as the status";
    EXPECT_EQ(type, 0);
}

TEST_F(PortFunctions, TypeFieldIsKeyedByPortAndReplyingModule) {
    int value = 0;
    unsigned char id = 0, cmd = 0, type = 0;
    // Set on a closed port number: -1, yet the flag holds once that number is opened.
    const int second = sim.AlsoAs(8);  // the same line under another number
    ASSERT_NE(second, 0);
    EXPECT_EQ(ORVOTech_QDRV_EnableTypeField(second, 5, 1), -1);
    ORVOTech_QDRV_CloseComm(kPort);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(second, 115200), 1);
    // A reply from module 5 taken after a command to module 7 is read with module 5's flag.
    ASSERT_EQ(ORVOTech_QDRV_SendCommand(second, 7, 6, 1, 0, 0), 100);
    ASSERT_EQ(sim.Control("send 02 05 2A 06 00 00 00 07 3E"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(second, id, cmd, value, type), 100);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(type, 0x2A);
    // Closing the port keeps the table.
    ORVOTech_QDRV_CloseComm(second);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(second, 115200), 1);
    ASSERT_EQ(sim.Control("send 02 05 2A 06 00 00 00 07 3E"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(second, id, cmd, value, type), 100);
}

TEST_F(PortFunctions, TimeoutZeroTakesOnlyWhatIsQueued) {
    ORVOTech_QDRV_SetTimeout(kPort, 0);
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, value), -3);
    Inject("02 01 64 06 00 00 03 E8 58", 1);
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, value), 100);
    EXPECT_EQ(value, 1000);
}

}  // namespace
