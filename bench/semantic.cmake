# Search by words: query embeddings through the query service against bare
# runs of the text session, and ranking latency with recall on the catalog.
ambrisa_bench(semantic
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/semantic_main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/db_support.cpp
          ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/standin_models.cpp
          ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/semantic_standins.cpp
  LIBS ambrisa::ml ambrisa::db)
target_include_directories(bench_semantic PRIVATE ${CMAKE_SOURCE_DIR}/libs/ml/tests)
target_compile_definitions(bench_semantic PRIVATE
  AMBRISA_ML_TEST_MODELS_DIR="${CMAKE_SOURCE_DIR}/libs/ml/tests/models")
