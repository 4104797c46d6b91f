# The media routes under load: a grid thumbnail (200 and 304) over 64
# keep-alive connections and originals in 16 MiB ranges, against nginx serving
# the same files in the same run (wrk drives both).
ambrisa_bench(media_routes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_routes_load.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp ${CMAKE_CURRENT_LIST_DIR}/http_load.cpp
  LIBS corbrin_core ambrisa::db)
