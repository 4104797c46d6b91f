// The tolerant directory parser: a broken entry is skipped, fixed limits stop
// a directory or chain that would run away, and a byte budget bounds what a
// parse may copy however the entries overlap.
#include <set>

#include "../bits/endian.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

namespace {

constexpr std::size_t kEntryOverhead = 64;  // what one stored entry costs besides its data

// Unknown types count as one byte per element, so their count is taken as a length in bytes.
// read_entry uses this size to decide whether a value is stored inline.
std::size_t element_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;  // 13: IFD, a 32-bit offset
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 1;
  }
}

template <class T, class F>
std::vector<T> read_list(std::span<const std::uint8_t> bytes, std::size_t size, F&& f) {
  // A trailing partial element is dropped: 10 bytes at size 4 give two values. The size must not
  // be zero.
  std::vector<T> out;
  out.reserve(bytes.size() / size);
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) out.push_back(f(bytes.data() + i));
  return out;
}

// Expects exactly the bytes of the value, already bounds-checked by read_entry. Values wider than
// a byte are assembled in the byte order passed in, whatever the host's own order.
TiffValue decode_value(std::uint16_t type, std::span<const std::uint8_t> b, Endian e) {
  TiffValue value;
  switch (type) {
    case 1: value.v = std::vector<std::uint8_t>(b.begin(), b.end()); break;
    case 2: {
      TiffAscii ascii;
      // The plain form keeps all bytes, including zeros, while the string below stops at the first
      // zero.
      ascii.plain.assign(b.begin(), b.end());
      std::size_t end = 0;
      while (end < b.size() && b[end] != 0) ++end;
      std::string s(reinterpret_cast<const char*>(b.data()), end);
      // Validate UTF-8 shape; invalid text is marked rather than passed on.
      bool valid = true;
      for (std::size_t i = 0; i < s.size() && valid;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits give the sequence length: 0xC3 shifted right by 5 is 6, so two bytes
        // follow this path. A stray continuation byte such as 0x80 gives 0 and is invalid.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is rejected before its missing bytes would be
        // read.
        if (n == 0 || i + n > s.size()) valid = false;
        for (std::size_t k = 1; valid && k < n; ++k)
          if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) valid = false;
        i += n == 0 ? 1 : n;
      }
      ascii.strings.push_back(valid ? s : "!!!INVALID UTF8!!!");
      value.v = std::move(ascii);
      break;
    }
    case 3: value.v = read_list<std::uint16_t>(b, 2, [e](const std::uint8_t* p) { return load_u16(p, e); }); break;
    case 4: value.v = read_list<std::uint32_t>(b, 4, [e](const std::uint8_t* p) { return load_u32(p, e); }); break;
    case 5:
      value.v = read_list<Rational>(b, 8, [e](const std::uint8_t* p) { return Rational{load_u32(p, e), load_u32(p + 4, e)}; });
      break;
    case 6: value.v = read_list<std::int8_t>(b, 1, [](const std::uint8_t* p) { return static_cast<std::int8_t>(*p); }); break;
    case 7: value.v = read_list<std::byte>(b, 1, [](const std::uint8_t* p) { return static_cast<std::byte>(*p); }); break;
    case 8:
      value.v = read_list<std::int16_t>(b, 2, [e](const std::uint8_t* p) { return static_cast<std::int16_t>(load_u16(p, e)); });
      break;
    case 9:
      value.v = read_list<std::int32_t>(b, 4, [e](const std::uint8_t* p) { return static_cast<std::int32_t>(load_u32(p, e)); });
      break;
    case 10:
      value.v = read_list<SRational>(b, 8, [e](const std::uint8_t* p) {
        return SRational{static_cast<std::int32_t>(load_u32(p, e)), static_cast<std::int32_t>(load_u32(p + 4, e))};
      });
      break;
    case 11:
      value.v = read_list<float>(b, 4, [e](const std::uint8_t* p) { return std::bit_cast<float>(load_u32(p, e)); });
      break;
    case 12:
      value.v = read_list<double>(b, 8, [e](const std::uint8_t* p) { return std::bit_cast<double>(load_u64(p, e)); });
      break;
    // Types 13, 16, 17 and 18 have a size above but no decoding here, so they keep their raw bytes
    // and type number. parse_ifd reads the offsets of type 13 itself.
    default: value.v = TiffUnknown{type, std::vector<std::uint8_t>(b.begin(), b.end())}; break;
  }
  return value;
}

// Reads one entry with the cursor standing after its tag; leaves the cursor 12
// bytes after the entry's start on success.
TiffResult<Entry> read_entry(EndianCursor& cur, std::uint32_t base, std::uint32_t corr, std::uint16_t tag,
                             TiffParseBudget& budget) {
  auto type = cur.u16();
  auto count = cur.u32();
  if (!type || !count) return std::unexpected(tiff_eof());
  const std::size_t field_pos = cur.position();
  // Formed in 64 bits, because a 32-bit count times 8 would wrap.
  const std::uint64_t total = std::uint64_t{*count} * element_size(*type);
  // A value larger than the whole input cannot be in it. Rejecting it here comes before any memory
  // is reserved for it.
  if (total > cur.data().size()) {
    cur.seek(cur.data().size());
    return std::unexpected(tiff_eof());
  }
  // The error kind matters: parse_ifd stops the directory on Overflow but skips the entry on other
  // errors.
  if (total + kEntryOverhead > budget.bytes_left) {
    cur.seek(cur.data().size());
    return std::unexpected(TiffError{TiffError::Kind::Overflow,
                                     "entry of " + std::to_string(total) + " bytes exceeds what this file can hold"});
  }
  Entry entry;
  entry.tag = tag;
  std::span<const std::uint8_t> bytes;
  // Values of up to four bytes sit in the field itself, from its first byte; one 16-bit number
  // uses two of the four. Larger ones put an offset there instead.
  if (total <= 4) {
    auto field = cur.bytes(4);
    if (!field) return std::unexpected(tiff_eof());
    bytes = field->first(static_cast<std::size_t>(total));
    entry.data_offset = static_cast<std::uint32_t>(field_pos - base);
  } else {
    auto pointer = cur.u32();
    if (!pointer) return std::unexpected(tiff_eof());
    const std::uint32_t offset = *pointer + corr;  // modulo 2^32, as the format counts
    const std::uint64_t absolute = std::uint64_t{base} + offset;
    entry.data_offset = offset;
    // The first test must come first, as it keeps the subtraction from wrapping below zero.
    if (absolute > cur.data().size() || total > cur.data().size() - absolute) {
      cur.seek(cur.data().size());
      return std::unexpected(tiff_eof());
    }
    bytes = cur.data().subspan(static_cast<std::size_t>(absolute), static_cast<std::size_t>(total));
  }
  // Charged only once the bytes are known to exist, so an entry rejected above costs nothing. The
  // overhead makes even an entry without data count.
  budget.bytes_left -= static_cast<std::size_t>(total) + kEntryOverhead;
  entry.value = decode_value(*type, bytes, cur.endian());
  cur.seek(field_pos + 4);
  return entry;
}

}  // namespace

TiffParseBudget TiffParseBudget::for_input(std::size_t input_length) {
  TiffParseBudget budget;
  // Twice the input plus 1 MiB: an input of 100000 bytes may store 1248576, overhead included.
  budget.bytes_left = 2 * input_length + (std::size_t{1} << 20);
  return budget;
}

// Reads one directory, then the child directories its entries point to. Broken entries and
// children are left out of the result; the call itself fails only when the directory limit is
// reached or the start or entry count cannot be read. The budget is shared by reference, so
// children and later directories draw on the same amounts.
TiffResult<Ifd> parse_ifd(std::span<const std::uint8_t> data, std::uint32_t offset, std::uint32_t base,
                          std::uint32_t corr, Endian endian, std::span<const std::uint16_t> sub_ifd_tags,
                          TiffParseBudget& budget) {
  if (budget.ifds_left == 0) return std::unexpected(TiffError{TiffError::Kind::Overflow, "too many directories"});
  // Counted before anything is read, so directories that turn out broken use up the limit too.
  --budget.ifds_left;
  EndianCursor cur(data, endian);
  // Added in 64 bits, so two large 32-bit values cannot wrap round to a position inside the data.
  const std::uint64_t start = std::uint64_t{offset} + base;
  if (start > data.size()) return std::unexpected(tiff_eof());
  cur.seek(static_cast<std::size_t>(start));
  auto count = cur.u16();
  if (!count) return std::unexpected(tiff_eof());

  Ifd ifd;
  ifd.offset = offset;
  ifd.base = base;
  ifd.corr = corr;
  ifd.endian = endian;
  // Child offsets are collected here and followed only after the loop, so the parent's own entries
  // draw on the budget first.
  std::map<std::uint16_t, std::vector<std::uint32_t>> sub_offsets;
  int failures = 0;
  for (std::size_t i = 0; i < *count && i < kMaxIfdEntries; ++i) {
    // The position comes from the index, so a failed entry does not displace the next one. Entry 3
    // starts 2 + 36 = 38 bytes into the directory.
    cur.seek(static_cast<std::size_t>(start + 2 + 12 * i));
    auto tag = cur.u16();
    if (!tag) break;
    auto entry = read_entry(cur, base, corr, *tag, budget);
    if (!entry) {
      if (entry.error().kind == TiffError::Kind::Overflow) break;  // the budget is spent: stop here
      // The fifth failure in a row ends the directory; one readable entry resets the count.
      if (++failures > 4) break;
      continue;
    }
    failures = 0;
    for (std::uint16_t sub_tag : sub_ifd_tags) {
      if (sub_tag != *tag) continue;
      std::vector<std::uint32_t> offsets;
      if (const auto* longs = std::get_if<std::vector<std::uint32_t>>(&entry->value.v)) {
        offsets = *longs;
      } else if (std::holds_alternative<std::vector<std::byte>>(entry->value.v)) {
        // For a value of plain bytes the data is itself the directory, so its position is the
        // offset, not its content.
        offsets.push_back(entry->data_offset);
      } else if (const auto* unknown = std::get_if<TiffUnknown>(&entry->value.v); unknown && unknown->type == 13) {
        // The IFD type: the entry's bytes are 32-bit offsets in the directory's order.
        for (std::size_t k = 0; k + 4 <= unknown->bytes.size(); k += 4)
          offsets.push_back(load_u32(unknown->bytes.data() + k, endian));
      }
      // Offsets beyond the limit are dropped, and the first ones are kept.
      if (offsets.size() > kMaxSubIfdsPerTag) offsets.resize(kMaxSubIfdsPerTag);
      sub_offsets[*tag] = std::move(offsets);
    }
    // When a tag repeats, the later readable entry replaces the earlier one.
    ifd.entries[*tag] = std::move(*entry);
  }
  const std::size_t entries_read = std::min<std::size_t>(*count, kMaxIfdEntries);
  std::uint32_t next = 0;
  // The link to the next directory follows the entries: after 10 of them it lies 122 bytes from
  // the start. If it is out of reach, next stays 0 and the chain ends.
  const std::uint64_t next_pos = start + 2 + 12 * std::uint64_t{entries_read};
  if (next_pos <= data.size()) {
    cur.seek(static_cast<std::size_t>(next_pos));
    next = cur.u32().value_or(0);
  }
  // Zero marks the end of the chain, so it must not be shifted by the correction into a real
  // offset.
  ifd.next_ifd = next == 0 ? 0 : next + corr;
  for (auto& [tag, offsets] : sub_offsets) {
    auto& list = ifd.sub_ifds[tag];
    for (std::uint32_t sub : offsets) {
      // The empty tag list stops the recursion after one level, so a child's own links stay plain
      // entries. A child that fails is dropped without failing its parent.
      auto child = parse_ifd(data, sub + corr, base, corr, endian, {}, budget);
      if (child) list.push_back(std::move(*child));
    }
  }
  return ifd;
}

// Reads the header at start, then follows the chain of directories. Offsets in the data count from
// start, which therefore becomes the base passed to each directory.
TiffResult<TiffFile> parse_tiff(std::span<const std::uint8_t> data, std::size_t start,
                                std::optional<std::size_t> highest_index,
                                std::span<const std::uint16_t> extra_sub_ifd_tags) {
  if (start > data.size()) return std::unexpected(tiff_eof());
  EndianCursor cur(data.subspan(start), Endian::Little);
  auto marker = cur.u16();
  if (!marker) return std::unexpected(tiff_eof());
  Endian endian;
  // Both bytes of either marker are equal, so it reads the same in any byte order and can be
  // tested before the order is known.
  if (*marker == 0x4949) {
    endian = Endian::Little;
  } else if (*marker == 0x4D4D) {
    endian = Endian::Big;
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", *marker);
    return std::unexpected(tiff_general(std::string("TIFF: don't know marker 0x") + hex));
  }
  EndianCursor header(data.subspan(start), endian);
  header.seek(2);
  // The number after the marker must be present but is not compared, so files that use a different
  // value there are accepted.
  if (!header.u16()) return std::unexpected(tiff_eof());
  auto first = header.u32();
  if (!first) return std::unexpected(tiff_eof());
  if (*first == 0) return std::unexpected(tiff_general("Invalid TIFF header, contains no root IFD"));

  std::vector<std::uint16_t> sub_tags{330, 34665, 34853, 34675};
  // The caller's tags are added to the built-in ones and do not replace them.
  sub_tags.insert(sub_tags.end(), extra_sub_ifd_tags.begin(), extra_sub_ifd_tags.end());
  const std::uint32_t base = static_cast<std::uint32_t>(start);
  TiffFile file;
  file.base = base;
  // One budget serves the whole chain and is sized from all the data, not just the part after
  // start.
  auto budget = TiffParseBudget::for_input(data.size());
  std::set<std::uint32_t> visited;  // a chain that returns to a directory ends there
  std::uint32_t offset = *first;
  while (offset != 0 && file.ifds.size() < kMaxChainLength && visited.insert(offset).second) {
    auto ifd = parse_ifd(data, offset, base, 0, endian, sub_tags, budget);
    if (!ifd) {
      // Running out of budget after the first directory keeps what was read so far. Other errors,
      // or any error in the first directory, fail the whole parse.
      if (file.ifds.empty() || ifd.error().kind != TiffError::Kind::Overflow) return std::unexpected(ifd.error());
      break;
    }
    // This also catches a directory whose entries were all unreadable, since those are skipped
    // without being stored.
    if (ifd->entries.empty()) return std::unexpected(tiff_general("TIFF is invalid, IFD must contain at least one entry"));
    offset = ifd->next_ifd;
    file.ifds.push_back(std::move(*ifd));
    // The index counts from zero, so 0 stops after one directory.
    if (highest_index && file.ifds.size() > *highest_index) break;
  }
  if (file.ifds.empty()) return std::unexpected(tiff_general("TIFF is invalid, must contain at least one IFD"));
  return file;
}

}  // namespace ambrisa::raw
