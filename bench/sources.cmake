# The walk of an unchanged rescan of a 100k-file tree beside find over the same
# tree, its peak open descriptors, the delay from a file written under a
# watched root to the watch's change, and from a photo copied into a watched
# source to its asset in the catalog (through the worker program).
ambrisa_bench(sources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources_rescan.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::tessit ambrisa::library ambrisa::db ambrisa::platform)
add_dependencies(bench_sources tessit)
target_compile_definitions(bench_sources PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>")
