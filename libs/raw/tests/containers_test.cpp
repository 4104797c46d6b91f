#include <gtest/gtest.h>

#include "bmff/bmff.hpp"
#include "ciff/ciff.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

// Big-endian boxes built by hand.
std::vector<std::uint8_t> box(const char* kind, std::vector<std::uint8_t> payload, std::uint32_t size_override = 0) {
  const std::uint32_t size = size_override ? size_override : static_cast<std::uint32_t>(8 + payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), kind, kind + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
std::vector<std::uint8_t> be32s(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BmffWalk, StructureFaultsTable) {
  const auto ftyp = box("ftyp", cat({{'c', 'r', 'x', ' '}, be32s({1})}));
  const auto stsc = box("stsc", be32s({0, 3, 1, 4, 1, 3, 2, 1, 7, 1, 1}));
  const auto stbl = box("stbl", cat({box("stsz", be32s({0, 4096, 3})), stsc}));
  const auto moov = box("moov", box("trak", box("mdia", box("minf", stbl))));
  const auto mdat = box("mdat", {0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  };
  const std::vector<Case> cases{
      {"empty", {}, "ftyp box not found, corrupt file?"},
      {"no moov", cat({ftyp, mdat}), "moov box not found, corrupt file?"},
      {"no mdat", cat({ftyp, moov}), "mdat box not found, corrupt file?"},
      {"box past the end", cat({ftyp, box("free", {}, 0xFFFFFFFFu), moov}), "moov box not found"},
      {"zero size", cat({ftyp, {0, 0, 0, 0, 'f', 'r', 'e', 'e'}, moov, mdat}), "Unable to find valid BMFF box, corrupt file?"},
      {"size below header", cat({ftyp, box("free", {}, 4), moov, mdat}), "Unable to find valid BMFF box, corrupt file?"},
      {"odd ftyp size", cat({box("ftyp", cat({{'c', 'r', 'x', ' '}, be32s({1}), {0, 0}})), moov, mdat}), "invalid ftyp size"},
      {"stsc not monotonic", cat({ftyp, box("moov", box("trak", box("mdia", box("minf", box("stbl", cat({box("stsz", be32s({0, 1, 1})), box("stsc", be32s({0, 2, 3, 4, 1, 1, 2, 1}))})))))), mdat}),
       "stsc entries are not monotonic"},
      {"stbl without stsz", cat({ftyp, box("moov", box("trak", box("mdia", box("minf", box("stbl", stsc))))), mdat}),
       "stsz box not found, corrupt file?"},
      {"count beyond the box", cat({ftyp, box("moov", box("trak", box("mdia", box("minf", box("stbl", cat({box("stsz", be32s({0, 0, 0x40000000u})), stsc})))))), mdat}),
       "failed to fill whole buffer"},
      // The count is read from beyond a box too short to hold it.
      {"stsz shorter than its fields", cat({ftyp, box("moov", box("trak", box("mdia", box("minf", box("stbl", cat({box("stsz", be32s({0, 0})), be32s({0x40000000u}), stsc})))))), mdat}),
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmff = read_bmff(c.file);
    ASSERT_FALSE(bmff);
    EXPECT_NE(bmff.error().text().find(c.error), std::string::npos) << bmff.error().text();
  }
  auto good = read_bmff(cat({ftyp, moov, mdat}));
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->moov.tracks.size(), 1u);
  const auto& table = *good->moov.tracks[0].stbl;
  EXPECT_EQ(table.sample_sizes, std::vector<std::uint32_t>{4096});
  ASSERT_EQ(table.stsc.size(), 3u);
  EXPECT_EQ(table.stsc[1].first_sample, 9u);
  EXPECT_EQ(table.stsc[2].first_sample, 17u);
  auto entry = stsc_entry_for_sample(table.stsc, 10);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first_chunk, 3u);
  EXPECT_FALSE(stsc_entry_for_sample({}, 1));
}

TEST(CiffHeap, RecordsAndFaults) {
  using test::Bytes;
  // Header of 26 bytes, then a heap: "Canon\0EOS\0" and an inline record.
  auto file_with = [](std::uint16_t word) {
    Bytes b;
    b.text("II").u32(26).text("HEAPCCDR").zeros(12);
    b.text("Canon").u8(0).text("EOS").u8(0);
    b.u16(2).u16(0x080A).u32(10).u32(0).u16(word).text("ABCDEFGH");
    b.u32(10);
    return b.data;
  };
  auto dir = read_ciff_file(file_with(0x4805));
  ASSERT_TRUE(dir) << dir.error();
  const CiffEntry* inline_entry = find_ciff_entry(*dir, 0x0805);
  ASSERT_NE(inline_entry, nullptr);
  EXPECT_EQ(inline_entry->bytes, 8u);
  const CiffEntry* names = find_ciff_entry(*dir, 2058);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(ciff_entry_strings(*names), (std::vector<std::string>{"Canon", "EOS"}));
  auto refused = read_ciff_file(file_with(0xC805));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CIFF: Don't know about data location c000");
  EXPECT_FALSE(read_ciff_file(std::vector<std::uint8_t>{'I', 'I', 0}));
  auto beyond = file_with(0x4805);
  beyond[2] = 0xF0;  // header length beyond the file
  EXPECT_FALSE(read_ciff_file(beyond));
}

}  // namespace
}  // namespace ambrisa::raw

#include "ambrisa/raw/decoder_cache.hpp"

namespace ambrisa::raw {
namespace {

TEST(DecoderCacheTest, CopiesShareOneStoreOfIndependentRecords) {
  DecoderCache<std::vector<int>> cache;
  EXPECT_FALSE(cache.get(0));
  const DecoderCache<std::vector<int>> shared = cache;
  cache.set(0, {1, 2});
  auto first = shared.get(0);
  ASSERT_TRUE(first);
  first->push_back(3);  // a copy: the stored record stays as it was
  EXPECT_EQ(*cache.get(0), (std::vector<int>{1, 2}));
  EXPECT_FALSE(cache.get(1));
  cache.set(0, {9});
  EXPECT_EQ(*shared.get(0), std::vector<int>{9});
}

}  // namespace
}  // namespace ambrisa::raw
