# The command endpoint under load: timeline_page (limit 120) on a 100k-asset
# catalog over 64 keep-alive connections, beside nginx serving a static JSON of
# the same size in the same run (wrk drives both).
ambrisa_bench(commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_timeline.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp ${CMAKE_CURRENT_LIST_DIR}/http_load.cpp
  LIBS corbrin_core)
