# timeline_page and gallery_page (every sort but the album's manual order) through the
# desktop's dispatcher at 100k assets, first page and page 200, beside the
# same statement run bare through psql in the same run.
ambrisa_bench(browse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browse_pages.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::desktop ambrisa::db ambrisa::platform)
# The page reply's text, written straight and through the in-memory value.
target_link_libraries(bench_browse PRIVATE ambrisa::commands)
target_include_directories(bench_browse PRIVATE ${PROJECT_SOURCE_DIR}/libs/commands/src)
