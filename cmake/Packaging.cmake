# What `cmake --install` puts where, and the packages CPack makes of it.
#
# Linux: bin/sonari3, the manual pages (share/man/man1, Japanese in share/man/ja/man1),
# and in share/doc/sonari3 README.md, README.ja.md, the guides and the picture in
# docs/, LICENSE and examples/clicks.wav. `cpack` in an optimised build folder (or
# `cmake --workflow --preset package`) makes a Debian package of it, installed under
# /usr; cmake/PackageStaging.cmake then gives the staged tree the form Debian wants
# (see there).
#
# Windows: everything in the zip's one folder (`cpack` in build/windows, or
# `cmake --workflow --preset package-windows`): sonari3.exe, the manual pages rendered
# as UTF-8 text, README.md, README.ja.md, the guides in docs/ and LICENSE.txt with
# CR LF line ends, the picture in docs/, clicks.wav, and the copyright notice of the
# MinGW-w64 runtime, which is linked into the .exe.
#
# The READMEs and the guides link to each other and to the picture by relative
# paths; both layouts keep the tree's paths between them, so that no link is dead
# where they are installed.
#
# The version is project()'s: it reaches the package names, the package's metadata
# and the header of the installed manual pages.

include(GNUInstallDirs)

# The documents the READMEs link to, as they lie in the tree.
set(SONARI3_GUIDES docs/refusals.md docs/files.md docs/usage.md docs/building.md
                   docs/testing.md docs/benchmarks.md)
set(SONARI3_PICTURE docs/effect.png)

# The manual pages as installed: the tree's pages with the version in their header.
set(SONARI3_MANUAL_DIR ${PROJECT_BINARY_DIR}/manual)
if(WIN32)
    # Rendered as text by groff on the building machine.
    find_program(SONARI3_GROFF groff)
    if(NOT SONARI3_GROFF)
        message(WARNING "groff not found: the Windows package will have no manual")
    endif()
endif()
set(SONARI3_MANUAL_FILES "")
foreach(pair IN ITEMS sonari3.1:sonari3.txt ja/sonari3.1:sonari3-ja.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 page)
    list(GET pair 1 text)
    set(command ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/docs/${page}
                -DOUTPUT=${SONARI3_MANUAL_DIR}/${page} -DVERSION=${PROJECT_VERSION})
    set(outputs ${SONARI3_MANUAL_DIR}/${page})
    if(WIN32 AND SONARI3_GROFF)
        list(APPEND command -DGROFF=${SONARI3_GROFF} -DTEXT=${SONARI3_MANUAL_DIR}/${text})
        list(APPEND outputs ${SONARI3_MANUAL_DIR}/${text})
    endif()
    add_custom_command(OUTPUT ${outputs}
        COMMAND ${command} -P ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
        COMMENT "Manual page ${page} for version ${PROJECT_VERSION}"
        VERBATIM)
    list(APPEND SONARI3_MANUAL_FILES ${outputs})
endforeach()
add_custom_target(sonari3manual ALL DEPENDS ${SONARI3_MANUAL_FILES})

if(WIN32)
    # Text files with CR LF line ends, for Notepad and `type`; those that are not
    # ASCII with a byte-order mark, so that older Notepads read them as UTF-8.
    set(SONARI3_TEXT_DIR ${PROJECT_BINARY_DIR}/windows-text)
    set(SONARI3_TEXT_FILES "")
    set(SONARI3_GUIDE_TEXTS "")
    set(texts README.md:README.md:ON README.ja.md:README.ja.md:ON LICENSE:LICENSE.txt:OFF)
    foreach(guide IN LISTS SONARI3_GUIDES)
        list(APPEND texts ${guide}:${guide}:ON)
    endforeach()
    foreach(pair IN LISTS texts)
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 from)
        list(GET pair 1 to)
        list(GET pair 2 mark)
        add_custom_command(OUTPUT ${SONARI3_TEXT_DIR}/${to}
            COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${from}
                    -DOUTPUT=${SONARI3_TEXT_DIR}/${to} -DBOM=${mark}
                    -P ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
            DEPENDS ${PROJECT_SOURCE_DIR}/${from} ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
            VERBATIM)
        if(to MATCHES "^docs/")
            list(APPEND SONARI3_GUIDE_TEXTS ${SONARI3_TEXT_DIR}/${to})
        else()
            list(APPEND SONARI3_TEXT_FILES ${SONARI3_TEXT_DIR}/${to})
        endif()
    endforeach()
    # The MinGW-w64 runtime (C runtime start-up, winpthreads) is linked into the .exe;
    # its licences ask that its notices go with the binary. Debian's copyright file
    # of that runtime lists them all.
    set(SONARI3_RUNTIME_NOTICE /usr/share/doc/mingw-w64-x86-64-dev/copyright)
    if(EXISTS ${SONARI3_RUNTIME_NOTICE})
        add_custom_command(OUTPUT ${SONARI3_TEXT_DIR}/mingw-w64-runtime-copyright.txt
            COMMAND ${CMAKE_COMMAND} -DINPUT=${SONARI3_RUNTIME_NOTICE}
                    -DOUTPUT=${SONARI3_TEXT_DIR}/mingw-w64-runtime-copyright.txt -DBOM=ON
                    -P ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
            DEPENDS ${SONARI3_RUNTIME_NOTICE} ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake
            VERBATIM)
        list(APPEND SONARI3_TEXT_FILES ${SONARI3_TEXT_DIR}/mingw-w64-runtime-copyright.txt)
    else()
        message(WARNING "${SONARI3_RUNTIME_NOTICE} not found: the Windows package will "
                        "lack the MinGW-w64 runtime's copyright notice")
    endif()
    add_custom_target(sonari3windowstext ALL DEPENDS ${SONARI3_TEXT_FILES} ${SONARI3_GUIDE_TEXTS})

    install(TARGETS sonari3 RUNTIME DESTINATION .)
    list(FILTER SONARI3_MANUAL_FILES INCLUDE REGEX "\\.txt$")
    install(FILES ${SONARI3_MANUAL_FILES} ${SONARI3_TEXT_FILES} examples/clicks.wav DESTINATION .)
    install(FILES ${SONARI3_GUIDE_TEXTS} ${SONARI3_PICTURE} DESTINATION docs)
else()
    install(TARGETS sonari3 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${SONARI3_MANUAL_DIR}/sonari3.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${SONARI3_MANUAL_DIR}/ja/sonari3.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
    install(FILES README.md README.ja.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${SONARI3_GUIDES} ${SONARI3_PICTURE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
    install(FILES examples/clicks.wav DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# The packages.
set(CPACK_PACKAGE_NAME sonari3)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the sonari3 authors")
set(CPACK_PACKAGE_CONTACT "sonari3 maintainers <sonari3@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert mono PCM WAVE files to pseudo-stereo")
set(CPACK_PACKAGE_DESCRIPTION [=[
sonari3 turns a mono 8- or 16-bit PCM WAVE file into a two-channel WAVE file
with a synthetic stereo image: the left channel is the signal plus an echo two
delay steps later, the right channel the signal one step late minus an echo
three steps later. The delay step and the echo gain can be chosen.

On the way it prints a report, in Japanese, of the input's chunks and PCM
format. A broken input is refused, an existing output is replaced only once
the new one is complete, and memory does not grow with the file.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_THREADS 1)
# Read by cpack, and by the scripts it runs, as CPACK_SONARI3_*.
set(CPACK_SONARI3_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_SONARI3_STRIP ${CMAKE_STRIP})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStaging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageFinish.cmake)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME sonari3-${PROJECT_VERSION}-win64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: computed by dpkg-shlibdeps (package dpkg-dev) from the program.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
