# Session run latency: a stand-in graph through the model layer's run helper
# against a bare ONNX Runtime C API Run of the same session.
ambrisa_bench(ml_session
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ml_session.cpp
  LIBS ambrisa::ml)
target_compile_definitions(bench_ml_session PRIVATE
  AMBRISA_ML_STANDIN_SCRIPTS_DIR="${CMAKE_SOURCE_DIR}/libs/ml/tests/models")
