// orvo-bench-win: the wine item, the DLL's waiting round trip against the floor that a Windows program
// measures on the same COM port: WriteFile of the nine bytes, then a blocking ReadFile of nine.
// Run through tests/windows/run-under-wine.sh, which starts the simulator and sets ORVO_TEST_COM.
//
//   orvo-bench-win [ROUNDS PER_ROUND]
//
// Prints rows of the results table (Markdown) on stdout, details on stderr.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "TestFrame.h"

namespace {

double g_ticksPerUs = 0;

double NowUs() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / g_ticksPerUs;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double fraction) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(fraction * static_cast<double>(v.size())))];
}

std::string Us(double us) {
    char buf[64];
    if (us >= 1000)
        std::snprintf(buf, sizeof buf, "%.3f ms", us / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.1f µs", us);
    return buf;
}

// GetActualPos of module 1, from the tests' own encoder.
void ActualPosFrame(unsigned char* frame) {
    const orvotest::Frame f = orvotest::MakeFrame(1, 6, 1, 0, 0);
    std::copy(f.begin(), f.end(), frame);
}

// The floor: the COM port opened and used with plain Win32 calls, as a host without the DLL would.
bool FloorBlock(int port, int warmup, int count, std::vector<double>& us) {
    const std::wstring path = L"\\\\.\\COM" + std::to_wstring(port);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ok = ok && SetCommState(h, &dcb);
    // A read waits for all nine bytes, at most a second.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutConstant = 1000;
    ok = ok && SetCommTimeouts(h, &timeouts);
    ok = ok && PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    unsigned char frame[9], reply[9];
    ActualPosFrame(frame);
    for (int i = 0; ok && i < warmup + count; ++i) {
        const double t0 = NowUs();
        DWORD written = 0;
        ok = WriteFile(h, frame, 9, &written, nullptr) && written == 9;
        DWORD got = 0;
        while (ok && got < 9) {
            DWORD n = 0;
            ok = ReadFile(h, reply + got, 9 - got, &n, nullptr) && n > 0;
            got += n;
        }
        const double t1 = NowUs();
        if (ok && i >= warmup) us.push_back(t1 - t0);
    }
    CloseHandle(h);
    return ok;
}

// Overlapped, with the wait outstanding before the request goes out, as the DLL's reader's is:
// either the wait that the DLL's reader uses, a WaitCommEvent for EV_RXCHAR followed by a read of
// what has arrived (tells the cost of Wine's comm-event wait from the DLL's own), or a read of the
// nine bytes itself (Wine ends an overlapped read when its count is in, whatever the time-outs).
bool CommEventBlock(int port, int warmup, int count, std::vector<double>& us, bool readWait) {
    const std::wstring path = L"\\\\.\\COM" + std::to_wstring(port);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ok = ok && SetCommState(h, &dcb) && SetCommMask(h, EV_RXCHAR);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what has arrived
    if (readWait) {
        // ... or, for the read that is the wait, at the first byte (at most a second); Wine ends it
        // only when all that was asked for has come
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = 1000;
    }
    ok = ok && SetCommTimeouts(h, &timeouts) && PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    HANDLE commEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED cov{};
    DWORD events = 0;
    auto startWait = [&] {  // true while the wait is outstanding
        ResetEvent(commEvent);
        cov = OVERLAPPED{};
        cov.hEvent = commEvent;
        return !WaitCommEvent(h, &events, &cov) && GetLastError() == ERROR_IO_PENDING;
    };
    auto endWait = [&](bool pending) {
        if (pending && WaitForSingleObject(commEvent, 1000) != WAIT_OBJECT_0) return false;
        DWORD ignored = 0;
        GetOverlappedResult(h, &cov, &ignored, FALSE);  // Wine ends some waits as aborted: read anyway
        return true;
    };
    auto io = [&](bool write, unsigned char* data, DWORD size, DWORD& n) {
        OVERLAPPED ov{};
        ov.hEvent = ioEvent;
        ResetEvent(ioEvent);
        n = 0;
        const BOOL done = write ? WriteFile(h, data, size, &n, &ov) : ReadFile(h, data, size, &n, &ov);
        if (done) return true;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        return WaitForSingleObject(ioEvent, 1000) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
    };
    unsigned char frame[9], reply[9];
    ActualPosFrame(frame);
    OVERLAPPED rov{};
    for (int i = 0; ok && i < warmup + count; ++i) {
        const double t0 = NowUs();
        DWORD n = 0, got = 0;
        if (readWait) {
            // The read itself is outstanding before the request goes out.
            while (ok && got < 9) {
                rov = OVERLAPPED{};
                rov.hEvent = commEvent;
                ResetEvent(commEvent);
                const BOOL done = ReadFile(h, reply + got, 9 - got, &n, &rov);
                const bool pending = !done && GetLastError() == ERROR_IO_PENDING;
                if (!done && !pending) ok = false;
                if (ok && got == 0) ok = io(true, frame, 9, n) && n == 9;
                if (ok && pending)
                    ok = WaitForSingleObject(commEvent, 1000) == WAIT_OBJECT_0 &&
                         GetOverlappedResult(h, &rov, &n, FALSE);
                else if (ok && done)
                    GetOverlappedResult(h, &rov, &n, FALSE);
                got += n;
                ok = ok && NowUs() < t0 + 1e6;
            }
        } else {
            bool pending = startWait();
            ok = io(true, frame, 9, n) && n == 9;
            while (ok) {
                ok = endWait(pending) && io(false, reply + got, 9 - got, n);
                got += n;
                if (got >= 9) break;
                ok = ok && NowUs() < t0 + 1e6;
                pending = startWait();
            }
        }
        const double t1 = NowUs();
        if (ok && i >= warmup) us.push_back(t1 - t0);
    }
    CloseHandle(commEvent);
    CloseHandle(ioEvent);
    CloseHandle(h);
    return ok;
}

bool LibraryBlock(int port, int warmup, int count, std::vector<double>& us) {
    if (ORVOTech_QDRV_OpenComm(port, 115200) != 1) return false;
    ORVOTech_QDRV_SetTimeout(port, 1000);
    bool ok = true;
    for (int i = 0; ok && i < warmup + count; ++i) {
        int value = 0;
        const double t0 = NowUs();
        ok = ORVOTech_QDRV_Sync_GetActualPos(port, 1, value) == 100;
        const double t1 = NowUs();
        if (ok && i >= warmup) us.push_back(t1 - t0);
    }
    ORVOTech_QDRV_CloseComm(port);
    return ok;
}

std::string Spread(const std::vector<double>& us) {
    return "median " + Us(Median(us)) + ", p10 " + Us(Percentile(us, 0.1)) + ", p90 " +
           Us(Percentile(us, 0.9)) + ", n " + std::to_string(us.size());
}

}  // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ticksPerUs = static_cast<double>(frequency.QuadPart) / 1e6;
    const char* com = std::getenv("ORVO_TEST_COM");
    const int port = com ? std::atoi(com) : 0;
    if (port <= 0) {
        std::fprintf(stderr, "orvo-bench-win: run through run-under-wine.sh, which sets ORVO_TEST_COM\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[1]) : 10;
    const int perRound = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<double> floor, library, commEvent, readWait;
    for (int r = 0; r < rounds; ++r) {
        if (!FloorBlock(port, 20, perRound, floor)) {
            std::fprintf(stderr, "orvo-bench-win: the Win32 round trip on COM%d failed (error %lu)\n", port,
                         GetLastError());
            return 1;
        }
        if (!CommEventBlock(port, 20, perRound, commEvent, false) ||
            !CommEventBlock(port, 20, perRound, readWait, true)) {
            std::fprintf(stderr, "orvo-bench-win: an overlapped round trip on COM%d failed (error %lu)\n",
                         port, GetLastError());
            return 1;
        }
        if (!LibraryBlock(port, 20, perRound, library)) {
            std::fprintf(stderr, "orvo-bench-win: the DLL's round trip on COM%d failed\n", port);
            return 1;
        }
    }
    std::fprintf(stderr, "wine, Win32 floor under Wine: %s\n", Spread(floor).c_str());
    std::fprintf(stderr, "wine, WaitCommEvent, ReadFile: %s\n", Spread(commEvent).c_str());
    std::fprintf(stderr, "wine, overlapped ReadFile:     %s\n", Spread(readWait).c_str());
    std::fprintf(stderr, "wine, DLL under Wine:         %s\n", Spread(library).c_str());
    const double f = Median(floor), l = Median(library);
    std::printf(
        "| wine | DLL under Wine (%s): `Sync_GetActualPos` | %s | Win32 floor under Wine: WriteFile, "
        "ReadFile %s "
        "| %.2f | — | informative |\n",
        sizeof(void*) == 8 ? "64-bit" : "32-bit", Us(l).c_str(), Us(f).c_str(), l / f);
    const double c = Median(commEvent);
    std::printf(
        "| wine | Win32 overlapped WaitCommEvent, then ReadFile, under Wine (the DLL reader's wait) | %s | "
        "the same Win32 floor %s | %.2f | — | informative |\n",
        Us(c).c_str(), Us(f).c_str(), c / f);
    const double rw = Median(readWait);
    std::printf(
        "| wine | Win32 overlapped ReadFile of the nine bytes, outstanding before the request, under Wine | "
        "%s | "
        "the same Win32 floor %s | %.2f | — | informative |\n",
        Us(rw).c_str(), Us(f).c_str(), rw / f);
    std::printf(
        "| wine | DLL under Wine against Wine's own comm-event wait | %s | WaitCommEvent, then ReadFile %s | "
        "%.2f | — | informative |\n",
        Us(l).c_str(), Us(c).c_str(), l / c);
    std::fflush(stdout);
    return 0;
}
