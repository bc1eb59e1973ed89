// What only the Windows DLL has, under Wine: COM port numbers as Windows names them, the exclusive
// open, the version resource. The API tests that both suites share are in ../test_*.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ApiTest.h"
#include "OrvoMotionApi.h"

using namespace orvotest;

namespace {

class WinApi : public ApiTest {
  protected:
    // The simulator gets modules 1 and 3, so other ids stay silent in these tests.
    WinApi() : ApiTest(TestComPort(0), {"--ids", "1,3"}) {}
    // Initialised after the ApiTest base, so the base's constructor must already have set
    // m_nPortNum.
    const int port = m_nPortNum;
};

TEST_F(WinApi, OpenAndClose) {
    // This expects the fixture to have opened the port, so a second open of the same number
    // returns 0 and leaves the first one working.
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 0) << "the number is taken";
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 1);
    ORVOTech_QDRV_CloseComm(port);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 0);
    // A closed port gives -1, which a caller can tell from the 0 of an empty queue.
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(port), -1);
    // Opening again at another baud rate shows that CloseComm gave the number back.
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(port, 9600), 1);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(200, 9600), 0) << "no such COM port";
}

bool RunningUnderWine() {
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so the export tells
    // them apart.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(WinApi, TheOpenIsExclusive) {
    if (RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce exclusive opens of COM ports";
    // Numbers from COM10 up open only through the device prefix: port 12 gives \\.\COM12.
    const std::wstring path = L"\\\\.\\COM" + std::to_wstring(port);
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE) << "a second open of an open port must fail";
    // Reached with a valid handle only when the check above failed; closing it keeps the port from
    // staying taken for later tests.
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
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
    // VerQueryValueW returns pointers into this buffer, so it must outlive fixed and the values
    // that text reads.
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, &data[0]));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: version 1.2.3 gives 0x00010002 here and 0x00030000 in the
    // line below.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(ORVO_VERSION_MINOR, ORVO_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, ORVO_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    auto text = [&](const wchar_t* name) {
        // The block is named by language and code page; strings stored under another pair come
        // back empty and fail the comparisons.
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
    // Searching backwards from position 0 is a test for the prefix, so the year and holder may
    // change freely.
    EXPECT_EQ(text(L"LegalCopyright").rfind(L"Copyright (c) ", 0), 0u);
}
