# Run by cpack on the staged files before it archives them (CPACK_PRE_BUILD_SCRIPTS).
#
# For the Debian package, the form Debian's policy and lintian want:
# - manual pages compressed with gzip -9n; the READMEs and the guides in docs/ are
#   left as they are, unlike most of /usr/share/doc, so that their relative links to
#   each other and to the picture work where they are installed;
# - LICENSE becomes the copyright file in Debian's machine-readable format, with
#   the same text;
# - changelog.gz, in Debian's format (a native package): the entries below, from
#   this version's down;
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

    # The changelog's entries, newest first: the version, the date it was released
    # ("unreleased" for a version not released yet), then its lines. An entry newer than the
    # package's version is left out; the entry of the package's own version is dated
    # with the package's time (string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time), so
    # that the same commit packaged twice gives the same bytes. When a version is
    # released, its date goes in here before the next version's entry is added. The
    # entries are a CMake list: their lines must hold no semicolon.
    set(entries
        "1.1.0" "unreleased"
        [=[
  * A pipe, FIFO or character device given as input is read once: the
    first reading copies it into an unnamed file in TMPDIR (else /tmp), and
    the conversion reads that copy, so `cat in.wav | sonari3 /dev/stdin
    out.wav` and `sonari3 <(cat in.wav) out.wav` convert. A FIFO is fed
    once: scripts that feed it the same file twice, as was needed before,
    now leave their second writer waiting.
  * An input written to during the run, of the same size or not, is never
    converted: "入力ファイルが読み込みの途中で変わりました." and status 255
    (inotify on Linux, and Windows holds the input without write sharing).
  * A header whose stereo byte rate passes 4,294,967,295 is refused with
    "入力データが大きすぎます.".
  * The output is written as an unnamed file and linked in when complete.
    Hidden names are ".sonari3-" and 12 random letters and digits. A
    replaced file keeps its owner and group, ACLs, user. attributes and
    permission bits, and a new one gets what touch would give it.
  * HUP, INT, QUIT, TERM, ALRM, USR1, USR2, XCPU, VTALRM, PROF, IO and PWR
    remove the temporary file and end the run with nothing changed. Once
    the output is being put in place they are held and the run finishes.
    SIGPIPE is ignored.
  * The program's own standard output or error is refused as output, and
    so is an empty output path.
  * Windows: the old output is replaced by ReplaceFileW keeping its
    attributes, paths over 260 characters work, and Ctrl-C before the
    output is put in place ends the run at once, leaving nothing.
  * A README in Japanese (README.ja.md) and guides in docs/, installed.]=]
        "1.0.0" "Sat, 12 Dec 2026 16:18:42 +0000"
        [=[
  * Version 1.0.0.]=])
    string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(changelog "")
    set(found FALSE)
    list(LENGTH entries count)
    math(EXPR last "${count} - 1")
    foreach(at RANGE 0 ${last} 3)
        math(EXPR at_date "${at} + 1")
        math(EXPR at_lines "${at} + 2")
        list(GET entries ${at} version)
        list(GET entries ${at_date} date)
        list(GET entries ${at_lines} lines)
        if(version VERSION_GREATER CPACK_PACKAGE_VERSION)
            continue()
        endif()
        if(version VERSION_EQUAL CPACK_PACKAGE_VERSION)
            set(found TRUE)
            set(date "${now}")
        elseif(date STREQUAL "unreleased")
            message(FATAL_ERROR "cmake/PackageStaging.cmake: the changelog entry of "
                                "${version} has no release date")
        endif()
        if(NOT changelog STREQUAL "")
            string(APPEND changelog "\n")
        endif()
        string(APPEND changelog
            "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n"
            "\n"
            "${lines}\n"
            "\n"
            " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "cmake/PackageStaging.cmake: no changelog entry for version "
                            "${CPACK_PACKAGE_VERSION}")
    endif()
    file(WRITE "${doc}/changelog" "${changelog}")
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
