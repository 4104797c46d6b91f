# Writes a C++ source that holds every migration file byte for byte.
#   cmake -DOUTPUT=<file.cpp> -DFILES=<a.sql;b.sql;...> -P embed_migrations.cmake
# Each file is named NNNN_<description>.sql; the description is recorded with
# "_" read as a space.
set(body "")
set(entries "")
set(index 0)
list(SORT FILES)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME_WE)
  if(NOT name MATCHES "^([0-9]+)_(.+)$")
    message(FATAL_ERROR "migration file name must be NNNN_<description>.sql: ${file}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char kMigration${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {${version}, \"${description}\", reinterpret_cast<const char*>(kMigration${index}), ${byte_length}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from libs/db/migrations at build time; do not edit.
#include <cstddef>
#include <cstdint>

namespace ambrisa::db::detail {

struct EmbeddedMigrationText {
  std::int64_t version;
  const char* description;
  const char* text;
  std::size_t length;
};

namespace {
${body}}  // namespace

extern const EmbeddedMigrationText kEmbeddedMigrations[] = {
${entries}    {0, nullptr, nullptr, 0},
};

}  // namespace ambrisa::db::detail
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
