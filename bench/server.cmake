# The HTTP service under load: /healthz and a small JSON answer over 64
# keep-alive connections, plain and TLS, against nginx serving files of the
# same size in the same run (wrk drives both).
ambrisa_bench(server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_load.cpp ${CMAKE_CURRENT_LIST_DIR}/http_load.cpp
  LIBS corbrin_core)
