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
# The default names no one who reads mail: set a real one for packages that leave this machine.
set(ORVO_PACKAGE_MAINTAINER "OrvoMotionApi maintainers <maintainers@orvomotionapi.invalid>"
    CACHE STRING "The packages' maintainer: name <address>")
set(CPACK_PACKAGE_NAME OrvoMotionApi)
set(CPACK_PACKAGE_VENDOR "OrvoMotionApi")
set(CPACK_PACKAGE_CONTACT "${ORVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(ORVO_PACKAGE_SUMMARY "host library for stepper and servo drive modules on RS-485")
# The extended description as Debian shows it: lines under 80 columns.
set(ORVO_PACKAGE_DESCRIPTION
    "OrvoMotionApi turns flat C calls into the 9-byte command frames of stepper
and servo drive modules on RS-485 lines; a reader thread per port queues the
modules' replies. The package holds the shared library, its header and
function table, a manual page per function, the CMake package and pkg-config
file, and three programs: orvoctl, which scans, reads, sets and moves
modules from the command line; orvo-sim, a bus of simulated modules on a
pseudo-terminal; and orvod, which shares buses among many programs on TCP,
with a JSON API and a web dashboard.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_VERBATIM_VARIABLES ON)
# /usr/share/doc/<package>: copyright (the LICENSE) and changelog.gz, as Debian keeps them for a
# package without a Debian revision (a native one).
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
    file(CONFIGURE OUTPUT ${dir}/changelog CONTENT
"orvomotionapi (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: the library, its header and function table, man pages,
    orvoctl and orvo-sim.

 -- ${ORVO_PACKAGE_MAINTAINER}  ${date}
")
    add_custom_command(OUTPUT ${dir}/changelog.gz
        COMMAND gzip -9nkf ${dir}/changelog
        DEPENDS ${dir}/changelog
        VERBATIM)
    add_custom_target(orvo-debian-doc ALL DEPENDS ${dir}/changelog.gz)
    install(FILES ${dir}/copyright ${dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvomotionapi)
    # Every Debian package carries its own.
    install(FILES ${dir}/copyright ${dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-orvomotion COMPONENT python)
endfunction()

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ORVO_PACKAGE_SUMMARY}")
    set(CPACK_PACKAGE_DESCRIPTION "${ORVO_PACKAGE_DESCRIPTION}")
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
    # One package per component: orvomotionapi (the library, its header, the programs) and, from
    # the "python" component, python3-orvomotion, which Debian's Python finds and which loads the
    # library of the first.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_PACKAGE_NAME orvomotionapi)
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME orvomotionapi)
    # Each package's first line is its own summary (cpack would put one shared summary first).
    set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${ORVO_PACKAGE_SUMMARY}\n${ORVO_PACKAGE_DESCRIPTION}")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orvomotion)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, orvomotionapi (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python binding of OrvoMotionApi, a host library for drive modules
The orvomotion package drives stepper and servo drive modules on RS-485 lines
through OrvoMotionApi: ports, modules, parameters by name, moves, the whole
status record and digital and analog I/O, with times in seconds. It loads the
library of the orvomotionapi package on first use.")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # orvoctl's completion lies where bash-completion looks for it; without it nothing loads it.
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS bash-completion)
    # Depends from the libraries that the programs and the library need (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/api)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVO_PACKAGE_MAINTAINER}")
    # Stripped binaries in the package, their debug symbols in orvomotionapi-dbgsym (a .ddeb)
    # under /usr/lib/debug/.build-id, where gdb looks for them.
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    # A shlibs file, so that packages built against the library depend on this version or later,
    # and libc's ldconfig trigger, so that the loader's cache learns of the library.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(control ${CMAKE_CURRENT_BINARY_DIR}/package/control)
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA ${control}/triggers)
    # orvod's configuration is the administrator's: dpkg keeps their changes across upgrades.
    if(TARGET orvod)
        file(WRITE ${control}/conffiles "/etc/orvod/orvod.json\n")
        list(APPEND CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA ${control}/conffiles)
    endif()
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Manual pages gzipped in the package, as Debian keeps them; `cmake --install` leaves them
    # plain, as upstream installs do.
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OrvoDebianManPages.cmake)
    orvo_debian_doc_files()
endif()
include(CPack)
