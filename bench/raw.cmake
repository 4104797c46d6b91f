# DNG decoding of 24 MP mosaics (uncompressed, lossless-JPEG and deflate tiles)
# at 1 and 15 threads, against tifffile, dcmdjpeg and zlib on the same data.
ambrisa_bench(raw
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raw_dng.cpp
  LIBS ambrisa::raw ambrisa::platform)
target_compile_definitions(bench_raw PRIVATE
  AMBRISA_RAW_BENCH_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/raw_dng_fixtures.py"
  AMBRISA_RAW_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/raw-bench")

# The long fuzz run: every RAW container parser under libFuzzer for ten minutes.
ambrisa_bench(raw_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raw_fuzz.cpp
  LIBS ambrisa::platform)
target_compile_definitions(bench_raw_fuzz PRIVATE
  AMBRISA_RAW_FUZZ_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/../libs/raw/fuzz/run_bounded.sh"
  AMBRISA_RAW_FUZZ_DIR="${CMAKE_BINARY_DIR}/raw-fuzz"
  AMBRISA_RAW_FUZZ_SEEDS="${CMAKE_BINARY_DIR}/libs/raw/tests/fixtures"
  AMBRISA_RAW_FUZZ_CORPUS="${AMBRISA_RAW_CORPUS}")
