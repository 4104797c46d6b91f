#include "support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ambrisa::raw::test {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RawSource source_of(const std::string& path) { return RawSource(read_file(path), path); }

std::string fixture(const std::string& name) { return std::string(AMBRISA_RAW_FIXTURES) + "/" + name; }

std::vector<DngCase> dng_cases() {
  std::vector<DngCase> cases;
  std::ifstream in(fixture("cases.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, '|')) f.push_back(part);
    if (f.size() != 8) continue;
    cases.push_back({f[0], f[1], std::stoul(f[2]), std::stoul(f[3]), std::stoul(f[4]), f[5] == "f32", f[6], std::stoi(f[7])});
  }
  return cases;
}

}  // namespace ambrisa::raw::test

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw::test {

std::size_t value_position(const std::vector<std::uint8_t>& file, std::uint16_t tag, std::size_t index,
                           std::size_t element_size) {
  auto tiff = parse_tiff(file);
  if (!tiff) return 0;
  const Ifd* ifd = tiff_find_first_ifd_with_tag(*tiff, tag);
  if (!ifd) return 0;
  return ifd->base + ifd->get(tag)->data_offset + index * element_size;
}

void patch_u32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void patch_u16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t v) {
  file[at] = v & 0xFF;
  file[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace ambrisa::raw::test
