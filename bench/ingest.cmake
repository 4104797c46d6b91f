# Ingest of a folder of 12-megapixel JPEGs through the worker program, beside
# exiftool over the same files in one process and vipsthumbnail at the same parallelism.
ambrisa_bench(ingest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_main.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::db ambrisa::library ambrisa::platform nlohmann_json::nlohmann_json)
add_dependencies(bench_ingest tessit)
target_compile_definitions(bench_ingest PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>")
