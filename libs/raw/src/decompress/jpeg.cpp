// The JPEG tile decoders: lossless JPEG through our own decoder, lossy JPEG
// through libjpeg. Every decoded frame is checked against the window it fills
// before its buffer is allocated.
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "decompressor.hpp"
#include "ljpeg.hpp"

namespace ambrisa::raw {

namespace {

template <class T>
void copy_lines(std::span<const T> decoded, std::size_t skip_rows, RowWindow<std::uint16_t> rows, std::size_t line_width) {
  const std::size_t lines = line_width == 0 ? 0 : decoded.size() / line_width;
  for (std::size_t r = 0; r < rows.count && skip_rows + r < lines; ++r) {
    auto out = rows.row(r);
    const T* in = decoded.data() + (skip_rows + r) * line_width;
    const std::size_t n = std::min(out.size(), line_width);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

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

struct JpegErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_silent(j_common_ptr) {}

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Decodes into `out` (resized inside); answers false with the message set on
// failure. No C++ object with a destructor lives across the setjmp.
bool jpeg_decode_rgb(std::span<const std::uint8_t> src, std::size_t max_values, std::vector<std::uint8_t>& out,
                     std::size_t& width, std::size_t& height, std::size_t& components, std::string& message) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_silent;  // warnings are counted, not printed
  err.message[0] = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    message = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, src.data(), static_cast<unsigned long>(src.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = cinfo.output_width;
  height = cinfo.output_height;
  components = static_cast<std::size_t>(cinfo.output_components);
  if (width * height * components > max_values) {
    jpeg_destroy_decompress(&cinfo);
    message = "the image of " + std::to_string(width) + "x" + std::to_string(height) + " does not fit its tile";
    return false;
  }
  out.resize(width * height * components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + std::size_t{cinfo.output_scanline} * width * components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  const bool warned = err.mgr.num_warnings > 0;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (warned) {
    message = "the data is truncated or corrupt";
    return false;
  }
  return true;
}

}  // namespace

RawResult<void> LosslessJpegDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t skip_rows,
                                                     RowWindow<std::uint16_t> rows, std::size_t line_width) const {
  auto stream = parse_ljpeg(src);
  if (!stream) return std::unexpected(stream.error());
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
  std::vector<std::uint8_t> decoded;
  std::size_t w = 0, h = 0, comps = 0;
  std::string message;
  const std::size_t capacity = (rows.count + skip_rows) * line_width;
  if (!jpeg_decode_rgb(src, capacity, decoded, w, h, comps, message)) {
    return std::unexpected(RawDecodeError::failed("Lossy JPEG decompression failed: " + message));
  }
  if (auto fit = check_fill(decoded.size(), rows.count + skip_rows, line_width, "Lossy JPEG"); !fit) return fit;
  copy_lines<std::uint8_t>(decoded, skip_rows, rows, line_width);
  return {};
}

}  // namespace ambrisa::raw
