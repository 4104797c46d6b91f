// JPEG images through libjpeg, with its errors and warnings turned into a
// failure message instead of a jump out of the program or a line on stderr.
#include "jpeg_image.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace ambrisa::raw {

namespace {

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

}  // namespace

// No C++ object with a destructor lives across the setjmp: the image and the
// message belong to the caller.
bool decode_jpeg(std::span<const std::uint8_t> src, std::size_t max_values, JpegImage& image, std::string& message,
                 bool force_rgb) {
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
  cinfo.mem->max_memory_to_use = 512L << 20;
  jpeg_read_header(&cinfo, TRUE);
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height > max_values) {
    jpeg_destroy_decompress(&cinfo);
    message = "the image of " + std::to_string(cinfo.image_width) + "x" + std::to_string(cinfo.image_height) +
              " is larger than allowed";
    return false;
  }
  if (force_rgb || cinfo.num_components != 1) cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  image.components = static_cast<std::size_t>(cinfo.output_components);
  if (image.width * image.height * image.components > max_values) {
    jpeg_destroy_decompress(&cinfo);
    message = "the image of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " is larger than allowed";
    return false;
  }
  image.data.resize(image.width * image.height * image.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.data.data() + std::size_t{cinfo.output_scanline} * image.width * image.components;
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

}  // namespace ambrisa::raw
