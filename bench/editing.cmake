# Reading and writing edit documents of 1 KB, 64 KB and 4 MB, and their recipe hashes,
# against nlohmann's DOM parse and dump of the same text.
ambrisa_bench(editing
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/editing_read.cpp ${CMAKE_CURRENT_SOURCE_DIR}/editing_write.cpp
  LIBS ambrisa::editing)
