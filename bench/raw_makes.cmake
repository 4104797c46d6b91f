# Decoding of 24 MP Panasonic RW2 files of every compression version and of
# the 12-bit control-byte layout, and of ORF, MEF, DCS, MOS, KDC and MRW files, at 1 and
# 15 threads, against vips copying an
# uncompressed 16-bit TIFF of the same size in the same run.
ambrisa_bench(raw_makes
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raw_makes.cpp
  LIBS ambrisa::raw ambrisa::platform)
target_compile_definitions(bench_raw_makes PRIVATE AMBRISA_RAW_MAKES_DIR="${CMAKE_CURRENT_BINARY_DIR}/raw-makes-bench")
