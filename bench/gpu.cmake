# The render engine's GPU passes on lavapipe and its resampling, in megapixels
# per second, against vips colourspace, maplut, resize and affine.
ambrisa_bench(gpu
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpu_main.cpp
  LIBS ambrisa::render ambrisa::platform)
