# Run by cpack between staging the install and building the .deb: gzip every manual page in the
# staging folder (-n: no name or time in the file, so that the package stays reproducible).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
if(pages)
    execute_process(COMMAND gzip -9nf ${pages} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip of the manual pages failed: ${status}")
    endif()
endif()
