# 64-bit Windows DLL with mingw-w64 (the posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(ORVO_OBJDUMP x86_64-w64-mingw32-objdump)
# Every program and DLL says Windows Vista (6.0) as its minimum, the version the DLL needs
# (CancelIoEx), rather than the linker's default (4.0, or 5.2 on x64).
set(ORVO_WINDOWS_VERSION_FLAGS
    "-Wl,--major-subsystem-version,6,--minor-subsystem-version,0,--major-os-version,6,--minor-os-version,0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS}")
