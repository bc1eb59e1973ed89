# clang-cl and lld-link as MSVC's cl and link, for ORVO_MSVC_TARGET (i686-pc-windows-msvc or
# x86_64-pc-windows-msvc). Without an MSVC runtime to link, CMake's compiler check builds a static
# library only, and the headers are clang's own (freestanding).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang-cl)
set(CMAKE_C_COMPILER_TARGET ${ORVO_MSVC_TARGET})
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-lib)
set(CMAKE_MT llvm-mt)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVO_MSVC_TARGET)
set(CMAKE_C_FLAGS_INIT "/X -Xclang -ffreestanding")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
