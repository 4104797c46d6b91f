#pragma once

// Paths in recovery records: JSON strings in UTF-8 (the writers refuse a
// path that is not UTF-8 before writing).

#include <filesystem>

#include "ambrisa/json/json.hpp"

namespace ambrisa::json {

template <>
struct Codec<std::filesystem::path> {
  static void read(Source& s, std::filesystem::path& out) {
    if (s.peek() != Kind::string) s.invalid_type("path string");
    out = std::filesystem::path(std::string(s.take_string()));
  }
  static void write(std::string& out, const std::filesystem::path& v) { append_string(out, v.native()); }
  static nlohmann::json value(const std::filesystem::path& v) { return v.native(); }
};

}  // namespace ambrisa::json
