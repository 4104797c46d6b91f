# The walk of an unchanged rescan of a 100k-file tree beside find over the same
# tree, its peak open descriptors, and the delay from a file written under a
# watched root to the watch's change.
ambrisa_bench(sources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources_rescan.cpp
  LIBS ambrisa::tessit ambrisa::platform)
