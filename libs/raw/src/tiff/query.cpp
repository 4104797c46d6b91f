/*
 * Finds tags in parsed TIFF directories and turns their offset and count tables into byte ranges
 * that lie inside the file. tiff_get_entry looks at the top-level directories alone, while the
 * tiff_find functions also go one level down into sub_ifds. The strip and tile readers both take
 * their tables from long_list and pass each pair through range_in_file. They work from the file
 * length and touch no sample bytes, and the first bad table or range ends the read with an error.
 */
#include <algorithm>

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// The result points into this directory's own map, so it must not be used after the Ifd is gone.
const Entry* Ifd::get(std::uint16_t tag) const {
  auto it = entries.find(tag);
  return it == entries.end() ? nullptr : &it->second;
}

bool tiff_has_entry(const TiffFile& tiff, std::uint16_t tag) { return tiff_get_entry(tiff, tag) != nullptr; }

// The first directory in list order wins. A tag held only by a sub-directory gives null here,
// although tiff_find_ifds_with_tag would find it.
const Entry* tiff_get_entry(const TiffFile& tiff, std::uint16_t tag) {
  for (const auto& ifd : tiff.ifds)
    if (const auto* e = ifd.get(tag)) return e;
  return nullptr;
}

// Each directory comes before its own sub-directories, and those before the next top-level one.
// Deeper nesting is not searched. The pointers refer into tiff, which must outlive them.
std::vector<const Ifd*> tiff_find_ifds_with_tag(const TiffFile& tiff, std::uint16_t tag) {
  std::vector<const Ifd*> out;
  for (const auto& ifd : tiff.ifds) {
    if (ifd.has(tag)) out.push_back(&ifd);
    for (const auto& [sub_tag, list] : ifd.sub_ifds)
      for (const auto& sub : list)
        if (sub.has(tag)) out.push_back(&sub);
  }
  return out;
}

const Ifd* tiff_find_first_ifd_with_tag(const TiffFile& tiff, std::uint16_t tag) {
  auto all = tiff_find_ifds_with_tag(tiff, tag);
  return all.empty() ? nullptr : all.front();
}

namespace {

// A missing tag and a tag of another type end in the same error, so the message does not tell them
// apart.
TiffResult<std::vector<std::uint32_t>> long_list(const Ifd& ifd, std::uint16_t tag, const char* name) {
  const Entry* e = ifd.get(tag);
  if (e) {
    if (const auto* longs = std::get_if<std::vector<std::uint32_t>>(&e->value.v)) return *longs;
    // Valid TIFF writers store small offsets and counts as SHORT.
    if (const auto* shorts = std::get_if<std::vector<std::uint16_t>>(&e->value.v))
      return std::vector<std::uint32_t>(shorts->begin(), shorts->end());
  }
  return std::unexpected(tiff_general(std::string("Invalid datatype for ") + name));
}

TiffResult<ByteRange> range_in_file(std::uint32_t base, std::uint32_t offset, std::uint32_t count,
                                    std::size_t file_length) {
  // The sum is made in 64 bits because base plus offset may pass the 32-bit limit and would wrap
  // to a small, wrong start.
  const std::uint64_t start = std::uint64_t{base} + offset;
  // The first test must come first, since it keeps the subtraction from wrapping. With a file of
  // 1000 bytes and start 900, a count of 100 passes and 101 fails.
  if (start > file_length || count > file_length - start) {
    return std::unexpected(
        tiff_io("subview(): Offset " + std::to_string(start) + " + " + std::to_string(count) + " is behind EOF"));
  }
  return ByteRange{static_cast<std::size_t>(start), count};
}

}  // namespace

TiffResult<StripData> read_strip_data(const Ifd& ifd, std::size_t file_length) {
  auto offsets = long_list(ifd, 273, "StripOffsets");
  if (!offsets) return std::unexpected(offsets.error());
  auto counts = long_list(ifd, 279, "StripByteCounts");
  if (!counts) return std::unexpected(counts.error());
  if (offsets->size() != counts->size()) {
    return std::unexpected(tiff_general("Can't get data from strips: offsets has len " + std::to_string(offsets->size()) +
                                        " but sizes has len " + std::to_string(counts->size())));
  }
  StripData out;
  // Starting as false for an empty table keeps front() and back() below from being called on an
  // empty vector.
  bool contiguous = !offsets->empty();
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    auto r = range_in_file(ifd.base, (*offsets)[i], (*counts)[i], file_length);
    if (!r) return std::unexpected(r.error());
    // Strips at 100 (50 bytes) and 150 (30 bytes) touch, and give one range at 100 of 80 bytes. A
    // gap, an overlap or a changed order clears the flag, but the strips are still listed.
    if (i > 0 && r->offset != out.strips.back().offset + out.strips.back().length) contiguous = false;
    out.strips.push_back(*r);
  }
  if (contiguous) {
    out.contiguous = ByteRange{out.strips.front().offset,
                               out.strips.back().offset + out.strips.back().length - out.strips.front().offset};
  }
  return out;
}

TiffResult<std::vector<ByteRange>> read_tile_data(const Ifd& ifd, std::size_t file_length) {
  auto offsets = long_list(ifd, 324, "TileOffsets");
  if (!offsets) return std::unexpected(offsets.error());
  auto counts = long_list(ifd, 325, "TileByteCounts");
  if (!counts) return std::unexpected(counts.error());
  std::vector<ByteRange> out;
  // Unlike strips, tile tables of different lengths are no error: the surplus entries of the
  // longer one are ignored.
  const std::size_t n = std::min(offsets->size(), counts->size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = range_in_file(ifd.base, (*offsets)[i], (*counts)[i], file_length);
    if (!r) return std::unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace ambrisa::raw
