# 32-bit Windows with clang and lld for the MinGW target, on mingw-w64's runtime (the GCC
# posix thread model's libstdc++, libgcc and winpthread): the same DLL, with CodeView debug
# information, so that the linker writes a PDB beside each program and DLL for Visual Studio and
# WinDbg.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-i686.cmake)
set(ORVO_MINGW_GCC /usr/lib/gcc/i686-w64-mingw32/12-posix)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_SYSROOT /usr/i686-w64-mingw32)
# clang does not find a GCC installation named 12-posix by itself.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${ORVO_MINGW_GCC}/include/c++ -isystem ${ORVO_MINGW_GCC}/include/c++/i686-w64-mingw32 -gcodeview")
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(ORVO_CLANG_LINK_FLAGS "-fuse-ld=lld -L${ORVO_MINGW_GCC} -Wl,--pdb= -lwinpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS} ${ORVO_CLANG_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS} ${ORVO_CLANG_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ORVO_WINDOWS_VERSION_FLAGS} ${ORVO_CLANG_LINK_FLAGS}")
set(ORVO_PDB ON)
