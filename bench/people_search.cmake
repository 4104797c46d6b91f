# person_faces_page at 100k faces and semantic_search_assets end to end at
# 100k stored vectors (p50/p95, recall@50 against the exact search).
ambrisa_bench(people_search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/people_search.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::commands ambrisa::db ambrisa::platform)
