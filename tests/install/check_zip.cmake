# cmake -DCPACK=... -DBUILD=... -DOUT=... -DNAME=... -DOBJDUMP=... -DDLL=... -DDEF=... -DSOURCE_DIR=...
#       -P check_zip.cmake
# cpack makes this build's zip; it holds the DLL of this build, its import library and .def, the
# headers, the CMake package, the .pc and orvoctl.exe, under one top folder. Unpacked into OUT/unpacked.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${OUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${log}")
endif()
set(zip ${OUT}/${NAME}.zip)
if(NOT EXISTS ${zip})
    message(FATAL_ERROR "cpack made no ${NAME}.zip:\n${log}")
endif()
message(STATUS "package: ${NAME}.zip")

file(MAKE_DIRECTORY ${OUT}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${OUT}/unpacked RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${zip} does not unpack")
endif()
set(root ${OUT}/unpacked/${NAME})
set(expected
    bin/OrvoMotionApi.dll bin/orvoctl.exe lib/OrvoMotionApi.dll.a lib/OrvoMotionApi.lib lib/OrvoMotionApi.def
    include/OrvoMotionApi.h include/OrvoMotionTable.h lib/pkgconfig/OrvoMotionApi.pc
    lib/cmake/OrvoMotionApi/OrvoMotionApiConfig.cmake lib/cmake/OrvoMotionApi/OrvoMotionApiConfigVersion.cmake
    lib/cmake/OrvoMotionApi/OrvoMotionApiTargets.cmake bin/OrvoMotionApi.dll.debug bin/orvoctl.exe.debug README.txt LICENSE.txt
    examples/CMakeLists.txt examples/read_position.c examples/read_position.cpp examples/csharp/ReadStatus.cs)
foreach(file IN LISTS expected)
    if(NOT EXISTS ${root}/${file})
        message(FATAL_ERROR "${NAME}.zip lacks ${NAME}/${file}")
    endif()
endforeach()

# The DLL and the .def are this build's.
foreach(pair IN ITEMS "${DLL}|bin/OrvoMotionApi.dll" "${DEF}|lib/OrvoMotionApi.def")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 built)
    list(GET pair 1 packed)
    file(SHA256 ${built} want)
    file(SHA256 ${root}/${packed} got)
    if(NOT want STREQUAL got)
        message(FATAL_ERROR "${packed} in the zip is not ${built}")
    endif()
endforeach()
execute_process(COMMAND ${OBJDUMP} -f ${root}/bin/OrvoMotionApi.dll OUTPUT_VARIABLE header)
string(REGEX MATCH "file format [^\n]+" format "${header}")
list(LENGTH expected count)
message(STATUS "bin/OrvoMotionApi.dll: ${format}; ${NAME}.zip holds the ${count} files expected")

# Shipped stripped, with its debug information in the file beside it that its debug link names,
# a version resource, and no path of the source or build tree inside.
execute_process(COMMAND ${OBJDUMP} -h ${root}/bin/OrvoMotionApi.dll OUTPUT_VARIABLE sections)
execute_process(COMMAND ${OBJDUMP} -h ${root}/bin/OrvoMotionApi.dll.debug OUTPUT_VARIABLE debug_sections)
if(sections MATCHES "\\.debug_")
    message(FATAL_ERROR "bin/OrvoMotionApi.dll is not stripped:\n${sections}")
endif()
foreach(section IN ITEMS .gnu_debuglink .rsrc)
    string(FIND "${sections}" " ${section} " at)
    if(at EQUAL -1)
        message(FATAL_ERROR "bin/OrvoMotionApi.dll has no ${section} section:\n${sections}")
    endif()
endforeach()
if(NOT debug_sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "bin/OrvoMotionApi.dll.debug holds no debug information:\n${debug_sections}")
endif()
file(STRINGS ${root}/bin/OrvoMotionApi.dll paths REGEX "${SOURCE_DIR}|${BUILD}")
if(paths)
    message(FATAL_ERROR "bin/OrvoMotionApi.dll names build paths: ${paths}")
endif()
message(STATUS "bin/OrvoMotionApi.dll: stripped, debug link and version resource, no build paths")
