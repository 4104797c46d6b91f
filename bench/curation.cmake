# Grouping of related shots: time and peak memory on 100k signals.
ambrisa_bench(curation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/curation_grouping.cpp
  LIBS ambrisa::curation)
