// What the shared link code needs from the platform beyond its transports: the environment, the
// last-error word, files. Platform_posix.cpp and Platform_win32.cpp have the same functions.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace orvo {

// The value of an environment variable of the process as it is now; false when it is not set.
bool GetPortVariable(const std::string& name, std::string& value);
// The device that COM port nPortNum is when nothing maps it: /dev/ttyS<N-1> as Wine numbers
// them, or COM<N>; empty for a number that names none.
std::string DefaultDevicePath(int nPortNum);
// The texts of the port map files, in the order they are read, for a port that no variable maps:
// OrvoMotionApi.ports beside the library, then beside the host's program. None where the
// environment can always be set.
std::vector<std::string> PortFileTexts();

// The calling thread's last error (errno, or GetLastError()), saved across a clean-up.
int SaveLastError();
void RestoreLastError(int error);
// Sets the last error from an errno value, in the platform's own code for it.
void SetPosixError(int error);

// The notice file opened for writing anew, not inherited by child processes; null when it cannot be.
std::FILE* OpenNoticeFile(const std::string& path);

// For a thread that will never run library code again while the library goes away beneath it
// (Windows FreeLibrary): gives back what the library's runtime keeps for the calling thread (the
// thread library's record of it, with its handles; thread-local objects), which no thread-detach
// notice will give back once the library is unloaded. Nothing where the platform needs nothing.
void ReleaseThreadState();
// A reader's end at an unload that cannot join it: releases the thread's state, then signals
// hParkedEvent and, in the same system call, waits until the unload is over and the thread ends,
// never returning into the library.
[[noreturn]] void ParkThisThread(void* hParkedEvent);

// The calendar time in UTC, safely from any thread.
std::tm UtcTime(std::time_t seconds);

// A trace file opened for appending, not inherited by child processes; null when it cannot be.
std::FILE* OpenTraceFile(const std::string& path);

}  // namespace orvo
