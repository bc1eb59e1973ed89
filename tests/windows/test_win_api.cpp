// The DLL under Wine: a COM port served by the simulator through a pseudo-terminal.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "OrvoMotionApi.h"
#include "WineSim.h"

using namespace orvowin;

namespace {

class WinApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(port, 0) << "run through run-under-wine.sh, which sets ORVO_TEST_COM";
        ASSERT_TRUE(sim.Connected());
        ASSERT_EQ(sim.Control("reset"), "ok");
        ORVOTech_QDRV_SetTimeout(port, 200);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 1);
    }
    void TearDown() override { ORVOTech_QDRV_CloseComm(-1); }

    bool QueueReaches(int n) {
        return WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(port) >= n; });
    }
    std::string Take() {
        int value = 0;
        if (ORVOTech_QDRV_GetReply(port, value) == -2) return "none";
        return Hex(ORVOTech_QDRV_GetRecvPacket(port), 9);
    }

    const int port = TestComPort();
    SimControl sim;
};

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) *
               1e-7;
    };
    return seconds(kernel) + seconds(user);
}

TEST_F(WinApi, OpenAndClose) {
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 0) << "the number is taken";
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 1);
    ORVOTech_QDRV_CloseComm(port);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 0);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(port), -1);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(port, 9600), 1);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(200, 9600), 0) << "no such COM port";
}

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(WinApi, TheOpenIsExclusive) {
    if (RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce exclusive opens of COM ports";
    const std::wstring path = L"\\\\.\\COM" + std::to_wstring(port);
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE) << "a second open of an open port must fail";
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

TEST_F(WinApi, FramesOnTheLine) {
    struct Case {
        const char* call;
        int (*send)(int);
        const char* frame;
    } cases[] = {
        {"SetAxisParam(1, 4, 1000)", [](int p) { return ORVOTech_QDRV_SetAxisParam(p, 1, 4, 1000); },
         "01 05 04 00 00 00 03 E8 F5"},
        {"RotateLeft(2, -1000)", [](int p) { return ORVOTech_QDRV_RotateLeft(p, 2, -1000); },
         "02 02 00 00 FF FF FC 18 16"},
        {"MoveAbsolute(1, INT_MIN)", [](int p) { return ORVOTech_QDRV_MoveAbsolute(p, 1, -2147483647 - 1); },
         "01 04 00 00 80 00 00 00 85"},
        {"SetFreeWheeling(1, 65535)", [](int p) { return ORVOTech_QDRV_SetFreeWheeling(p, 1, 65535); },
         "01 05 CC 00 00 00 FF FF D0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(c.send(port), 100);
        EXPECT_EQ(Hex(ORVOTech_QDRV_GetSendPacket(port), 9), c.frame);
        std::string compact;
        for (const char* p = c.frame; *p; ++p)
            if (*p != ' ') compact += static_cast<char>(*p >= 'A' && *p <= 'F' ? *p - 'A' + 'a' : *p);
        EXPECT_TRUE(WaitUntil([&] { return sim.Control("last") == "ok " + compact; })) << sim.Control("last");
    }
    EXPECT_EQ(ORVOTech_QDRV_SetFreeWheeling(port, 1, 65536), -4);
}

TEST_F(WinApi, WaitingRoundTripsNodeCountAndVersion) {
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(port, 3, value), 100);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetMicroStep(port, 1, 6, value), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_GetMicroStep(port, 1, value), 100);
    EXPECT_EQ(value, 6);
    ORVOTech_QDRV_SetTimeout(port, 150);
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(port, 3), 2);
    value = 7;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(port, 2, value), -3);
    EXPECT_EQ(value, 7);
    ASSERT_EQ(sim.Control("version 1 ABCDEFGH"), "ok");
    EXPECT_STREQ(reinterpret_cast<const char*>(ORVOTech_QDRV_GetFirmwareVersion(port, 1)), "ABCDEFGH");
    ORVOTech_QDRV_SetTimeout(port, 1000);
    tagMotorStatus st{};
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(port, 1, &st), 100);
}

TEST_F(WinApi, TypeField) {
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_EnableTypeField(port, 1, 1, value), 100);
    ASSERT_EQ(ORVOTech_QDRV_SendCommand(port, 1, 10, 7, 0, 0), 100);
    unsigned char id = 0, cmd = 0, type = 0;
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply4(port, id, cmd, value, type), 100);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(ORVOTech_QDRV_Sync_EnableTypeField(port, 1, 0, value), 100);
}

TEST_F(WinApi, ReaderJoinsPartialFramesWithoutSpinning) {
    ASSERT_EQ(sim.Control("send 02 01 64 06 00"), "ok");
    const double start = ProcessCpuSeconds();
    Sleep(500);  // a measuring window, not a synchronisation
    EXPECT_LT(ProcessCpuSeconds() - start, 0.25) << "a partial frame must not make the reader spin";
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(port), 0);
    ASSERT_EQ(sim.Control("send 00 03 E8 58"), "ok");
    ASSERT_TRUE(QueueReaches(1));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 03 E8 58");

    ASSERT_EQ(sim.Control("send 02 01 64 06 00 00 00 01 6E 02 01 64 06 00 00 00 02 6F 02 01"), "ok");
    ASSERT_TRUE(QueueReaches(2));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 01 6E");
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 02 6F");
    EXPECT_EQ(Take(), "none");
    ASSERT_EQ(sim.Control("send 64 06 00 00 00 03 70"), "ok");
    ASSERT_TRUE(QueueReaches(1));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 03 70");
}

TEST_F(WinApi, SplitRepliesAndABurstInOrder) {
    ASSERT_EQ(sim.Control("split 1 4,5 2"), "ok");
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(port, 1, value), 100);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(sim.Control("split 1 off"), "ok");

    constexpr int kFrames = 3000;
    ASSERT_EQ(sim.Control("burst 1 " + std::to_string(kFrames)), "ok");
    ASSERT_TRUE(QueueReaches(kFrames));
    for (int k = 0; k < kFrames; ++k) {
        ASSERT_EQ(ORVOTech_QDRV_GetReply(port, value), 100) << k;
        ASSERT_EQ(value, k);
    }
}

TEST_F(WinApi, CloseWhileTheReaderIsBlockedOrFramesStreamIn) {
    ORVOTech_QDRV_CloseComm(port);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 1);
    ASSERT_EQ(sim.Control("burst 1 20000"), "ok");
    ORVOTech_QDRV_CloseComm(port);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 0);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 1);
}

}  // namespace

// The version resource as Explorer and installers read it: the header's version, the product and
// the copyright of the DLL that this program loaded.
TEST(WinDll, VersionResource) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"OrvoMotionApi.dll"), path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, &data[0]));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(ORVO_VERSION_MINOR, ORVO_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, ORVO_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    auto text = [&](const wchar_t* name) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars))
            return std::wstring();
        return std::wstring(value);
    };
    const std::string version = ORVO_VERSION_STRING;
    EXPECT_EQ(text(L"FileVersion"), std::wstring(version.begin(), version.end()));
    EXPECT_EQ(text(L"ProductVersion"), std::wstring(version.begin(), version.end()));
    EXPECT_EQ(text(L"ProductName"), L"OrvoMotionApi");
    EXPECT_EQ(text(L"OriginalFilename"), L"OrvoMotionApi.dll");
    EXPECT_EQ(text(L"LegalCopyright").rfind(L"Copyright (c) ", 0), 0u);
}
