#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/raw/source.hpp"

namespace ambrisa::raw::test {

std::vector<std::uint8_t> read_file(const std::string& path);
RawSource source_of(const std::string& path);
std::string fixture(const std::string& name);

struct DngCase {
  std::string name, file;
  std::size_t width = 0, height = 0, cpp = 0;
  bool is_float = false;
  std::string golden;
  int tolerance = 0;
};
std::vector<DngCase> dng_cases();

}  // namespace ambrisa::raw::test

namespace ambrisa::raw::test {

// Little-endian bytes built by hand, for structures no encoder would write.
struct Bytes {
  std::vector<std::uint8_t> data;
  Bytes& u8(std::uint8_t v) { data.push_back(v); return *this; }
  Bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& text(std::string_view s) { data.insert(data.end(), s.begin(), s.end()); return *this; }
  Bytes& zeros(std::size_t n) { data.resize(data.size() + n, 0); return *this; }
  Bytes& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return u16(tag).u16(type).u32(count).u32(value);
  }
};

// Position of element `index` of a tag's value in the first directory that
// holds it, found with the library's own parser.
std::size_t value_position(const std::vector<std::uint8_t>& file, std::uint16_t tag, std::size_t index,
                           std::size_t element_size);
void patch_u32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v);
void patch_u16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t v);

}  // namespace ambrisa::raw::test
