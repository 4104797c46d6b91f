// Damaged files: each ends in an error, never in a crash, a hang or an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ambrisa/raw/decoder.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using test::patch_u16;
using test::patch_u32;
using test::value_position;
using File = std::vector<std::uint8_t>;

// Runs both stages, choosing a decoder and decoding the image, and returns either one's error the
// same way, so a case need not say which stage rejects it. The source gets its own copy of the
// bytes.
RawResult<RawImage> decode(const File& bytes) {
  const RawSource source{File(bytes)};
  auto decoder = decode_raw_file(source);
  if (!decoder) return std::unexpected(decoder.error());
  return (*decoder)->decode_raw_image(source, {}, false);
}

// The size given to value_position equals the size of the patch, 4 bytes here and 2 in set_u16.
// The value is overwritten in place, so the file keeps its length and its other offsets stay
// valid.
void set_u32(File& f, std::uint16_t tag, std::size_t index, std::uint32_t v) { patch_u32(f, value_position(f, tag, index, 4), v); }
void set_u16(File& f, std::uint16_t tag, std::size_t index, std::uint16_t v) { patch_u16(f, value_position(f, tag, index, 2), v); }
// Where a JPEG marker first appears in the first tile.
std::size_t marker_in_first_tile(const File& f, std::uint8_t code);
// The first tile's bytes, for damaging the compressed stream itself.
std::size_t first_tile(const File& f) {
  std::size_t at = value_position(f, 324, 0, 4);
  // The offset is assembled in little-endian order. The top byte is widened before the shift
  // because an int would overflow into its sign bit from 0x80 upward.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (std::size_t{f[at + 3]} << 24);
}

std::size_t marker_in_first_tile(const File& f, std::uint8_t code) {
  const std::uint8_t marker[2] = {0xFF, code};
  // The search runs to the end of the file, not the end of the tile, and gives f.size() if nothing
  // matches. Callers index from the result, so the fixture must contain the marker.
  auto it = std::search(f.begin() + static_cast<std::ptrdiff_t>(first_tile(f)), f.end(), std::begin(marker), std::end(marker));
  return static_cast<std::size_t>(it - f.begin());
}

// The 12-byte entry of a tag in the root directory of a little-endian file.
std::size_t root_entry(const File& f, std::uint16_t tag) {
  // Bytes 4 to 7 of the header hold the root directory's offset. The directory begins with a
  // 2-byte entry count, followed directly by the entries.
  const std::size_t root = f[4] | (f[5] << 8) | (f[6] << 16) | (std::size_t{f[7]} << 24);
  const std::size_t count = f[root] | (f[root + 1] << 8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = root + 2 + 12 * i;
    if ((f[at] | (f[at + 1] << 8)) == tag) return at;
  }
  // Zero can stand for a missing tag because offset 0 lies in the file header, where no entry can
  // be.
  return 0;
}

// One way to damage a good fixture. damage edits the loaded bytes in place and may also shorten
// them.
struct MalformedCase {
  const char* name;
  const char* fixture;
  std::function<void(File&)> damage;
  const char* error;  // text the decode error must contain
};

TEST(MalformedFiles, EveryDamageEndsInAnError) {
  // Offsets added to a marker position count from its 0xFF byte. In the table segment, marker,
  // length and table id take 5 bytes and the code counts 16, so the first value is at 5 + 16. In
  // the frame header, the height follows marker, length and precision at 5, and 0x40 in its high
  // byte turns 16 into 0x4010 = 16400. The first component's sampling byte is at 11, after its id.
  const std::vector<MalformedCase> cases{
      {"rows past the end of the strips", "uncompressed-strips-16.dng", [](File& f) { set_u32(f, 257, 0, 1000); }, "truncated"},
      {"file cut in the image data", "uncompressed-strips-16.dng", [](File& f) { f.resize(f.size() - 100); }, "behind EOF"},
      {"strip shorter than its rows", "uncompressed-strips-12.dng", [](File& f) { set_u16(f, 279, 1, 10); }, "truncated"},
      {"zero tile width", "uncompressed-tiles-12.dng", [](File& f) { set_u32(f, 322, 0, 0); }, "tile width or length of 0"},
      {"padded width overflows", "uncompressed-tiles-12.dng", [](File& f) { set_u32(f, 256, 0, 0xFFFFFFFFu); }, ">500MP"},
      {"huge image", "uncompressed-strips-16.dng", [](File& f) { set_u32(f, 256, 0, 50001); }, ">500MP"},
      {"small file, large image", "uncompressed-strips-16.dng",
       [](File& f) {
         // 20000 x 20000 is 400 million pixels, under the 500MP limit, so this case gets past the
         // size check and has to fail on the missing data instead.
         set_u32(f, 256, 0, 20000);
         set_u32(f, 257, 0, 20000);
       },
       "truncated"},
      {"tile count mismatch", "uncompressed-tiles-12.dng", [](File& f) { set_u32(f, 323, 0, 8); }, "tiles from"},
      {"zero samples per pixel", "uncompressed-strips-16.dng", [](File& f) { set_u16(f, 277, 0, 0); }, "samples per pixel"},
      {"bits beyond 16", "uncompressed-strips-16.dng", [](File& f) { set_u16(f, 258, 0, 20); }, "20 bps"},
      {"unsupported compression", "uncompressed-strips-16.dng", [](File& f) { set_u16(f, 259, 0, 6); }, "Unsupported DNG compression"},
      {"lossless JPEG cut short", "ljpeg-tiles-16-p1.dng", [](File& f) { set_u16(f, 325, 0, 60); }, "truncated"},
      {"lossless JPEG bad table", "ljpeg-tiles-12-p4.dng",
       [](File& f) { f[marker_in_first_tile(f, 0xC4) + 5 + 16] = 0x20; },  // first value: category 32
       "category"},
      {"lossless JPEG frame larger than its tile", "ljpeg-tiles-12-p4.dng",
       [](File& f) { f[marker_in_first_tile(f, 0xC3) + 5] = 0x40; },  // height 16 -> 16400
       "does not fit"},
      {"lossless JPEG 4:2:0 frame of one component", "ljpeg-tiles-16-p1.dng",
       [](File& f) { f[marker_in_first_tile(f, 0xC3) + 11] = 0x22; },  // first component's sampling 2 x 2
       "trying to decode 48x16 into 16x16"},
      {"deflate tile cut short", "deflate-float-32-p3.dng", [](File& f) { set_u16(f, 325, 0, 40); }, "deflate tile"},
      {"deflate with an integer predictor", "deflate-float-32-p3.dng", [](File& f) { set_u16(f, 317, 0, 2); }, "predictor 2"},
      {"JPEG XL tile cut short", "jpegxl-tiles-16.dng", [](File& f) { set_u16(f, 325, 0, 30); }, "JPEG-XL"},
      {"lossy JPEG tile cut short", "lossy-jpeg-tiles-8.dng", [](File& f) { set_u16(f, 325, 0, 100); }, "Lossy JPEG"},
      {"BlackLevel of a signed type", "dng-levels.dng", [](File& f) { patch_u16(f, root_entry(f, 50714) + 2, 8); }, "SSHORT"},
      {"active area outside the image", "dng-levels.dng", [](File& f) { set_u32(f, 50829, 3, 400); }, "active area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is read again for each case, so no damage carries over to the next.
    File bytes = test::read_file(test::fixture(c.fixture));
    ASSERT_FALSE(bytes.empty());
    c.damage(bytes);
    auto image = decode(bytes);
    ASSERT_FALSE(image) << "a damaged file decoded as good";
    // Matching the text shows that the file failed for the intended reason and not at some
    // unrelated check.
    EXPECT_NE(image.error().text().find(c.error), std::string::npos) << image.error().text();
  }
}

TEST(MalformedFiles, CyclicChainStillDecodes) {
  File bytes = test::read_file(test::fixture("uncompressed-strips-16.dng"));
  // Point the root directory's next pointer back at itself.
  const std::uint32_t root = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint32_t{bytes[7]} << 24);
  const std::uint16_t count = static_cast<std::uint16_t>(bytes[root] | (bytes[root + 1] << 8));
  // The next pointer comes after the 2-byte count and the 12-byte entries: with 10 entries it is
  // at root + 122. A reader that followed it without noticing the repeat would never finish.
  patch_u32(bytes, root + 2 + 12 * std::size_t{count}, root);
  auto image = decode(bytes);
  ASSERT_TRUE(image) << image.error().text();
}

TEST(MalformedFiles, EveryTruncationOfADngFailsOrDecodesWhole) {
  // Cutting a file anywhere may leave its structure readable, but never an
  // image with missing rows.
  const File whole = test::read_file(test::fixture("ljpeg-tiles-14-p6.dng"));
  // Tries the lengths 0, 7, 14 and so on, beginning with an empty file. The loop stops below the
  // full size, so each part lacks at least one byte and must be refused.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
    const File part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    auto image = decode(part);
    EXPECT_FALSE(image) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace ambrisa::raw
