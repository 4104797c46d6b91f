# Model-pack installation throughput against curl fetching the same file from
# the same local pack server.
ambrisa_bench(models
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/models_install.cpp ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/pack_server.cpp
  LIBS ambrisa::ml)
target_include_directories(bench_models PRIVATE ${CMAKE_SOURCE_DIR}/libs/ml/tests)
