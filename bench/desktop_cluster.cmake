# The desktop's private cluster: cold start to a ready catalog (first run, and
# adoption of a running server) against bare initdb + pg_ctl start + createdb
# of the same PostgreSQL, and a catalog backup of 100k assets through the
# cluster against a bare pg_dump.
ambrisa_bench(desktop_cluster
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_cluster_main.cpp
  LIBS ambrisa::desktop ambrisa::db)
target_compile_definitions(bench_desktop_cluster PRIVATE AMBRISA_DESKTOP_RUNTIME_ROOT="${AMBRISA_DESKTOP_RUNTIME_ROOT}")
