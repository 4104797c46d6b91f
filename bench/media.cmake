# Thumbnails per second against vipsthumbnail, and the tool runner's per-call cost.
ambrisa_bench(media
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_thumbnails.cpp
  LIBS ambrisa::media)
