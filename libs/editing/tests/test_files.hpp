#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"

namespace ambrisa::editing::testing {

// Whole files written and read back by the tests.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// "ok", or the failure's message.
template <class T>
std::string failure(const std::expected<T, EditingError>& result) {
  return result ? "ok" : result.error().message;
}

}  // namespace ambrisa::editing::testing
