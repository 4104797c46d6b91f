# Edit documents in the catalog: a batch save of 2,000 documents and a single
# save followed by its load, beside the same statements run bare through
# pgbench in the same run.
ambrisa_bench(edit_catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/edit_catalog.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::db ambrisa::platform)
