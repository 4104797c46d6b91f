# Model-pack installation throughput against curl fetching the same file from
# the same local pack server; portrait matting's own work per megapixel
# against the stand-in graph's bare run; the RAW denoiser's and the RealPLKSR
# upscaler's tiling and SAM's encoder input and masks likewise; the SD 1.5
# prompt conditioning's and U-Net step's own work against their stand-ins.
ambrisa_bench(models
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/models_install.cpp ${CMAKE_CURRENT_SOURCE_DIR}/models_matting.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/models_rawnind.cpp ${CMAKE_CURRENT_SOURCE_DIR}/models_realplksr.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/models_sam.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/models_sd15.cpp ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/clip_standins.cpp
    ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/pack_server.cpp ${CMAKE_SOURCE_DIR}/libs/ml/tests/support/loopback_server.cpp
  LIBS ambrisa::ml)
target_include_directories(bench_models PRIVATE ${CMAKE_SOURCE_DIR}/libs/ml/tests)
target_compile_definitions(bench_models PRIVATE
  AMBRISA_ML_STANDIN_SCRIPTS_DIR="${CMAKE_SOURCE_DIR}/libs/ml/tests/models")
