/*
 * Answers the platform calls with plain POSIX ones and keeps no state of its own; errors travel in
 * the calling thread's errno.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform.h"
#include "SerialDevice.h"

namespace orvo {

bool GetPortVariable(const std::string& name, std::string& value) {
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return false;
    // A variable set to nothing still counts as found, with an empty value.
    value = text;
    return true;
}

std::string DefaultDevicePath(int nPortNum) {
    if (nPortNum < 1) return {};
    // Device numbers start at 0, so port 3 is /dev/ttyS2.
    return "/dev/ttyS" + std::to_string(nPortNum - 1);
}

// The environment is always there to set here.
std::vector<std::string> PortFileTexts() {
    return {};
}

int SaveLastError() {
    return errno;
}

void RestoreLastError(int error) {
    errno = error;
}

void SetPosixError(int error) {
    errno = error;
}

std::tm UtcTime(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

std::FILE* OpenNoticeFile(const std::string& path) {
    return std::fopen(path.c_str(), "we");
}

std::FILE* OpenTraceFile(const std::string& path) {
    return std::fopen(path.c_str(), "ae");
}

// An unload here always runs where the reader can be joined.
void ReleaseThreadState() {}

void ParkThisThread(void* /*hParkedEvent*/) {
    // A handled signal makes pause return; the loop puts the thread back to sleep.
    for (;;) pause();
}

void ReportReaderStartTimeout() {
    errno = EDEADLK;
}

uint32_t PlatformTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps to 0 after about 49.7 days (2^32 ms); unsigned differences stay right across a wrap.
    return static_cast<uint32_t>(ms);
}

}  // namespace orvo
