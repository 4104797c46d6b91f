# Helpers shared by every library, program, test and benchmark of the tree.

# Warnings for our own code; -Werror so that a new warning fails the build.
# The sanitized build keeps them as warnings: the sanitizers' instrumentation
# makes g++ report false ones (format truncation, maybe-uninitialized).
function(ambrisa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
    -Wnon-virtual-dtor -Wimplicit-fallthrough)
  if(NOT AMBRISA_SANITIZE)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ambrisa_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds libs/<name> as the static library ambrisa_<name> (alias ambrisa::<name>)
# with include/ as its public header root.
function(ambrisa_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(ambrisa_${name} STATIC ${ARG_SOURCES})
  add_library(ambrisa::${name} ALIAS ambrisa_${name})
  target_include_directories(ambrisa_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(ambrisa_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ambrisa_warnings(ambrisa_${name})
endfunction()

# ambrisa_gtest(<target> SOURCES ... [LIBS ...])
# A GoogleTest program whose cases CTest runs one by one (in parallel with ctest -j).
function(ambrisa_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  ambrisa_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# ambrisa_bench(<subject> SOURCES ... [LIBS ...]): one benchmark program per subject.
function(ambrisa_bench subject)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${subject} ${ARG_SOURCES})
  target_link_libraries(bench_${subject} PRIVATE ${ARG_LIBS})
  ambrisa_warnings(bench_${subject})
  set_property(GLOBAL APPEND PROPERTY AMBRISA_BENCH_SUBJECTS ${subject})
endfunction()
