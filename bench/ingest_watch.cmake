# Ingest as a user runs it: the worker program in watch mode over a
# camera-like folder, beside exiftool reading the same files in one process.
ambrisa_bench(ingest_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_watch.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::db ambrisa::library ambrisa::platform)
add_dependencies(bench_ingest_watch tessit)
target_compile_definitions(bench_ingest_watch PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>")
