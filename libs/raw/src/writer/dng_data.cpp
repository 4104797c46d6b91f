// The sample data of a DNG frame: strips of whole rows, or lossless-JPEG
// tiles encoded on the data-parallel pool and written in tile order.
#include <tbb/parallel_for.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "ambrisa/raw/dng_writer.hpp"
#include "ambrisa/raw/ljpeg_encoder.hpp"
#include "dng_tags.hpp"

namespace ambrisa::raw {

namespace {

using namespace dng_tags;
// The edge of a tile in pixels, for both width and height. It is even, so write_dng_tiles can
// halve it exactly.
constexpr std::size_t kTile = 256;

// An unsigned decimal number, optionally after a plus sign, with nothing around it.
std::optional<std::uint64_t> env_number(const char* name, std::vector<std::string>* warnings, bool zero_allowed) {
  // An unset variable is normal and gives nullopt silently. A malformed one also gives nullopt but
  // adds a warning, so in both cases the caller's default applies.
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  // std::from_chars does not accept a plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses "12a", where parsing stops early, and ec refuses a number too large for
  // 64 bits. The digit test refuses a second sign, as in "++5".
  const bool ok = !s.empty() && s.front() >= '0' && s.front() <= '9' && ec == std::errc{} &&
                  end == s.data() + s.size() && (zero_allowed || value != 0);
  if (!ok) {
    if (warnings) warnings->push_back(std::string("Invalid value for ") + name);
    return std::nullopt;
  }
  return value;
}

TiffValue per_component(std::size_t cpp, std::uint16_t value) {
  return TiffValue{std::vector<std::uint16_t>(cpp, value)};
}

}  // namespace

// Zero is refused because write_dng_strips advances by this many rows, and a step of zero would
// never end its loop.
std::optional<std::uint64_t> dng_rows_per_strip(std::vector<std::string>* warnings) {
  return env_number("BRISEL_DNG_ROWS_PER_STRIP", warnings, false);
}

// Zero is allowed here and sends every image with at least one row to the rows-per-strip setting.
std::optional<std::uint64_t> dng_multistrip_threshold(std::vector<std::string>* warnings) {
  return env_number("BRISEL_DNG_MULTISTRIP_THRESHOLD", warnings, true);
}

TiffResult<void> write_dng_strips(const RawImage& image, IfdWriter& ifd, TiffWriter& tiff,
                                  std::vector<std::string>& warnings) {
  ifd.add(kCompression, TiffValue{std::vector<std::uint16_t>{1}});
  const std::uint64_t threshold = dng_multistrip_threshold(&warnings).value_or(100);
  // With the defaults, 100 rows make one strip and 600 rows make strips of 256, 256 and 88. The
  // rows-per-strip variable is read only above the threshold, so a bad value brings no warning for
  // a small image.
  const std::uint64_t rows =
      image.height <= threshold ? image.height : std::min<std::uint64_t>(dng_rows_per_strip(&warnings).value_or(256), image.height);
  const std::size_t row_samples = image.width * image.cpp;
  const std::size_t total = row_samples * image.height;
  const std::size_t per_strip = static_cast<std::size_t>(rows) * row_samples;
  const bool is_float = std::holds_alternative<PixelArrayF32>(image.data);
  std::vector<std::uint32_t> offsets, counts;
  std::size_t first_rows = 0;
  for (std::size_t start = 0; start < total; start += per_strip) {
    const std::size_t n = std::min(per_strip, total - start);
    TiffResult<std::uint32_t> offset;
    if (is_float) {
      const auto& data = std::get<PixelArrayF32>(image.data).data;
      offset = tiff.write_aligned_u32({reinterpret_cast<const std::uint32_t*>(data.data() + start), n});
    } else {
      const auto& data = std::get<PixelArrayU16>(image.data).data;
      offset = tiff.write_aligned_u16({data.data() + start, n});
    }
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
    counts.push_back(static_cast<std::uint32_t>(n * (is_float ? 4 : 2)));
    // RowsPerStrip describes the full strips, so it is taken from the first; the last may be
    // shorter. An image without samples leaves it at 0, with empty tables.
    if (start == 0) first_rows = n / row_samples;
  }
  // In TIFF, sample format 1 is unsigned integer and 3 is floating point. There is one value per
  // component.
  ifd.add(kSampleFormat, per_component(image.cpp, is_float ? 3 : 1));
  ifd.add(kBitsPerSample, per_component(image.cpp, is_float ? 32 : 16));
  ifd.add(kStripOffsets, TiffValue{std::move(offsets)});
  ifd.add(kStripByteCounts, TiffValue{std::move(counts)});
  ifd.add(kRowsPerStrip, TiffValue{std::vector<std::uint32_t>{static_cast<std::uint32_t>(first_rows)}});
  return {};
}

std::vector<std::uint16_t> dng_tile_samples(const PixelArrayU16& pixels, std::size_t cpp, std::size_t tile_x,
                                            std::size_t tile_y) {
  // pixels.width counts samples, not pixels, hence the division by cpp.
  const std::size_t width = pixels.width / cpp;
  const std::size_t height = pixels.height;
  const std::size_t row_len = kTile * cpp;
  std::vector<std::uint16_t> tile(row_len * kTile);
  const std::size_t x0 = tile_x * kTile, y0 = tile_y * kTile;
  // The tile must begin inside the image, or these unsigned subtractions would wrap. For width 300
  // and tile_x 1, x0 is 256 and 44 columns are real.
  const std::size_t real_cols = std::min(kTile, width - x0);
  const std::size_t real_rows = std::min(kTile, height - y0);
  for (std::size_t r = 0; r < kTile; ++r) {
    std::uint16_t* out = tile.data() + r * row_len;
    // Rows below the image repeat the row above them. Row 0 is real for a tile inside the image,
    // so out - row_len stays within the buffer.
    if (r >= real_rows) {
      std::copy_n(out - row_len, row_len, out);
      continue;
    }
    const std::uint16_t* in = pixels.data.data() + (y0 + r) * pixels.width + x0 * cpp;
    std::copy_n(in, real_cols * cpp, out);
    std::fill(out + real_cols * cpp, out + row_len, out[real_cols * cpp - 1]);
  }
  return tile;
}

// Takes 16-bit samples only: std::get throws std::bad_variant_access when the image holds floats.
TiffResult<void> write_dng_tiles(const RawImage& image, IfdWriter& ifd, TiffWriter& tiff, std::uint8_t predictor) {
  ifd.add(kCompression, TiffValue{std::vector<std::uint16_t>{7}});
  const auto& pixels = std::get<PixelArrayU16>(image.data);
  std::size_t components = image.cpp, jpeg_width = kTile, jpeg_height = kTile;
  if (const auto* cfa = std::get_if<PhotometricCfa>(&image.photometric)) {
    // The CFA tile's 256 x 256 samples are regrouped as two components, 128 x 256 x 2 or 256 x 128
    // x 2, both 65536. In the second shape one JPEG line holds two tile rows. Predictors 4 to 7
    // use the sample above, which is then two rows up and of the same colour in a 2 x 2 pattern.
    components = 2;
    const bool two_by_two = cfa->config.cfa.width == 2 && cfa->config.cfa.height == 2;
    if (predictor >= 4 && predictor <= 7 && two_by_two) jpeg_height = kTile / 2;
    else jpeg_width = kTile / 2;
  }
  // Rounds up so that a partial tile counts: a width of 6000 gives 6255 / 256 = 24.
  const std::size_t across = (image.width + kTile - 1) / kTile;
  const std::size_t down = (image.height + kTile - 1) / kTile;
  std::vector<std::expected<std::vector<std::uint8_t>, LjpegEncodeError>> encoded(across * down);
  const auto bps = static_cast<std::uint8_t>(image.bps);
  // The vector already has its full size and each task writes only its own slot, so no lock is
  // needed. The index runs row by row: i % across is the column and i / across the row.
  tbb::parallel_for(std::size_t{0}, encoded.size(), [&](std::size_t i) {
    const auto tile = dng_tile_samples(pixels, image.cpp, i % across, i / across);
    auto encoder = new_ljpeg_encoder(tile, jpeg_width, jpeg_height, components, predictor, bps, 0, 0);
    encoded[i] = encoder ? ljpeg_encode(std::move(*encoder)) : std::unexpected(encoder.error());
  });
  // All results are checked before the first write, so a tile that fails to encode leaves no tile
  // data in the output.
  for (const auto& tile : encoded) {
    if (!tile) return std::unexpected(tiff_general("A tile could not be encoded as lossless JPEG: " + tile.error().message));
  }
  std::vector<std::uint32_t> offsets, counts;
  // Writing is sequential, which keeps the offsets in the row-by-row tile order that TIFF expects.
  for (const auto& tile : encoded) {
    auto offset = tiff.write_aligned_bytes(*tile);
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
    counts.push_back(static_cast<std::uint32_t>(tile->size()));
  }
  ifd.add(kBitsPerSample, per_component(image.cpp, bps));
  ifd.add(kSampleFormat, per_component(image.cpp, 1));
  ifd.add(kTileOffsets, TiffValue{std::move(offsets)});
  ifd.add(kTileByteCounts, TiffValue{std::move(counts)});
  // The size stays 256 by 256 even when the JPEG inside was given a halved width or height.
  ifd.add(kTileWidth, TiffValue{std::vector<std::uint16_t>{kTile}});
  ifd.add(kTileLength, TiffValue{std::vector<std::uint16_t>{kTile}});
  return {};
}

}  // namespace ambrisa::raw
