# Metadata probes through the long-lived exiftool against one exiftool process
# over the same files with the same tags, and the one-process-per-file form.
ambrisa_bench(media_probe
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_probe.cpp
  LIBS ambrisa::media)
