# Run by cpack after it has made each package (CPACK_POST_BUILD_SCRIPTS).
#
# cpack's zip lists the files in the order the file system gives them and records
# the builder's user and group ids. So the zip is made again, by Info-ZIP's zip,
# from the same staged files: members sorted by name, no ids or extra times (-X),
# no folder entries (-D), times in UTC. The staged files carry SOURCE_DATE_EPOCH's
# time and fixed modes (cmake/PackageStaging.cmake).
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
    return()
endif()
find_program(SONARI3_ZIP zip)
if(NOT SONARI3_ZIP)
    message(WARNING "zip (Info-ZIP) not found: ${CPACK_PACKAGE_FILES} keeps cpack's order of "
                    "members and the builder's user id, so it is not reproducible")
    return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    file(GLOB_RECURSE members RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
         "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT members)
    file(REMOVE "${package}")
    set(ENV{TZ} "UTC0")
    execute_process(COMMAND "${SONARI3_ZIP}" -q -X -D -9 "${package}" ${members}
                    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "zip failed (${status}) on ${package}")
    endif()
endforeach()
