# Ingest of a camera-like folder through the worker program in watch mode:
# hash + metadata beside exiftool over the same files in one process, grid and
# preview thumbnails beside vipsthumbnail at the same parallelism, file hashing
# beside openssl.
ambrisa_bench(ingest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_main.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::db ambrisa::library ambrisa::media ambrisa::platform nlohmann_json::nlohmann_json)
add_dependencies(bench_ingest tessit)
target_compile_definitions(bench_ingest PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>")
