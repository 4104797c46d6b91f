# Ingest as a user runs it: the worker program in watch mode over a
# camera-like folder, beside the sum of the tool runs over the same files
# (exiftool in one process, vipsthumbnail at the same parallelism).
ambrisa_bench(ingest_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_watch.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::db ambrisa::library ambrisa::media ambrisa::platform nlohmann_json::nlohmann_json)
add_dependencies(bench_ingest_watch tessit)
target_compile_definitions(bench_ingest_watch PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>")
