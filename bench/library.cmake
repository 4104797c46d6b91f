# Remote-source cache throughput against one plain curl GET, and original
# resolution calls per second on a pool of 16.
ambrisa_bench(library
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/library_sources.cpp ${PROJECT_SOURCE_DIR}/libs/library/tests/test_servers.cpp
  LIBS ambrisa::library ambrisa::testsupport OpenSSL::Crypto)
target_include_directories(bench_library PRIVATE ${PROJECT_SOURCE_DIR}/libs/library/tests)
add_dependencies(bench_library library_test_servers)
target_compile_definitions(bench_library PRIVATE
  AMBRISA_NODE="${AMBRISA_NODE}"
  AMBRISA_S3RVER="${PROJECT_BINARY_DIR}/libs/library/tests/test-servers/node_modules/s3rver/bin/s3rver.js")
