# DNG writing, lossless-JPEG tile encoding and RAW development of a 24 MP
# mosaic at 1 and 15 threads, against tifffile writing it, dcmcjpeg encoding
# it and vips resampling it, all timed in the same run; and each development
# loop's AVX2 build against its portable build.
ambrisa_bench(raw_dev
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raw_dev.cpp
  LIBS ambrisa::raw ambrisa::platform)
target_compile_definitions(bench_raw_dev PRIVATE
  AMBRISA_RAW_DEV_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/raw_dev_fixtures.py"
  AMBRISA_RAW_DEV_DIR="${CMAKE_CURRENT_BINARY_DIR}/raw-dev-bench")
