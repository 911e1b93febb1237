# A manual page as installed: the tree's page with the version in its header
# (".TH SONARI3 1 DATE "sonari3" ..." becomes "sonari3 VERSION"); with TEXT, also
# rendered by groff as UTF-8 text with CR LF line ends and a byte-order mark, for
# Windows.
#   cmake -DINPUT=docs/sonari3.1 -DOUTPUT=page -DVERSION=1.0.0
#         [-DGROFF=/usr/bin/groff -DTEXT=sonari3.txt] -P cmake/ManualPage.cmake
file(READ "${INPUT}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*) \"sonari3\" " "\\1 \"sonari3 ${VERSION}\" " stamped "${page}")
if(stamped STREQUAL page)
    message(FATAL_ERROR "${INPUT}: no .TH line with \"sonari3\" in its fourth field")
endif()
file(WRITE "${OUTPUT}" "${stamped}")

if(DEFINED TEXT)
    # -k: the page's own encoding (the Japanese page is UTF-8); -rcR=1: one long page
    # with no page breaks; -P-cbou: plain characters, no escape sequences or
    # overstriking.
    execute_process(COMMAND "${GROFF}" -k -man -Tutf8 -rcR=1 -P-cbou "${OUTPUT}"
                    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
        message(FATAL_ERROR "groff failed on ${OUTPUT} (${status}): ${errors}")
    endif()
    string(REPLACE "\n" "\r\n" text "${text}")
    string(ASCII 239 187 191 mark)
    file(WRITE "${TEXT}" "${mark}${text}")
endif()
