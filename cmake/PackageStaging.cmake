# Run by cpack on the staged files before it archives them (CPACK_PRE_BUILD_SCRIPTS).
#
# For the Debian package, the form Debian's policy and lintian want:
# - manual pages, and the README (larger than 4 kB), compressed with gzip -9n;
# - LICENSE becomes the copyright file in Debian's machine-readable format, with
#   the same text;
# - changelog.gz, in Debian's format, for this version (a native package);
# - the program without the .comment and .note sections, as dh_strip leaves it
#   (cpack has already stripped its symbols).
# For every package: directories and programs 0755, other files 0644, whatever the
# umask; every time SOURCE_DATE_EPOCH (set by cmake/CPackOptions.cmake).
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH: was cmake/CPackOptions.cmake read?")
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN}: ${status} ${errors}")
    endif()
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
    set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
    set(doc "${prefix}/share/doc/${CPACK_PACKAGE_NAME}")

    file(GLOB_RECURSE pages "${prefix}/share/man/*.[1-9]")
    if(NOT pages)
        message(FATAL_ERROR "no manual pages under ${prefix}/share/man")
    endif()
    foreach(page IN LISTS pages)
        run(gzip -9nf "${page}")
    endforeach()
    file(SIZE "${doc}/README.md" size)
    if(size GREATER 4096)
        run(gzip -9nf "${doc}/README.md")
    endif()

    file(READ "${doc}/LICENSE" license)
    if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)")
        message(FATAL_ERROR "LICENSE: no copyright line")
    endif()
    set(holders "${CMAKE_MATCH_1}")
    string(FIND "${license}" "Permission is hereby granted" start)
    if(start LESS 0)
        message(FATAL_ERROR "LICENSE: not the MIT licence's text")
    endif()
    string(SUBSTRING "${license}" ${start} -1 terms)
    string(STRIP "${terms}" terms)
    string(REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    file(WRITE "${doc}/copyright"
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
        "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
        "\n"
        "Files: *\n"
        "Copyright: ${holders}\n"
        "License: Expat\n"
        " ${terms}\n"
        "Comment: The MIT licence; the sources carry it as LICENSE.\n")
    file(REMOVE "${doc}/LICENSE")

    # string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(WRITE "${doc}/changelog"
        "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
        "\n"
        "  * Version ${CPACK_PACKAGE_VERSION}.\n"
        "\n"
        " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
    run(gzip -9nf "${doc}/changelog")

    file(GLOB programs "${prefix}/bin/*")
    foreach(program IN LISTS programs)
        run("${CPACK_SONARI3_STRIP}" --remove-section=.comment --remove-section=.note "${program}")
    endforeach()
endif()

file(GLOB_RECURSE paths LIST_DIRECTORIES true "${root}/*")
foreach(path IN LISTS paths)
    if(IS_DIRECTORY "${path}" OR path MATCHES "/bin/[^/]+$" OR path MATCHES "\\.exe$")
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
run(touch -h -d "@${epoch}" "${root}" ${paths})
