# cmake -DSOURCE=examples -DROOT=<unpacked zip> -DOUT=... -DTOOLCHAIN=... -DCC=... -P build_zip_examples.cmake
# The examples built from the unpacked zip alone, with mingw-w64: both through find_package (with
# the project's toolchain file) and the C one through pkg-config (examples/Makefile). The DLL goes
# beside each program, where Windows looks for it.
file(REMOVE_RECURSE ${OUT})
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " line "${ARGN}")
        message(FATAL_ERROR "${line}\nfailed:\n${log}")
    endif()
endfunction()

# libgcc and libstdc++ linked in, as in the project's own programs; the import library by its path.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT}/find-package-build -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${ROOT} -DCMAKE_EXE_LINKER_FLAGS=-static
    "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
run(${CMAKE_COMMAND} --build ${OUT}/find-package-build)
file(MAKE_DIRECTORY ${OUT}/find-package ${OUT}/pkg-config)
file(COPY ${OUT}/find-package-build/read_position_c.exe ${OUT}/find-package-build/read_position_cpp.exe
     ${ROOT}/bin/OrvoMotionApi.dll DESTINATION ${OUT}/find-package)

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${ROOT}/lib/pkgconfig
    make -f ${SOURCE}/Makefile -C ${OUT}/pkg-config CC=${CC} "CFLAGS=-Wall -Wextra -Werror" read_position_c)
file(COPY ${ROOT}/bin/OrvoMotionApi.dll DESTINATION ${OUT}/pkg-config)
message(STATUS "built from ${ROOT}: find-package/read_position_c.exe, find-package/read_position_cpp.exe, pkg-config/read_position_c.exe")
