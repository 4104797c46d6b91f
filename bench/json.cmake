# Reading 1 MiB of small records against nlohmann's DOM parse of the same text.
ambrisa_bench(json
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_read.cpp
  LIBS ambrisa::json)
