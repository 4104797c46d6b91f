# Timeline and rating pages of the browse query at 100k assets, first and deep pages.
ambrisa_bench(queries
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/queries_pages.cpp
  LIBS ambrisa::db)
