# Debian 12 packages the tree builds against (installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS context)
find_package(ZLIB REQUIRED)
pkg_check_modules(AMBRISA_COMPRESSION REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libzstd)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# ONNX Runtime: only the C API header at build time (installed by scripts/setup);
# the shared library is loaded by the model layer at run time by full path.
# AMBRISA_ONNXRUNTIME_LIBRARY is the CPU build the tests and benchmarks load.
set(AMBRISA_ONNXRUNTIME_HEADER_ROOT /usr/local/include/ambrisa/onnxruntime-1.21.0)
set(AMBRISA_ONNXRUNTIME_LIBRARY /usr/local/lib/ambrisa/onnxruntime-1.22.0/libonnxruntime.so.1)
find_path(AMBRISA_ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
  PATHS ${AMBRISA_ONNXRUNTIME_HEADER_ROOT}/onnxruntime/core/session NO_DEFAULT_PATH)
if(NOT AMBRISA_ONNXRUNTIME_INCLUDE_DIR)
  message(FATAL_ERROR "ONNX Runtime's C API header onnxruntime_c_api.h is missing under "
    "${AMBRISA_ONNXRUNTIME_HEADER_ROOT}; run scripts/setup to install it")
endif()
add_library(ambrisa_onnxruntime_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(ambrisa_onnxruntime_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${AMBRISA_ONNXRUNTIME_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS AMBRISA_ONNXRUNTIME_LIBRARY="${AMBRISA_ONNXRUNTIME_LIBRARY}")
add_library(ambrisa::onnxruntime_headers ALIAS ambrisa_onnxruntime_headers)
