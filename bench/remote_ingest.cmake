# Scan and ingest of a 10k-file S3-compatible source (the suite's s3rver) through
# the worker program, beside the same files as a local folder in the same run.
ambrisa_bench(remote_ingest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ingest.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
          ${PROJECT_SOURCE_DIR}/libs/library/tests/test_servers.cpp
  LIBS ambrisa::db ambrisa::library ambrisa::platform ambrisa::testsupport OpenSSL::Crypto)
target_include_directories(bench_remote_ingest PRIVATE ${PROJECT_SOURCE_DIR}/libs/library/tests)
add_dependencies(bench_remote_ingest tessit library_test_servers)
target_compile_definitions(bench_remote_ingest PRIVATE AMBRISA_TESSIT_BINARY="$<TARGET_FILE:tessit>"
  AMBRISA_NODE="${AMBRISA_NODE}"
  AMBRISA_S3RVER="${PROJECT_BINARY_DIR}/libs/library/tests/test-servers/node_modules/s3rver/bin/s3rver.js")
