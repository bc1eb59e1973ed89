# The export list comes from the function table: each ORVO_COMMAND row exports its two forms,
# each ORVO_FUNCTION row one name. From it: the Linux version script and a plain list for tests.
function(orvo_read_export_names table out_var)
    file(STRINGS "${table}" rows REGEX "^ORVO_(COMMAND|FUNCTION)\\(")
    set(names "")
    foreach(row IN LISTS rows)
        if(row MATCHES "^ORVO_COMMAND\\(([A-Za-z0-9_]+),")
            list(APPEND names "ORVOTech_QDRV_${CMAKE_MATCH_1}" "ORVOTech_QDRV_Sync_${CMAKE_MATCH_1}")
        elseif(row MATCHES "^ORVO_FUNCTION\\([^,]+, *([A-Za-z0-9_]+),")
            list(APPEND names "ORVOTech_QDRV_${CMAKE_MATCH_1}")
        else()
            message(FATAL_ERROR "Cannot read the export name of this row of ${table}: ${row}")
        endif()
    endforeach()
    list(SORT names)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
    set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(orvo_write_export_files names dir)
    list(JOIN names "\n" plain)
    file(CONFIGURE OUTPUT "${dir}/OrvoMotionApi.exports" CONTENT "${plain}\n")
    list(JOIN names ";\n        " joined)
    file(CONFIGURE OUTPUT "${dir}/OrvoMotionApi.map"
         CONTENT "{\n    global:\n        ${joined};\n    local:\n        *;\n};\n")
    list(JOIN names "\n    " def)
    # The LIBRARY line names the DLL in import libraries made from the .def (lib /def, dlltool).
    file(CONFIGURE OUTPUT "${dir}/OrvoMotionApi.def" CONTENT "LIBRARY OrvoMotionApi.dll\nEXPORTS\n    ${def}\n")
endfunction()
