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
# Oniguruma also exports the POSIX regex names (regcomp, regexec, regfree,
# regerror) with flags of its own. Ahead of the C library in a program's link
# it answers every other library's POSIX regex calls (Mesa's driver
# configuration compiles some when the window starts), and under
# AddressSanitizer, whose regexec goes to the C library's, the two mix and the
# program hangs. The C library is linked first, so those names stay its own
# (needed there even where the sanitizer runtime already answers what came
# before, hence without --as-needed).
get_target_property(AMBRISA_ONIG_LINK PkgConfig::ONIG INTERFACE_LINK_LIBRARIES)
set_target_properties(PkgConfig::ONIG PROPERTIES INTERFACE_LINK_LIBRARIES
  "-Wl,--push-state,--no-as-needed,-lc,--pop-state;${AMBRISA_ONIG_LINK}")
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
