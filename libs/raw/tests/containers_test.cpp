/*
 * Builds small container files byte by byte and checks what the readers make of them: BMFF box
 * trees, then CIFF heaps, and at the end the sharing rules of the decoder cache. The helpers nest,
 * with inner boxes built first, because the size field of a box covers all that it holds.
 * file_with_stsd() wraps sample entries in a small complete tree, so those tests only have to
 * describe the entries. In the BMFF fault tables the expected text has to be only a part of the
 * error message.
 */
#include <gtest/gtest.h>

#include "bmff/bmff.hpp"
#include "ciff/ciff.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

// Big-endian boxes built by hand.
std::vector<std::uint8_t> box(const char* kind, std::vector<std::uint8_t> payload, std::uint32_t size_override = 0) {
  // The size includes the eight header bytes, so a payload of 4 bytes gives 12. An override of 0
  // means the real size, which is why a box with a size of zero has to be spelled out by hand
  // below.
  const std::uint32_t size = size_override ? size_override : static_cast<std::uint32_t>(8 + payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  // Copies four characters without the closing NUL, so kind must have at least four.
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
  // Version and flags, the number of entries, then three numbers for each entry: the first chunk,
  // the samples in each chunk and the description index. Chunks 1 and 2 hold 4 samples, chunks 3
  // to 6 hold 2, and later ones hold 1.
  const auto stsc = box("stsc", be32s({0, 3, 1, 4, 1, 3, 2, 1, 7, 1, 1}));
  const auto head = cat({box("stsd", be32s({0, 0})), box("stts", be32s({0, 0}))});
  const auto stbl = box("stbl", cat({head, box("stsz", be32s({0, 4096, 3})), stsc}));
  const auto moov = box("moov", box("trak", box("mdia", box("minf", stbl))));
  // Keeps the outer boxes intact and replaces only the contents of stbl, so the fault lies in the
  // sample table.
  auto moov_with = [&](const std::vector<std::uint8_t>& children) {
    return box("moov", box("trak", box("mdia", box("minf", box("stbl", children)))));
  };
  const auto mdat = box("mdat", {0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  };
  // Each file differs from the good one below in one respect. The oversized free box swallows the
  // rest of the file, and with it the moov box. The odd ftyp has two bytes left over after its
  // four-byte fields. The mvhd of version 1 needs 64-bit times, which its short payload cannot
  // supply. A count of 0x40000000 four-byte sizes is exactly 2^32 bytes, which would wrap to zero
  // in 32-bit arithmetic.
  const std::vector<Case> cases{
      {"empty", {}, "ftyp box not found, corrupt file?"},
      {"no moov", cat({ftyp, mdat}), "moov box not found, corrupt file?"},
      {"no mdat", cat({ftyp, moov}), "mdat box not found, corrupt file?"},
      {"box past the end", cat({ftyp, box("free", {}, 0xFFFFFFFFu), moov}), "moov box not found"},
      {"zero size", cat({ftyp, {0, 0, 0, 0, 'f', 'r', 'e', 'e'}, moov, mdat}), "Unable to find valid BMFF box, corrupt file?"},
      {"size below header", cat({ftyp, box("free", {}, 4), moov, mdat}), "Unable to find valid BMFF box, corrupt file?"},
      {"odd ftyp size", cat({box("ftyp", cat({{'c', 'r', 'x', ' '}, be32s({1}), {0, 0}})), moov, mdat}), "invalid ftyp size"},
      {"stsc not monotonic", cat({ftyp, moov_with(cat({head, box("stsz", be32s({0, 1, 1})), box("stsc", be32s({0, 2, 3, 4, 1, 1, 2, 1}))})), mdat}),
       "stsc entries are not monotonic"},
      {"stbl without stsz", cat({ftyp, moov_with(cat({head, stsc})), mdat}), "stsz box not found, corrupt file?"},
      {"stbl without stsd", cat({ftyp, moov_with(cat({box("stts", be32s({0, 0})), stsc, box("stsz", be32s({0, 1, 1}))})), mdat}),
       "stsd box not found, corrupt file?"},
      {"stbl without stts", cat({ftyp, moov_with(cat({box("stsd", be32s({0, 0})), stsc, box("stsz", be32s({0, 1, 1}))})), mdat}),
       "stts box not found, corrupt file?"},
      {"stbl without stsc", cat({ftyp, moov_with(cat({head, box("stsz", be32s({0, 1, 1}))})), mdat}),
       "stsc box not found, corrupt file?"},
      {"an mdhd of version 2", cat({ftyp, box("moov", box("trak", box("mdia", box("mdhd", be32s({0x02000000u, 0, 0, 0, 0, 0}))))), mdat}),
       "mdhd box has version 2"},
      {"an mvhd cut short", cat({ftyp, box("moov", box("mvhd", be32s({0x01000000u, 0, 0}))), mdat}), "failed to fill whole buffer"},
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
  // The same pieces without a fault must parse, which shows that the cases above fail for the
  // reason they name.
  auto good = read_bmff(cat({ftyp, moov, mdat}));
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->moov.tracks.size(), 1u);
  const auto& table = *good->moov.tracks[0].stbl;
  // The second word of stsz is a common size for all samples, so the list holds that one size and
  // not three copies.
  EXPECT_EQ(table.sample_sizes, std::vector<std::uint32_t>{4096});
  ASSERT_EQ(table.stsc.size(), 3u);
  // First samples are counted from 1 and follow from the chunks before: two chunks of 4 put chunk
  // 3 at sample 9, and four chunks of 2 put chunk 7 at sample 17.
  EXPECT_EQ(table.stsc[1].first_sample, 9u);
  EXPECT_EQ(table.stsc[2].first_sample, 17u);
  // Sample 10 lies between 9 and 17, so the second entry covers it.
  auto entry = stsc_entry_for_sample(table.stsc, 10);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first_chunk, 3u);
  EXPECT_FALSE(stsc_entry_for_sample({}, 1));
}

std::vector<std::uint8_t> be16s(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  return out;
}

// A file whose one track's stsd holds `entries`.
std::vector<std::uint8_t> file_with_stsd(const std::vector<std::uint8_t>& entries) {
  // The count field stays 1 however many entries are passed in. Tests below pass up to three and
  // expect to find them all.
  const auto stsd = box("stsd", cat({be32s({0, 1}), entries}));
  const auto stbl = box("stbl", cat({stsd, box("stts", be32s({0, 0})), box("stsc", be32s({0, 0})),
                                     box("stsz", be32s({0, 4096, 1}))}));
  return cat({box("ftyp", cat({{'c', 'r', 'x', ' '}, be32s({1})})), box("moov", box("trak", box("mdia", box("minf", stbl)))),
              box("mdat", {0, 0, 0, 0})});
}

// The 82 fixed bytes of a CRAW entry: a 6000 x 4000 image of 14 bits.
std::vector<std::uint8_t> craw_fields() {
  std::vector<std::uint8_t> f(6, 0);
  // The four numbers at the end are the bit depth of 14, a zero, the image flags 3 and the image
  // type 2, which the test below reads back. The sum is 6 + 2 + 16 + 12 + 4 + 2 + 32 + 8 = 82
  // bytes.
  f = cat({f, be16s({1}), std::vector<std::uint8_t>(16, 0), be16s({6000, 4000, 72, 0, 72, 0}), be32s({0}), be16s({0}),
           std::vector<std::uint8_t>(32, 'c'), be16s({14, 0, 3, 2})});
  return f;
}

std::vector<std::uint8_t> cmp1(std::uint32_t ext_header, std::uint8_t planes, std::size_t extra_words,
                               std::uint8_t trailing) {
  // The fixed part takes 44 bytes with the box header, so 6 extra words make a box of 68 bytes,
  // and 12 words plus the trailing byte make 93. Two of the packed bytes hold a pair of four-bit
  // fields: 4 planes give 0x41, with layout 1, and 0x23 is encoding type 2 with 3 levels.
  auto payload = cat({be16s({0, 0x30, 0x100, 0}), be32s({6000, 4000, 3000, 2000}),
                      {14, static_cast<std::uint8_t>(planes << 4 | 1), 0x23, 0x81}, be32s({16, ext_header})});
  // The sixth extra word has bit 30 set and the others are zero.
  for (std::size_t i = 0; i < extra_words; ++i) payload = cat({payload, be32s({i == 5 ? 0x40000000u : 0u})});
  // A value of zero means that no byte is added, so a trailing zero byte cannot be built this way.
  if (trailing) payload.push_back(trailing);
  return box("CMP1", payload);
}

TEST(BmffSampleEntries, CanonRawAndMetadataEntries) {
  // Two dimensions come first, and the fourth number is the image type, where 2 selects the large
  // form. Four rectangles follow, each as left, top, right and bottom: the first is the crop and
  // the last the active area.
  const auto iad1 = box("IAD1", cat({be32s({0}), be16s({6000, 4000, 0, 2, 0, 0}),
                                     be16s({10, 20, 5990, 3990, 0, 0, 9, 3999, 10, 0, 5999, 19, 12, 22, 5980, 3980})}));
  // The child boxes start right after the 82 fixed bytes. The free box among them carries nothing
  // to read and must not be refused as an unknown child.
  const auto craw = box("CRAW", cat({craw_fields(), cmp1(0x80000000u, 4, 12, 13), box("CDI1", cat({be32s({0}), iad1})),
                                     box("JPEG", be32s({0x01000002})), box("free", {1, 2}), box("HEVC", {9, 9})}));
  // After the count of 2, each record takes eight bytes: two zeros, a 16-bit type and a 32-bit
  // size.
  const auto ctmd = box("CTMD", cat({std::vector<std::uint8_t>(6, 0), be16s({1}), be32s({2}), {0, 0}, be16s({1}),
                                     be32s({100}), {0, 0}, be16s({3}), be32s({200})}));
  // The avc1 entry is of a kind with no field of its own, so it has to end up in other_entries.
  auto bmff = read_bmff(file_with_stsd(cat({ctmd, craw, box("avc1", {})})));
  ASSERT_TRUE(bmff) << bmff.error().text();
  const auto& stsd = *bmff->moov.tracks.at(0).stbl->stsd;
  ASSERT_TRUE(stsd.craw);
  const CrawBox& c = *stsd.craw;
  EXPECT_EQ(c.width, 6000);
  EXPECT_EQ(c.height, 4000);
  EXPECT_EQ(c.bit_depth, 14);
  EXPECT_EQ(c.img_flags, 3);
  EXPECT_EQ(c.img_type, 2);
  ASSERT_TRUE(c.cmp1);
  EXPECT_EQ(c.cmp1->f_width, 6000u);
  EXPECT_EQ(c.cmp1->tile_height, 2000u);
  EXPECT_EQ(c.cmp1->n_planes, 4);
  EXPECT_EQ(c.cmp1->cfa_layout, 1);
  EXPECT_EQ(c.cmp1->enc_type, 2);
  EXPECT_EQ(c.cmp1->image_levels, 3);
  EXPECT_EQ(c.cmp1->has_tile_cols, 1);
  EXPECT_EQ(c.cmp1->has_tile_rows, 1);
  EXPECT_EQ(c.cmp1->median_bits, 13);  // size 93 and bit 30 of the sixth extra value
  ASSERT_TRUE(c.cdi1);
  const auto& big = std::get<Iad1Big>(c.cdi1->iad1.iad1_type);
  EXPECT_EQ(big.crop_right_offset, 5990);
  EXPECT_EQ(big.active_area_left_offset, 12);
  EXPECT_EQ(big.active_area_bottom_offset, 3980);
  ASSERT_TRUE(c.jpeg);
  // The top byte of 0x01000002 is the version, and the lower 24 bits are the flags.
  EXPECT_EQ(c.jpeg->version, 1);
  EXPECT_EQ(c.jpeg->flags, 2u);
  ASSERT_TRUE(c.hevc);
  EXPECT_EQ(c.hevc->header.size, 10u);
  ASSERT_TRUE(stsd.ctmd);
  ASSERT_EQ(stsd.ctmd->records.size(), 2u);
  EXPECT_EQ(stsd.ctmd->records[1].rec_type, 3);
  EXPECT_EQ(stsd.ctmd->records[1].rec_size, 200u);
  ASSERT_EQ(stsd.other_entries.size(), 1u);

  // A CRAW without children; a CMP1 of size 68 reads the six extra values
  // but keeps n_bits; one of 3 planes stops at ext_header; an empty CTMD.
  const auto plain = box("CRAW", craw_fields());
  const auto short_cmp1 = box("CRAW", cat({craw_fields(), cmp1(0x80000000u, 4, 6, 0)}));
  const auto three = box("CRAW", cat({craw_fields(), cmp1(0x80000000u, 3, 12, 13)}));
  // A median of -1 marks the entry for which no child box is expected at all. The other two expect
  // 14, the n_bits value that stays when no median depth is read.
  for (const auto& [entry, median] : {std::pair{plain, -1}, std::pair{short_cmp1, 14}, std::pair{three, 14}}) {
    auto b = read_bmff(file_with_stsd(cat({entry, box("CTMD", cat({std::vector<std::uint8_t>(8, 0), be32s({0})}))})));
    ASSERT_TRUE(b) << b.error().text();
    const auto& d = *b->moov.tracks.at(0).stbl->stsd;
    // The box header, 8 fixed bytes and the count make 20 bytes, with no records behind them.
    EXPECT_TRUE(d.ctmd && d.ctmd->records.empty() && d.ctmd->header.size == 20);
    if (median < 0) {
      EXPECT_FALSE(d.craw->cmp1 || d.craw->cdi1 || d.craw->jpeg || d.craw->hevc);
    } else {
      EXPECT_EQ(d.craw->cmp1->median_bits, median);
    }
  }
}

TEST(BmffSampleEntries, SampleLocationsHeadersAndTrackTable) {
  // stsc (1, 2) and (3, 1); co64 1000..4000; sizes 10..60.
  const auto stbl = box("stbl", cat({box("stsd", be32s({0, 0})), box("stts", be32s({0, 0})),
                                     box("stsc", be32s({0, 2, 1, 2, 1, 3, 1, 1})),
                                     box("stsz", be32s({0, 0, 6, 10, 20, 30, 40, 50, 60})),
                                     box("co64", be32s({0, 4, 0, 1000, 0, 2000, 0, 3000, 0, 4000})), box("stss", {})}));
  // Version 1 stores the times and the duration in 64 bits, so each is preceded by a zero high
  // word, while the timescale between them stays at 32 bits. The mvhd below is version 0, where
  // all of them take 32 bits.
  const auto mdhd = box("mdhd", cat({be32s({0x01000000u, 0, 5, 0, 6, 1000, 0, 70}), {0x55, 0xC4}}));
  const auto mvhd = box("mvhd", cat({be32s({0, 5, 6, 600, 70}), std::vector<std::uint8_t>(80, 0)}));
  // The last fixed word is 3 but only two CCDT boxes follow, and two are expected in the result.
  // In each CCDT the image type takes two words, followed by the dual pixel flag and the track
  // index.
  const auto cctp = box("CCTP", cat({be32s({0, 0, 3}), box("CCDT", be32s({0, 1, 0, 4})), box("CCDT", be32s({0, 0, 1, 1}))}));
  const std::vector<std::uint8_t> canon_uuid{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                             0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  // The header of this box is 24 bytes long: size, kind and the 16 bytes of the identifier, which
  // comes before the payload.
  auto uuid_box = cat({be32s({static_cast<std::uint32_t>(24 + cctp.size())}), {'u', 'u', 'i', 'd'}, canon_uuid, cctp});
  const auto file = cat({box("ftyp", cat({{'c', 'r', 'x', ' '}, be32s({1})})),
                         box("moov", cat({mvhd, uuid_box, box("trak", box("mdia", cat({mdhd, box("minf", stbl)})))})),
                         box("mdat", {})});
  auto bmff = read_bmff(file);
  ASSERT_TRUE(bmff) << bmff.error().text();
  const Track& track = bmff->moov.tracks.at(0);
  const SampleTable& t = *track.stbl;
  ASSERT_EQ(t.other_boxes.size(), 1u);
  struct Where {
    std::uint32_t sample;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> at;
  };
  // An offset is the start of the chunk plus the sizes of the samples before it in that chunk:
  // sample 4 is the second in chunk 2, after sample 3 with 30 bytes, so it lies at 2000 + 30.
  // Samples are numbered from 1, so 0 is refused just as 7 is, one past the last.
  const Where table[] = {{2, std::pair<std::uint64_t, std::uint64_t>{1010, 20}},
                         {4, std::pair<std::uint64_t, std::uint64_t>{2030, 40}},
                         {5, std::pair<std::uint64_t, std::uint64_t>{3000, 50}},
                         {6, std::pair<std::uint64_t, std::uint64_t>{4000, 60}},
                         {0, std::nullopt},
                         {7, std::nullopt}};
  for (const auto& w : table) EXPECT_EQ(sample_location(t, w.sample), w.at) << "sample " << w.sample;
  SampleTable fixed = t;
  // The common size takes precedence over the list of sizes, which is still filled: sample 4 now
  // lies at 2000 + 100.
  fixed.sample_size = 100;
  EXPECT_EQ(sample_location(fixed, 4), (std::pair<std::uint64_t, std::uint64_t>{2100, 100}));
  // Without chunk offsets there is no position to give, so the result is empty.
  fixed.chunk_offsets.reset();
  EXPECT_FALSE(sample_location(fixed, 1));

  ASSERT_TRUE(track.mdhd);
  EXPECT_EQ(track.mdhd->version, 1);
  EXPECT_EQ(track.mdhd->modification_time, 6u);
  EXPECT_EQ(track.mdhd->timescale, 1000u);
  EXPECT_EQ(track.mdhd->duration, 70u);
  ASSERT_TRUE(bmff->moov.mvhd);
  EXPECT_EQ(bmff->moov.mvhd->creation_time, 5u);
  EXPECT_EQ(bmff->moov.mvhd->timescale, 600u);
  EXPECT_EQ(bmff->moov.mvhd->duration, 70u);
  ASSERT_TRUE(bmff->moov.cctp);
  ASSERT_EQ(bmff->moov.cctp->ccdts.size(), 2u);
  EXPECT_EQ(bmff->moov.cctp->ccdts[0].image_type, 1u);
  EXPECT_EQ(bmff->moov.cctp->ccdts[0].trak_index, 4u);
  EXPECT_EQ(bmff->moov.cctp->ccdts[1].dual_pixel, 1u);
}

TEST(BmffSampleEntries, FaultsTable) {
  // The stated count and the number of records really present are set apart, so they can be made
  // to disagree.
  const auto ctmd = [](std::uint32_t count, std::size_t records) {
    return box("CTMD", cat({std::vector<std::uint8_t>(8, 0), be32s({count}), std::vector<std::uint8_t>(records * 8, 0)}));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> entries;
    const char* error;
  };
  // A count of 1 with two records leaves eight bytes unread, while a count of 3 with one record
  // runs off the end. 0x20000000 records of eight bytes are exactly 2^32 bytes, which would wrap
  // to zero in 32 bits. A second CRAW or CTMD is an error and does not replace the first.
  const std::vector<Case> cases{
      {"an unknown child in CRAW", box("CRAW", cat({craw_fields(), box("ABCD", {})})), "Invalid box found in CRAW: ABCD / 0x41424344"},
      {"a CRAW shorter than its fields", box("CRAW", std::vector<std::uint8_t>(40, 0)), "failed to fill whole buffer"},
      {"a second CRAW", cat({box("CRAW", craw_fields()), box("CRAW", craw_fields())}), "second CRAW"},
      {"a second CTMD", cat({ctmd(0, 0), ctmd(0, 0)}), "second CTMD"},
      {"CTMD records short of its end", cat({ctmd(1, 2)}), "not at the box's end"},
      {"CTMD records past its end", cat({ctmd(3, 1)}), "failed to fill whole buffer"},
      {"a huge CTMD count", ctmd(0x20000000u, 0), "failed to fill whole buffer"},
      {"CDI1 without IAD1", box("CRAW", cat({craw_fields(), box("CDI1", be32s({0}))})), "IAD1 box not found, corrupt file?"},
      {"CDI1 with another child", box("CRAW", cat({craw_fields(), box("CDI1", cat({be32s({0}), box("IAD2", {})}))})),
       "Invalid box found in CDI1: IAD2 / 0x49414432"},
      {"an IAD1 of image type 1", box("CRAW", cat({craw_fields(), box("CDI1", cat({be32s({0}), box("IAD1", cat({be32s({0}), be16s({1, 1, 0, 1, 0, 0})}))}))})),
       "image type 1"},
      {"a child past the file's end", box("CRAW", cat({craw_fields(), box("HEVC", {}, 4096)})), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmff = read_bmff(file_with_stsd(c.entries));
    ASSERT_FALSE(bmff);
    EXPECT_NE(bmff.error().text().find(c.error), std::string::npos) << bmff.error().text();
  }
}

TEST(CiffHeap, RecordsAndFaults) {
  using test::Bytes;
  // Header of 26 bytes, then a heap: "Canon\0EOS\0" and an inline record.
  auto file_with = [](std::uint16_t word) {
    Bytes b;
    b.text("II").u32(26).text("HEAPCCDR").zeros(12);
    b.text("Canon").u8(0).text("EOS").u8(0);
    // The directory follows the ten bytes of text: two entries, of ten bytes each. The first
    // points to 10 bytes at heap offset 0, and the second holds its eight data bytes in place of a
    // size and an offset.
    b.u16(2).u16(0x080A).u32(10).u32(0).u16(word).text("ABCDEFGH");
    // The last four bytes of the heap give the position of the directory, counted from the start
    // of the heap.
    b.u32(10);
    return b.data;
  };
  // The top two bits of the word say where the data lies and the rest is the tag: 0x4805 is
  // 0x4000, meaning inside the entry, plus tag 0x0805. In 0xC805 both bits are set, which the
  // reader refuses.
  auto dir = read_ciff_file(file_with(0x4805));
  ASSERT_TRUE(dir) << dir.error();
  const CiffEntry* inline_entry = find_ciff_entry(*dir, 0x0805);
  ASSERT_NE(inline_entry, nullptr);
  EXPECT_EQ(inline_entry->bytes, 8u);
  // 2058 is 0x080A, the tag of the first entry. Its ten bytes split at the NULs into two strings.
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

// A copy of the cache is another handle to the same store, while get() hands out a copy of the
// record.
TEST(DecoderCacheTest, CopiesShareOneStoreOfIndependentRecords) {
  DecoderCache<std::vector<int>> cache;
  EXPECT_FALSE(cache.get(0));
  // Copied while the cache is still empty, so finding the later record through it proves that the
  // store is shared and not duplicated.
  const DecoderCache<std::vector<int>> shared = cache;
  cache.set(0, {1, 2});
  auto first = shared.get(0);
  ASSERT_TRUE(first);
  first->push_back(3);  // a copy: the stored record stays as it was
  EXPECT_EQ(*cache.get(0), (std::vector<int>{1, 2}));
  EXPECT_FALSE(cache.get(1));
  // Setting a key again replaces its record, and the other handle sees the new one.
  cache.set(0, {9});
  EXPECT_EQ(*shared.get(0), std::vector<int>{9});
}

}  // namespace
}  // namespace ambrisa::raw
