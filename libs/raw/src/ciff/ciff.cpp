/*
 * Reads a CIFF file into a tree of directories, starting from the root heap named in the file
 * header. A heap ends with the offset of its record table; each record is either copied out as an
 * entry or, if it is itself a heap, read recursively as a subdirectory. One budget is passed
 * through the whole recursion and limits the bytes and records copied. The finished tree owns its
 * data, and the lookup and string helpers work on it without the file.
 */
#include "ciff.hpp"

#include <cstdio>

#include "../bits/endian.hpp"

namespace ambrisa::raw {

namespace {

// The root heap is depth 1. Heap records found in a directory at depth 10 are dropped, which
// bounds the recursion.
constexpr int kMaxDepth = 10;
// Records read across the whole tree: sibling heaps may overlap, so the sum of
// their copies is bounded apart from their depth.
struct CiffBudget {
  std::size_t bytes_left;
  std::size_t records_left = 65536;
};

// A record takes ten bytes: the tag word, a 32-bit length and a 32-bit offset from the start of
// the heap.
std::expected<CiffEntry, std::string> read_entry(std::span<const std::uint8_t> file, std::size_t heap, std::size_t r,
                                                 CiffBudget& budget) {
  if (r + 10 > file.size()) return std::unexpected("CIFF: a record lies beyond the end of the file");
  const std::uint16_t word = load_u16(file.data() + r, Endian::Little);
  const std::uint16_t location = word & 0xC000;
  CiffEntry e;
  // The type bits lie inside the tag and stay part of it. The word 0x580A has location 0x4000, tag
  // 0x180A and type 0x1800.
  e.tag = word & 0x3FFF;
  e.typ = word & 0x3800;
  std::uint64_t length = 0, offset = 0;
  if (location == 0x0000) {
    length = load_u32(file.data() + r + 2, Endian::Little);
    offset = std::uint64_t{heap} + load_u32(file.data() + r + 6, Endian::Little);
  } else if (location == 0x4000) {
    length = 8;
    // Here the value sits in the record itself, in the eight bytes after the tag word that
    // otherwise hold length and offset.
    offset = r + 2;
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", location);
    return std::unexpected(std::string("CIFF: Don't know about data location ") + hex);
  }
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > file.size() || length > file.size() - offset) return std::unexpected("CIFF: a record's data lies beyond the end of the file");
  if (length > budget.bytes_left || budget.records_left == 0) return std::unexpected("CIFF: the records copy more than the file holds");
  budget.bytes_left -= static_cast<std::size_t>(length);
  --budget.records_left;
  e.data.assign(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(offset + length));
  e.bytes = static_cast<std::uint32_t>(length);
  e.data_offset = static_cast<std::size_t>(offset);
  switch (e.typ) {
    // The count is in elements of the type's width: eight bytes of type 0x1800 count as 2.
    case 0x1000: e.count = e.bytes / 2; break;
    case 0x1800: case 0x2000: case 0x2800: case 0x3000: e.count = e.bytes / 4; break;
    default: e.count = e.bytes; break;
  }
  return e;
}

std::expected<CiffDirectory, std::string> read_directory(std::span<const std::uint8_t> file, std::size_t start, std::size_t end,
                                                         int depth, CiffBudget& budget) {
  if (end > file.size() || end < start + 4) return std::unexpected("CIFF: a heap lies outside the file");
  // Sums are 64-bit so that large offsets cannot wrap past the checks. With a start of 26 and a
  // stored offset of 900 the table is at 926; three records then need the heap to reach at least
  // 926 + 2 + 30 = 958.
  const std::uint64_t table = std::uint64_t{start} + load_u32(file.data() + end - 4, Endian::Little);
  if (table + 2 > end) return std::unexpected("CIFF: a record table lies outside its heap");
  const std::size_t count = load_u16(file.data() + table, Endian::Little);
  if (table + 2 + 10 * std::uint64_t{count} > end) return std::unexpected("CIFF: a record table lies outside its heap");
  CiffDirectory dir;
  for (std::size_t i = 0; i < count; ++i) {
    auto e = read_entry(file, start, static_cast<std::size_t>(table + 2 + 10 * i), budget);
    if (!e) return std::unexpected(e.error());
    if (e->typ == 0x2800 || e->typ == 0x3000) {
      if (depth >= kMaxDepth) continue;
      auto sub = read_directory(file, e->data_offset, e->data_offset + e->bytes, depth + 1, budget);
      // A heap that fails to parse is not an error: its record is kept below as an ordinary entry
      // with its raw bytes.
      if (sub) {
        dir.subdirectories.push_back(std::move(*sub));
        continue;
      }
    }
    const std::uint16_t tag = e->tag;
    // A repeated tag within one directory keeps the last record.
    dir.entries[tag] = std::move(*e);
  }
  return dir;
}

}  // namespace

std::expected<CiffDirectory, std::string> read_ciff_file(std::span<const std::uint8_t> file) {
  if (file.size() < 6) return std::unexpected("CIFF: the file is too short for its header");
  const std::size_t header = load_u32(file.data() + 2, Endian::Little);
  // Nested heaps are copied again at each level, so the allowance is twice the file size plus 1
  // MiB.
  CiffBudget budget{2 * file.size() + (std::size_t{1} << 20)};
  return read_directory(file, header, file.size(), 1, budget);
}

// A directory's own entries win over those of its subdirectories, which are searched depth first
// in file order. The pointer refers into dir.
const CiffEntry* find_ciff_entry(const CiffDirectory& dir, std::uint16_t tag) {
  if (auto it = dir.entries.find(tag); it != dir.entries.end()) return &it->second;
  for (const auto& sub : dir.subdirectories)
    if (const auto* e = find_ciff_entry(sub, tag)) return e;
  return nullptr;
}

std::vector<std::string> ciff_entry_strings(const CiffEntry& entry) {
  std::vector<std::string> out;
  std::string current;
  for (std::uint8_t b : entry.data) {
    if (b == 0) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  // Text without a final zero byte is still returned, while two zero bytes in a row give an empty
  // string.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace ambrisa::raw
