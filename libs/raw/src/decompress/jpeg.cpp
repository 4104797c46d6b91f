// The JPEG tile decoders: lossless JPEG through our own decoder, lossy JPEG
// through libjpeg. Every decoded frame is checked against the window it fills
// before its buffer is allocated.
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "decompressor.hpp"
#include "jpeg_image.hpp"
#include "ljpeg.hpp"

namespace ambrisa::raw {

namespace {

// Treats `decoded` as packed lines of `line_width` samples and copies those after the first
// `skip_rows` into the window; 8-bit samples are widened, not scaled. Window rows past the last
// decoded line keep their contents, and a zero `line_width` gives no lines rather than a division
// by zero.
template <class T>
void copy_lines(std::span<const T> decoded, std::size_t skip_rows, RowWindow<std::uint16_t> rows, std::size_t line_width) {
  const std::size_t lines = line_width == 0 ? 0 : decoded.size() / line_width;
  for (std::size_t r = 0; r < rows.count && skip_rows + r < lines; ++r) {
    auto out = rows.row(r);
    const T* in = decoded.data() + (skip_rows + r) * line_width;
    // A window row narrower than the line drops the line's tail, and a wider one keeps its own.
    const std::size_t n = std::min(out.size(), line_width);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

// Demands an exact match, with too few samples reported as truncation. Only totals are compared,
// so a 512x128 frame passes for 256 rows of 256, and copy_lines then cuts it into lines of 256.
RawResult<void> check_fill(std::size_t values, std::size_t rows, std::size_t line_width, const char* what) {
  const std::size_t capacity = rows * line_width;
  if (values > capacity) {
    return std::unexpected(RawDecodeError::failed(std::string(what) + ": the frame of " + std::to_string(values) +
                                                  " samples does not fit its tile or strip of " + std::to_string(capacity) + "."));
  }
  if (values < capacity) {
    return std::unexpected(truncated_error(std::string(what) + " frame of " + std::to_string(values) +
                                           " samples leaves part of its tile or strip of " + std::to_string(capacity) + " empty."));
  }
  return {};
}

}  // namespace

RawResult<void> LosslessJpegDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t skip_rows,
                                                     RowWindow<std::uint16_t> rows, std::size_t line_width) const {
  auto stream = parse_ljpeg(src);
  if (!stream) return std::unexpected(stream.error());
  // Width in samples, not pixels: 100 pixels of two components make 200.
  const std::size_t w = std::size_t{stream->sof.width} * stream->sof.cps;
  const std::size_t h = stream->sof.height;
  if (auto fit = check_fill(w * h, rows.count + skip_rows, line_width, "Lossless JPEG"); !fit) return fit;
  std::vector<std::uint16_t> buffer(w * h);
  if (auto r = ljpeg_decode_frame(*stream, buffer); !r) return r;
  copy_lines<std::uint16_t>(buffer, skip_rows, rows, line_width);
  return {};
}

RawResult<void> LossyJpegDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t skip_rows,
                                                  RowWindow<std::uint16_t> rows, std::size_t line_width) const {
  JpegImage decoded;
  std::string message;
  // Skipped rows count too, since the frame holds them. The final `true` below forces RGB, so a
  // grey pixel also fills three samples of `line_width`.
  const std::size_t capacity = (rows.count + skip_rows) * line_width;
  if (!decode_jpeg(src, capacity, decoded, message, true)) {
    return std::unexpected(RawDecodeError::failed("Lossy JPEG decompression failed: " + message));
  }
  if (auto fit = check_fill(decoded.data.size(), rows.count + skip_rows, line_width, "Lossy JPEG"); !fit) return fit;
  copy_lines<std::uint8_t>(decoded.data, skip_rows, rows, line_width);
  return {};
}

}  // namespace ambrisa::raw
