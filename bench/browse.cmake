# timeline_page and gallery_page (every sort but the album's manual order) through the
# desktop's dispatcher at 100k assets, first page and page 200, beside the
# same statement run bare through psql in the same run.
ambrisa_bench(browse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browse_pages.cpp ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
  LIBS ambrisa::desktop ambrisa::db ambrisa::platform)
