# End-to-end renders of the render service's renderer on a 24 MP JPEG and a
# 24 MP DNG at each quality, first and cached, and the source decode in
# megapixels per second against `vips copy` of the same JPEG; the DNG again
# with RAW denoise through a pass-through model session.
ambrisa_bench(render_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render_service_main.cpp
  LIBS ambrisa::render ambrisa::platform)
target_compile_definitions(bench_render_service PRIVATE
  AMBRISA_RENDER_BENCH_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/render_service_fixtures.py"
  AMBRISA_RENDER_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/render-service-bench")
