# The catalog access layer: open of an up-to-date catalog, pool round trips,
# job claims, claim+complete cycles and enqueue throughput.
ambrisa_bench(db
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_main.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp ${CMAKE_CURRENT_LIST_DIR}/db_catalog.cpp
          ${CMAKE_CURRENT_LIST_DIR}/db_queue.cpp
  LIBS ambrisa::db)
