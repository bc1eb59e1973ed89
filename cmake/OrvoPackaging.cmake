# What `cmake --install` puts beside the library and the programs: the CMake package
# (OrvoMotionApiConfig.cmake, its version file and the exported target) and OrvoMotionApi.pc; and
# the CPack settings: a .deb on Linux, a zip on Windows (one for each DLL's build).
include(CMakePackageConfigHelpers)

set(ORVO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvoMotionApi)
install(EXPORT OrvoMotionApiTargets
    NAMESPACE OrvoMotionApi::
    FILE OrvoMotionApiTargets.cmake
    DESTINATION ${ORVO_CMAKE_PACKAGE_DIR})
set(ORVO_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(cmake/OrvoMotionApiConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApiConfig.cmake
    INSTALL_DESTINATION ${ORVO_CMAKE_PACKAGE_DIR}
    PATH_VARS ORVO_PACKAGE_LIBDIR)
# 0.x releases keep the ABI of the SONAME's major number.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApiConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApiConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApiConfigVersion.cmake
    DESTINATION ${ORVO_CMAKE_PACKAGE_DIR})

# pkg-config: a relative libdir is found from the .pc file's own place (${pcfiledir}), so the file
# is right wherever the prefix ends up (--prefix, DESTDIR, a package, an unpacked zip); an absolute
# libdir or includedir is written as it is, with the configured prefix for the rest.
function(orvo_pc_dir dir out_var)
    if(IS_ABSOLUTE "${dir}")
        set(${out_var} "${dir}" PARENT_SCOPE)
    else()
        set(${out_var} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ORVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH up_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up_to_prefix "${up_to_prefix}")
    set(ORVO_PC_PREFIX "\${pcfiledir}/${up_to_prefix}")
endif()
orvo_pc_dir("${CMAKE_INSTALL_LIBDIR}" ORVO_PC_LIBDIR)
orvo_pc_dir("${CMAKE_INSTALL_INCLUDEDIR}" ORVO_PC_INCLUDEDIR)
configure_file(cmake/OrvoMotionApi.pc.in ${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApi.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/OrvoMotionApi.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack --config <build>/CPackConfig.cmake (its output goes to <build>/packages unless -B says
# otherwise, never into the folder cpack runs in).
set(ORVO_PACKAGE_MAINTAINER "OrvoMotionApi maintainers <orvomotionapi@localhost>"
    CACHE STRING "The packages' maintainer: name <address>")
set(CPACK_PACKAGE_NAME OrvoMotionApi)
set(CPACK_PACKAGE_VENDOR "OrvoMotionApi")
set(CPACK_PACKAGE_CONTACT "${ORVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host library for stepper and servo drive modules on RS-485 lines, with orvoctl and orvo-sim")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_VERBATIM_VARIABLES ON)
# /usr/share/doc/<package>: copyright (the LICENSE) and changelog.Debian.gz, as Debian keeps them.
function(orvo_debian_doc_files)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/package/doc)
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
    string(REGEX MATCH "Copyright \\(c\\) [^\n]*" holder "${license}")
    string(REPLACE "Copyright (c) " "Copyright: " holder "${holder}")
    string(REGEX REPLACE "\n+$" "" license "${license}")
    # Every line of the licence text indented, blank ones as " .", as the copyright format wants.
    string(REGEX REPLACE "\n\n" "\n.\n" body "${license}")
    string(REGEX REPLACE "\n" "\n " body " ${body}")
    file(CONFIGURE OUTPUT ${dir}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: OrvoMotionApi

Files: *
${holder}
License: Expat
${body}
")
    # The release date follows SOURCE_DATE_EPOCH when it is set, so that the package is reproducible.
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(CONFIGURE OUTPUT ${dir}/changelog.Debian CONTENT
"orvomotionapi (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: the library, its header and function table, man pages, orvoctl
    and orvo-sim.

 -- ${ORVO_PACKAGE_MAINTAINER}  ${date}
")
    add_custom_command(OUTPUT ${dir}/changelog.Debian.gz
        COMMAND gzip -9nkf ${dir}/changelog.Debian
        DEPENDS ${dir}/changelog.Debian
        VERBATIM)
    add_custom_target(orvo-debian-doc ALL DEPENDS ${dir}/changelog.Debian.gz)
    install(FILES ${dir}/copyright ${dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvomotionapi)
endfunction()

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # At the zip's top: what it holds and how to link it, the licence, and the examples' sources.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(ORVO_ZIP_BITS 64)
        set(ORVO_ZIP_VS_PLATFORM x64)
    else()
        set(ORVO_ZIP_BITS 32)
        set(ORVO_ZIP_VS_PLATFORM Win32)
    endif()
    configure_file(packaging/windows/README.txt ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(LICENSE ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt COPYONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt
        DESTINATION .)
    install(DIRECTORY examples/ DESTINATION examples)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_PACKAGE_NAME orvomotionapi)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # Depends from the libraries that the programs and the library need (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/api)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVO_PACKAGE_MAINTAINER}")
    # Stripped binaries in the package, their debug symbols in orvomotionapi-dbgsym (a .ddeb)
    # under /usr/lib/debug/.build-id, where gdb looks for them.
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    orvo_debian_doc_files()
endif()
include(CPack)
