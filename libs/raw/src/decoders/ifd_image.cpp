/*
 * Decodes the strips or tiles of one TIFF directory into a 16-bit or float sample array.
 * decode_ifd_image() checks the tags, picks a decompressor by sample format and compression, and
 * calls decode_layout(). There the output is allocated with room for whole tiles, decode_strips()
 * or decode_tiles() fills it with parallel pieces that each write their own window, and the
 * padding is cut off. The checks on size and data length must come before that allocation. Integer
 * samples then go through the optional linearization table and 2 x 2 deinterleaving; float samples
 * are returned as decoded.
 */
#include "ifd_image.hpp"

#include <memory>

#include "ambrisa/raw/bits.hpp"
#include "../decompress/decompressor.hpp"
#include "frame.hpp"

namespace ambrisa::raw {

namespace {

// Serves as the validity test as well as the text for messages: nullptr marks a value that
// decode_ifd_image() refuses as unknown. A name does not mean the method can be decoded; LZW has
// one and still ends in the unsupported error.
const char* compression_name(std::uint16_t c) {
  switch (c) {
    case 1: return "None";
    case 2: return "Huffman";
    case 3: return "Fax3";
    case 4: return "Fax4";
    case 5: return "LZW";
    case 6: return "OldJPEG";
    case 7: return "ModernJPEG";
    case 8: return "Deflate";
    case 32773: return "PackBits";
    case 32946: return "OldDeflate";
    case 34892: return "LossyJPEG";
    case 52546: return "JPEGXL";
    default: return nullptr;
  }
}

std::optional<std::uint64_t> first_number(const Ifd& ifd, std::uint16_t tag) {
  const Entry* e = ifd.get(tag);
  if (!e) return std::nullopt;
  return e->value.force_usize(0);
}

// Rounds up without forming a + b - 1, which could overflow: ceil_div(10, 4) is 2 + 1 = 3. b must
// not be 0, so zero tile sizes and zero rows per strip are refused before the calls.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

template <class T>
RawResult<void> decode_tiles(PixelArray<T>& out, const RawSource& source, const Ifd& ifd, const Decompressor<T>& dec,
                             std::size_t width, std::size_t height, std::size_t cpp, std::size_t tw, std::size_t th) {
  auto tiles = read_tile_data(ifd, source.size());
  if (!tiles) return std::unexpected(tiff_error_to_decoder_error(tiles.error()));
  const std::size_t across = ceil_div(width, tw), down = ceil_div(height, th);
  // The count must match exactly, with surplus tiles refused too, because the index alone gives a
  // tile its place. An image of 1000 x 600 with 256 x 256 tiles needs 4 x 3 = 12.
  if (across * down != tiles->size()) {
    return std::unexpected(RawDecodeError::failed("DNG: trying to decode " + std::to_string(across * down) +
                                                  " tiles from " + std::to_string(tiles->size()) + " offsets"));
  }
  const auto bytes = source.bytes();
  return run_pieces(tiles->size(), [&](std::size_t i) -> RawResult<void> {
    // Tiles run left to right, then down: with 4 across, tile 5 is column 1 of row 1. out.width
    // already counts samples while tw counts pixels, hence the factor cpp on the column offset
    // only. The window is a full tile even at the right and bottom edges, because out is padded to
    // whole tiles.
    const std::size_t tx = i % across, ty = i / across;
    RowWindow<T> window{out.data.data() + ty * th * out.width + tx * tw * cpp, tw * cpp, th, out.width};
    const auto& range = (*tiles)[i];
    return dec.decompress(bytes.subspan(range.offset, range.length), 0, window, tw * cpp);
  });
}

template <class T>
RawResult<void> decode_strips(PixelArray<T>& out, const RawSource& source, const Ifd& ifd, const Decompressor<T>& dec,
                              std::size_t height) {
  auto strips = read_strip_data(ifd, source.size());
  if (!strips) return std::unexpected(tiff_error_to_decoder_error(strips.error()));
  std::size_t rows_per_strip = height;
  // A missing RowsPerStrip, or one above the height such as 4294967295, means a single strip
  // holding the whole image. The clamp is done in 64 bits, before the value is narrowed to size_t.
  if (auto rps = first_number(ifd, 278)) rows_per_strip = static_cast<std::size_t>(std::min<std::uint64_t>(*rps, height));
  if (rows_per_strip == 0) return std::unexpected(RawDecodeError::failed("The image has a RowsPerStrip of 0."));
  const std::size_t line = out.width;
  const auto bytes = source.bytes();
  // When the strips form one range and the decompressor can start at any row, strip borders no
  // longer matter and each row becomes a piece of its own. The row index r tells decompress()
  // where to start in the joined data.
  if (strips->contiguous && dec.row_addressable()) {
    const auto range = *strips->contiguous;
    const auto data = bytes.subspan(range.offset, range.length);
    return run_pieces(height, [&](std::size_t r) -> RawResult<void> {
      return dec.decompress(data, r, RowWindow<T>{out.data.data() + r * line, line, 1, line}, line);
    });
  }
  // Each strip on its own: compressed strips are separate streams even when
  // they lie back to back.
  const std::size_t pieces = ceil_div(height, rows_per_strip);
  // Too few strips is an error; extra ones are ignored, unlike extra tiles.
  if (strips->strips.size() < pieces) {
    return std::unexpected(truncated_error("the image needs " + std::to_string(pieces) + " strips but the file lists " +
                                           std::to_string(strips->strips.size()) + "."));
  }
  return run_pieces(pieces, [&](std::size_t j) -> RawResult<void> {
    const std::size_t first_row = j * rows_per_strip;
    // The last strip may be shorter: 100 rows in strips of 32 make 4 pieces, the last with 100 -
    // 96 = 4 rows.
    const std::size_t count = std::min(rows_per_strip, height - first_row);
    const auto& range = strips->strips[j];
    return dec.decompress(bytes.subspan(range.offset, range.length), 0,
                          RowWindow<T>{out.data.data() + first_row * line, line, count, line}, line);
  });
}

template <class T>
PixelArray<T> crop_columns_rows(PixelArray<T>&& padded, std::size_t width, std::size_t height) {
  // Without padding, as is the case for strips, the array is moved on without a copy. width counts
  // samples here, channels included.
  if (padded.width == width && padded.height == height) return std::move(padded);
  PixelArray<T> out;
  out.width = width;
  out.height = height;
  out.initialized = true;
  out.data.resize(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    auto src = padded.row(y);
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(width), out.data.begin() + static_cast<std::ptrdiff_t>(y * width));
  }
  return out;
}

// Refuses, before the output is allocated, data too short to fill it: packed
// samples need their bits, lossless JPEG at least one bit a sample and
// deflate at most 1032 output bytes an input byte. A small file cannot make
// the decoder allocate an image it could never fill.
RawResult<void> check_data_can_fill(const Ifd& ifd, const RawSource& source, bool strips, std::uint16_t compression,
                                    std::uint32_t bits, std::uint64_t samples) {
  std::uint64_t available = 0;
  if (strips) {
    auto data = read_strip_data(ifd, source.size());
    if (!data) return std::unexpected(tiff_error_to_decoder_error(data.error()));
    for (const auto& r : data->strips) available += r.length;
  } else {
    auto data = read_tile_data(ifd, source.size());
    if (!data) return std::unexpected(tiff_error_to_decoder_error(data.error()));
    for (const auto& r : *data) available += r.length;
  }
  // Stays 0 for the methods without a bound below, such as JPEG XL and compression 7 at 8 bits or
  // fewer, so those pass whatever their length. For packed data, 4000 x 3000 samples of 14 bits
  // need 168,000,000 bits, or 21,000,000 bytes.
  std::uint64_t needed_bits = 0;
  if (compression == 1) needed_bits = samples * bits;
  else if (compression == 7 && bits > 8) needed_bits = samples;
  else if (compression == 8) needed_bits = samples * bits / 1032;
  if (available * 8 < needed_bits) {
    return std::unexpected(truncated_error("the image needs at least " + std::to_string((needed_bits + 7) / 8) +
                                           " bytes of data but the file holds " + std::to_string(available) + "."));
  }
  return {};
}

// Where one directory's samples lie and how the output is padded.
struct Layout {
  // Held by reference, so a Layout must not outlive the directory and source it was built from.
  const Ifd& ifd;
  const RawSource& source;
  bool strips;
  // Sizes are in pixels; cpp is the factor that turns a width into samples. tw and th are 0 for
  // strips, where padded_w and padded_h equal width and height.
  std::size_t width, height, cpp, tw, th, padded_w, padded_h;
};

// Allocates the padded output, decodes every strip or tile into it and crops
// the padding away.
template <class T>
RawResult<PixelArray<T>> decode_layout(const Layout& l, const Decompressor<T>& dec) {
  PixelArray<T> out;
  out.width = l.padded_w * l.cpp;
  out.height = l.padded_h;
  out.data.assign(out.width * out.height, T{});
  out.initialized = true;
  auto r = l.strips ? decode_strips(out, l.source, l.ifd, dec, l.padded_h)
                    : decode_tiles(out, l.source, l.ifd, dec, l.width, l.height, l.cpp, l.tw, l.th);
  if (!r) return std::unexpected(r.error());
  return crop_columns_rows(std::move(out), l.width * l.cpp, l.height);
}

}  // namespace

RawResult<RawPixels> decode_ifd_image(const Ifd& ifd, const RawSource& source) {
  auto width = first_number(ifd, 256);
  if (!width) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
  auto height = first_number(ifd, 257);
  if (!height) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
  auto cpp = first_number(ifd, 277);
  if (!cpp) return std::unexpected(missing_tag_error(TiffCommonTag::SamplesPerPixel));
  const Entry* bits_entry = ifd.get(258);
  if (!bits_entry) return std::unexpected(missing_tag_error(TiffCommonTag::BitsPerSample));
  // Only the first element is read, so one depth stands for all samples of a pixel.
  const std::uint32_t bits = bits_entry->value.force_u32(0);
  const std::uint16_t sample_format = ifd.has(339) ? ifd.get(339)->value.force_u16(0) : 1;
  if (sample_format < 1 || sample_format > 4) {
    return std::unexpected(tiff_error_to_decoder_error(tiff_general("Unknown value " + std::to_string(sample_format) + " for SampleFormat")));
  }
  const std::uint16_t compression = ifd.has(259) ? ifd.get(259)->value.force_u16(0) : 1;
  if (!compression_name(compression)) {
    return std::unexpected(tiff_error_to_decoder_error(tiff_general("Unknown value " + std::to_string(compression) + " for Compression")));
  }
  std::optional<std::uint16_t> photometric;
  // photometric stays empty when the tag is absent; the choice of JPEG decoder below treats that
  // case like 1 or 6.
  if (const Entry* p = ifd.get(262)) {
    const std::uint16_t v = p->value.force_u16(0);
    if (!(v <= 6 || v == 8 || v == 32803 || v == 34892)) {
      return std::unexpected(tiff_error_to_decoder_error(tiff_general("Unknown value " + std::to_string(v) + " for PhotometricInterpretation")));
    }
    photometric = v;
  }
  // Strips win when a directory carries both kinds of offsets.
  const bool strips = ifd.has(273);
  if (!strips && !ifd.has(324)) {
    return std::unexpected(tiff_error_to_decoder_error(tiff_general("IFD has no StripOffsets or TileOffsets tag")));
  }
  if (*width == 0 || *height == 0 || *cpp == 0) {
    return std::unexpected(RawDecodeError::failed("The image has a zero width, height or sample count."));
  }
  // These caps also keep the later products inside 64 bits: 16 x 10^6 x 10^6 samples of 32 bits
  // are about 5.1 x 10^14 bits.
  if (*cpp > 16 || *width > 1000000 || *height > 1000000) {
    return std::unexpected(RawDecodeError::failed("brisel: surely there's no such thing as a >500MP or >50000 px wide/tall image!"));
  }
  std::size_t padded_w = static_cast<std::size_t>(*width), padded_h = static_cast<std::size_t>(*height);
  std::size_t tw = 0, th = 0;
  if (!strips) {
    auto w = first_number(ifd, 322);
    if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::TileWidth));
    auto h = first_number(ifd, 323);
    if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::TileLength));
    if (*w == 0 || *h == 0) return std::unexpected(RawDecodeError::failed("The image has a tile width or length of 0."));
    if (*w > 65536 || *h > 65536) return std::unexpected(RawDecodeError::failed("The image's tiles are larger than 65536 samples a side."));
    tw = static_cast<std::size_t>(*w);
    th = static_cast<std::size_t>(*h);
    // Rounded up to whole tiles: a width of 1000 with tiles of 256 becomes 256 x 4 = 1024.
    padded_w = tw * ceil_div(padded_w, tw);
    padded_h = th * ceil_div(padded_h, th);
  }
  if (sample_format == 2 || sample_format == 4) {
    return std::unexpected(RawDecodeError::failed(std::string("Unsupported sample format ") + (sample_format == 2 ? "Int" : "Void")));
  }
  const std::size_t samples_per_row = padded_w * static_cast<std::size_t>(*cpp);
  // Checks the padded size, since that is what decode_layout() allocates.
  if (auto ok = check_image_size(samples_per_row, padded_h); !ok) return std::unexpected(ok.error());
  // Widths the decompressors refuse get their own message there.
  const bool bits_supported = sample_format == 3 ? (bits == 16 || bits == 24 || bits == 32) : (bits >= 1 && bits <= 16);
  if (auto ok = bits_supported ? check_data_can_fill(ifd, source, strips, compression, bits,
                                    static_cast<std::size_t>(*width) * *cpp * static_cast<std::size_t>(*height))
                               : RawResult<void>{};
      !ok) {
    return std::unexpected(ok.error());
  }
  const std::size_t cw = static_cast<std::size_t>(*cpp);
  const Endian endian = ifd.endian;
  const char* storage = strips ? "Strips" : "Tiles";
  const Layout layout{ifd, source, strips, static_cast<std::size_t>(*width), static_cast<std::size_t>(*height), cw, tw, th,
                      padded_w, padded_h};
  auto unsupported = [&] {
    return std::unexpected(RawDecodeError::failed(std::string("Unsupported compression method: ") + compression_name(compression) +
                                                  ", storage: " + storage));
  };

  if (sample_format == 3) {
    std::unique_ptr<Decompressor<float>> dec;
    if (compression == 1) {
      dec = std::make_unique<PackedFpDecompressor>(bits, endian);
    } else if (compression == 8 && !strips) {
      const Entry* pred = ifd.get(317);
      if (!pred) return std::unexpected(missing_tag_error(TiffCommonTag::Predictor));
      const std::uint16_t p = pred->value.force_u16(0);
      // Predictors 3, 34894 and 34895 give factors 1, 2 and 4, and 0 marks an unsupported one. The
      // factor multiplies the samples per pixel, so 3 samples with 34894 pass 6 to the
      // decompressor.
      const std::size_t factor = p == 3 ? 1 : p == 34894 ? 2 : p == 34895 ? 4 : 0;
      if (factor == 0) return std::unexpected(RawDecodeError::failed("Unsupported floating-point predictor " + std::to_string(p)));
      dec = std::make_unique<DeflateDecompressor>(cw * factor, bits);
    } else {
      return unsupported();
    }
    auto image = decode_layout(layout, *dec);
    if (!image) return std::unexpected(image.error());
    // Float images leave here, so tags 50712, 52547 and 50975 have no effect on them.
    return std::move(*image);
  }

  std::unique_ptr<Decompressor<std::uint16_t>> dec;
  switch (compression) {
    case 1: dec = std::make_unique<PackedDecompressor>(bits, endian); break;
    case 7:
      // Compression 7 covers two kinds of JPEG. 8-bit data with photometric 1, 6 or none goes to
      // the lossy decoder; the rest, including 8-bit data with photometric 32803, goes to the
      // lossless one.
      if (bits == 8 && (!photometric || *photometric == 1 || *photometric == 6)) {
        dec = std::make_unique<LossyJpegDecompressor>();
      } else {
        dec = std::make_unique<LosslessJpegDecompressor>();
      }
      break;
    case 34892: dec = std::make_unique<LossyJpegDecompressor>(); break;
    case 52546: dec = std::make_unique<JpegXlDecompressor>(bits); break;
    default: return unsupported();
  }
  auto decoded = decode_layout(layout, *dec);
  if (!decoded) return std::unexpected(decoded.error());
  PixelArrayU16 image = std::move(*decoded);

  // Runs after the crop, so padding samples are not looked up. A table of another type is an
  // error, while an empty one leaves the samples as they are.
  if (const Entry* lin = ifd.get(50712)) {
    const auto* table = std::get_if<std::vector<std::uint16_t>>(&lin->value.v);
    if (!table) return std::unexpected(RawDecodeError::failed("Unsupported LinearizationTable type " + lin->value.type_name()));
    if (!table->empty()) {
      auto lut = LookupTable::with_bits(*table, bits);
      if (!lut) return std::unexpected(lut.error());
      if (auto applied = lut->apply_dithered(image); !applied) return std::unexpected(applied.error());
    }
  }
  const std::uint16_t column_factor = ifd.has(52547) ? ifd.get(52547)->value.force_u16(0) : 1;
  const std::uint16_t row_factor = ifd.has(50975) ? ifd.get(50975)->value.force_u16(0) : 1;
  const bool row_given = ifd.has(50975);
  // Only 2 x 2 and 1 x 1 get past these tests. An absent tag counts as 1, so a column factor of 2
  // without tag 50975 is refused as 2 x 1.
  if (column_factor == 2 && row_given && row_factor == 2) return deinterleave2x2(image);
  if (column_factor != 1 || (row_given && row_factor != 1)) {
    return std::unexpected(RawDecodeError::failed("Unsupported interleave factors " + std::to_string(column_factor) + " x " +
                                                  std::to_string(row_factor)));
  }
  return image;
}

}  // namespace ambrisa::raw
