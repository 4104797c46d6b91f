#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/runtime/postgres_tools.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "text.hpp"

namespace ambrisa::runtime {

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    std::size_t taken = 1;
    bool valid = length != 0;
    for (; valid && taken < length; ++taken) {
      if (i + taken >= bytes.size() || (byte(i + taken) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      value = (value << 6) | (byte(i + taken) & 0x3F);
    }
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
      valid = false;
      taken = 1;
    }
    if (valid) {
      out.push_back(value);
      i += length;
    } else {
      out.push_back(U'\uFFFD');
      i += std::max<std::size_t>(taken, 1);
    }
  }
  return out;
}

std::string encode_code_points(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) ambrisa::platform::append_utf8(out, c);
  return out;
}

std::u32string_view trim_code_points(std::u32string_view points) {
  while (!points.empty() && ambrisa::platform::is_unicode_whitespace(points.front())) points.remove_prefix(1);
  while (!points.empty() && ambrisa::platform::is_unicode_whitespace(points.back())) points.remove_suffix(1);
  return points;
}

std::string decode_utf8_lossy(std::string_view bytes) { return encode_code_points(decode_code_points(bytes)); }

std::string trim_unicode_space(std::string_view text) {
  const auto points = decode_code_points(text);
  return encode_code_points(trim_code_points(points));
}

}  // namespace ambrisa::runtime
