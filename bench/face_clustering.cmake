# Identity clustering of 10k, 50k and 100k faces: total time and pairs per
# second, on every hardware thread and on one.
ambrisa_bench(face_clustering
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/face_clustering.cpp
  LIBS ambrisa::ml)
