# Reading edit documents of 1 KB, 64 KB and 4 MB against nlohmann's DOM parse of the same text.
ambrisa_bench(editing
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/editing_read.cpp
  LIBS ambrisa::editing)
