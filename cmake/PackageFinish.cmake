# Run by cpack after it has made each package (CPACK_POST_BUILD_SCRIPTS), so that
# the same commit packaged twice gives the same bytes whoever packs it.
#
# Debian package: cpack gives each member of the outer ar archive the mode its
# temporary file had, which follows the umask; each is set to 0644 as dpkg-deb
# writes it.
#
# Zip: cpack's zip lists the files in the order the file system gives them and
# records the builder's user and group ids. So the zip is made again, by Info-ZIP's
# zip, from the same staged files: members sorted by name, no ids or extra times
# (-X), no folder entries (-D), times in UTC. The staged files carry
# SOURCE_DATE_EPOCH's time and fixed modes (cmake/PackageStaging.cmake).

if(CPACK_GENERATOR STREQUAL "DEB")
    foreach(package IN LISTS CPACK_PACKAGE_FILES)
        # "!<arch>\n", then for each member a 60-byte header (name 16, time 12, uid 6,
        # gid 6, mode 8, size 10, "`\n") and its data, padded to an even length.
        file(SIZE "${package}" end)
        set(at 8)
        while(at LESS end)
            file(READ "${package}" header OFFSET ${at} LIMIT 60)
            string(SUBSTRING "${header}" 48 10 size)
            string(STRIP "${size}" size)
            if(NOT size MATCHES "^[0-9]+$")
                message(FATAL_ERROR "${package}: no ar member header at ${at}")
            endif()
            math(EXPR mode_at "${at} + 40")
            execute_process(COMMAND printf "100644  "
                            COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
                            RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR "${package}: could not set the mode of a member")
            endif()
            math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
        endwhile()
    endforeach()
elseif(CPACK_GENERATOR STREQUAL "ZIP")
    find_program(SONARI3_ZIP zip)
    if(NOT SONARI3_ZIP)
        message(WARNING "zip (Info-ZIP) not found: ${CPACK_PACKAGE_FILES} keeps cpack's order "
                        "of members and the builder's user id, so it is not reproducible")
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
endif()
