# Writes OUTPUT: a header holding INPUT's bytes as `kCameraText`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#pragma once\n#include <string_view>\nnamespace ambrisa::raw {\ninline constexpr char kCameraTextBytes[] = {${body} 0};\ninline constexpr std::string_view kCameraText{kCameraTextBytes, sizeof kCameraTextBytes - 1};\n}\n")
