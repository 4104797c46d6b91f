# Catalog backup: a verified backup folder of a catalog with 100k assets
# against a bare custom-format pg_dump of the same database.
ambrisa_bench(backup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_main.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::runtime ambrisa::db)
