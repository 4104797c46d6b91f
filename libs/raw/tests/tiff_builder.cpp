/*
 * Builds TIFF bytes in memory for tests and patches values in existing files. A TiffBuilder keeps
 * one growing output: the tag helpers encode values in its byte order, append() places raw data,
 * and ifd() writes a directory with its larger values behind it. Both return where their block
 * starts, so data and sub-directories go in before the directory that points at them, and
 * first_ifd() sets the header once the root's position is known.
 */
#include "support.hpp"

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw::test {

// Returns 0 when the file does not parse or no directory holds the tag.
std::size_t value_position(const std::vector<std::uint8_t>& file, std::uint16_t tag, std::size_t index,
                           std::size_t element_size) {
  auto tiff = parse_tiff(file);
  if (!tiff) return 0;
  const Ifd* ifd = tiff_find_first_ifd_with_tag(*tiff, tag);
  if (!ifd) return 0;
  return ifd->base + ifd->get(tag)->data_offset + index * element_size;
}

// Writes little-endian whatever the file's own order; the four bytes at `at` must already exist.
void patch_u32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void patch_u16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t v) {
  file[at] = v & 0xFF;
  file[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace ambrisa::raw::test

#include <algorithm>

namespace ambrisa::raw::test {

TiffBuilder::TiffBuilder(bool big_endian, bool header) : big_(big_endian) {
  if (!header) return;
  out = big_ ? std::vector<std::uint8_t>{'M', 'M', 0, 42} : std::vector<std::uint8_t>{'I', 'I', 42, 0};
  // Holds the place of the first directory's offset, bytes 4 to 7, until first_ifd() sets it.
  put32(out, 0);
}

void TiffBuilder::put16(std::vector<std::uint8_t>& to, std::uint16_t v) const {
  if (big_) to.insert(to.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  else to.insert(to.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
void TiffBuilder::put32(std::vector<std::uint8_t>& to, std::uint32_t v) const {
  if (big_) {
    put16(to, static_cast<std::uint16_t>(v >> 16));
    put16(to, static_cast<std::uint16_t>(v));
  } else {
    put16(to, static_cast<std::uint16_t>(v));
    put16(to, static_cast<std::uint16_t>(v >> 16));
  }
}
void TiffBuilder::set32(std::size_t at, std::uint32_t v) {
  std::vector<std::uint8_t> b;
  put32(b, v);
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

TiffBuilder::Tag TiffBuilder::ascii(std::uint16_t tag, std::string_view text) const {
  // The count includes the terminating NUL, so "M1" has a count of 3.
  Tag t{tag, 2, static_cast<std::uint32_t>(text.size() + 1), {text.begin(), text.end()}, {}};
  t.bytes.push_back(0);
  return t;
}
TiffBuilder::Tag TiffBuilder::shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) const {
  Tag t{tag, 3, static_cast<std::uint32_t>(values.size()), {}, {}};
  for (auto v : values) put16(t.bytes, v);
  return t;
}
TiffBuilder::Tag TiffBuilder::longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) const {
  Tag t{tag, 4, static_cast<std::uint32_t>(values.size()), {}, {}};
  for (auto v : values) put32(t.bytes, v);
  return t;
}
TiffBuilder::Tag TiffBuilder::undefined(std::uint16_t tag, const std::vector<std::uint8_t>& bytes) const {
  return Tag{tag, 7, static_cast<std::uint32_t>(bytes.size()), bytes, {}};
}

std::size_t TiffBuilder::append(const std::vector<std::uint8_t>& bytes) {
  if (out.size() % 2) out.push_back(0);
  const std::size_t at = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return at;
}

std::size_t TiffBuilder::ifd(std::vector<Tag> tags, std::size_t base, std::uint32_t next) {
  // TIFF requires ascending tag order; sorting here lets callers pass the tags in any order.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  if (out.size() % 2) out.push_back(0);
  const std::size_t at = out.size();
  std::vector<std::uint8_t> dir;
  put16(dir, static_cast<std::uint16_t>(tags.size()));
  // Values start right after the directory: with two entries at offset 8 it takes 2 + 24 + 4 = 30
  // bytes, so they begin at 38.
  std::size_t data_at = at + inline_ifd_size(tags.size());
  std::vector<std::uint8_t> data;
  for (const auto& t : tags) {
    put16(dir, t.tag);
    put16(dir, t.type);
    put32(dir, t.count);
    if (t.placed) {
      // This offset goes in as given; `base` is not subtracted.
      put32(dir, *t.placed);
    } else if (t.bytes.size() <= 4) {
      std::vector<std::uint8_t> v = t.bytes;
      // Values of up to four bytes sit in the entry itself, at the start of the field with zeros
      // after them, in either byte order.
      v.resize(4, 0);
      dir.insert(dir.end(), v.begin(), v.end());
    } else {
      put32(dir, static_cast<std::uint32_t>(data_at + data.size() - base));
      data.insert(data.end(), t.bytes.begin(), t.bytes.end());
      // Keeps the next value at an even offset, since `at` and the directory's size are both even.
      if (data.size() % 2) data.push_back(0);
    }
  }
  put32(dir, next);
  out.insert(out.end(), dir.begin(), dir.end());
  out.insert(out.end(), data.begin(), data.end());
  return at;
}

void TiffBuilder::first_ifd(std::uint32_t offset) { set32(4, offset); }

}  // namespace ambrisa::raw::test
