# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
#
# Every time in a package is SOURCE_DATE_EPOCH: as given, or else the time of the
# last commit, or else (a source tree without git) the time of CMakeLists.txt. So
# the same commit packaged twice gives the same bytes.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    execute_process(COMMAND git -C "${CPACK_SONARI3_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        file(TIMESTAMP "${CPACK_SONARI3_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
