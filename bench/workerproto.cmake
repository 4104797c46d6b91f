# Remote workers over the worker protocol: claim, preview and result round
# trips with 1, 8 and 32 workers over 10k jobs, and claim latency at an empty
# queue and at 100k queued jobs, against an in-process server and real catalog.
ambrisa_bench(workerproto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workerproto_main.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS corbrin_core ambrisa::tessit)
