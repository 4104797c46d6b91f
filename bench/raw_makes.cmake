# Decoding of 24 MP Panasonic RW2 files of every compression version and of
# the 12-bit control-byte layout, of ORF, MEF, DCS, MOS, KDC, MRW, DCR and ERF
# files, of QuickTake files and of the RADC and IIQ row kernels, at 1 and
# 15 threads, against vips copying an uncompressed 16-bit TIFF of the same
# size in the same run. The DCR, ERF, QuickTake, RADC and IIQ data come from
# the libs/raw test encoders.
ambrisa_bench(raw_makes
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/raw_makes.cpp ${PROJECT_SOURCE_DIR}/libs/raw/tests/tiff_builder.cpp
  LIBS ambrisa::raw ambrisa::platform)
target_include_directories(bench_raw_makes PRIVATE ${PROJECT_SOURCE_DIR}/libs/raw/tests ${PROJECT_SOURCE_DIR}/libs/raw/src)
target_compile_definitions(bench_raw_makes PRIVATE AMBRISA_RAW_MAKES_DIR="${CMAKE_CURRENT_BINARY_DIR}/raw-makes-bench")
