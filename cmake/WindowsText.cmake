# A text file for Windows: CR LF line ends, and with BOM=ON a UTF-8 byte-order mark.
#   cmake -DINPUT=README.md -DOUTPUT=out/README.md -DBOM=ON -P cmake/WindowsText.cmake
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(BOM)
    string(ASCII 239 187 191 mark)
    string(PREPEND text "${mark}")
endif()
file(WRITE "${OUTPUT}" "${text}")
