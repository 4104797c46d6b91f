# Writes OUTPUT: a header holding INPUT's bytes as the text `NAME`
# (default `kCameraText`).
if(NOT NAME)
  set(NAME kCameraText)
endif()
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#pragma once\n#include <string_view>\nnamespace ambrisa::raw {\ninline constexpr char ${NAME}Bytes[] = {${body} 0};\ninline constexpr std::string_view ${NAME}{${NAME}Bytes, sizeof ${NAME}Bytes - 1};\n}\n")
