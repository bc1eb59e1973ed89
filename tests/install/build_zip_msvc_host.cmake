# cmake -DSOURCE=tests/windows/msvc -DROOT=<unpacked zip> -DOUT=... -DMSVC_TARGET=<triple> -DLLVM_BIN=...
#       -DDLLTOOL=... -P build_zip_msvc_host.cmake
# The MSVC-style host built from the unpacked zip alone, as a Visual Studio user's CMake project
# builds it, with clang-cl and lld-link (/SAFESEH on x86); the DLL goes beside it.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " line "${ARGN}")
        message(FATAL_ERROR "${line}\nfailed:\n${log}")
    endif()
    set(log "${log}" PARENT_SCOPE)
endfunction()

# kernel32's import library for the few functions the host calls, as the Windows SDK would give it.
if(MSVC_TARGET MATCHES "^i686")
    set(machine i386)
    set(kill_at -k)
    set(names "GetStdHandle@4\n    WriteFile@20\n    GetEnvironmentVariableA@12\n    ExitProcess@4")
else()
    set(machine i386:x86-64)
    set(kill_at "")
    set(names "GetStdHandle\n    WriteFile\n    GetEnvironmentVariableA\n    ExitProcess")
endif()
file(WRITE ${OUT}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    ${names}\n")
run(${DLLTOOL} -m ${machine} ${kill_at} -d ${OUT}/kernel32.def -l ${OUT}/kernel32.lib)

set(ENV{PATH} "${LLVM_BIN}:$ENV{PATH}")
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT}/build -G "Unix Makefiles"
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/toolchain-clang-cl.cmake -DORVO_MSVC_TARGET=${MSVC_TARGET}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${ROOT} -DORVO_KERNEL32_LIB=${OUT}/kernel32.lib)
run(${CMAKE_COMMAND} --build ${OUT}/build --verbose)
# The package must have handed MSVC's linker the .lib, not MinGW's .dll.a.
if(NOT log MATCHES "lld-link[^\n]*/OrvoMotionApi\\.lib")
    message(FATAL_ERROR "the link did not use lib/OrvoMotionApi.lib:\n${log}")
endif()
if(log MATCHES "OrvoMotionApi\\.dll\\.a")
    message(FATAL_ERROR "the MSVC link was given the MinGW import library:\n${log}")
endif()
file(COPY ${OUT}/build/msvc_host.exe ${ROOT}/bin/OrvoMotionApi.dll DESTINATION ${OUT})
message(STATUS "built from ${ROOT} with clang-cl and lld-link: msvc_host.exe (${MSVC_TARGET})")
