/*
 * Decodes images into tightly packed 8-bit RGB and cuts rectangles out of the result. Bytes in
 * memory are recognised by their content, while a file gets its loader from its extension and is
 * read whole first. Both routes then open the image through a libvips source and pass it on to be
 * size-checked, converted to sRGB and copied out. The memory limit is applied to the dimensions in
 * the header before pixels are computed. Failures come back as text, taken from libvips where it
 * has something to say.
 */
#include "ambrisa/ml/decoded_image.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <fstream>
#include <memory>
#include <utility>

namespace ambrisa::ml {
namespace {

bool vips_ready() {
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  return ready;
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  // Clearing matters because libvips appends to its buffer, and old text would otherwise show up
  // in the next failure. Inner newlines become spaces to keep the message on one line.
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? std::string("the image could not be decoded") : text;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

using SourceLoader = int (*)(VipsSource*, VipsImage**, ...);

// Takes ownership of the opened image. The checks at the top use header values only, so an
// oversized image is refused before its pixels are decoded.
std::expected<RgbImage, std::string> to_rgb(ImagePtr image, std::size_t limit) {
  const auto width = static_cast<std::size_t>(vips_image_get_width(image.get()));
  const auto height = static_cast<std::size_t>(vips_image_get_height(image.get()));
  // This also protects the division by height in the limit check.
  if (width == 0 || height == 0) return std::unexpected("image has an empty dimension");
  const auto bands = static_cast<std::size_t>(vips_image_get_bands(image.get()));
  const auto sample = static_cast<std::size_t>(vips_format_sizeof(vips_image_get_format(image.get())));
  // Either the decoder's own buffer or the RGB copy can be the larger one.
  const std::size_t per_pixel = std::max<std::size_t>(bands * sample, 3);
  // Dividing the limit avoids the overflow that multiplying the sizes could cause. With a limit of
  // 1200, height 10 and 3 bytes per pixel, 1200 / 10 / 3 allows a width of 40 and refuses 41. A
  // 16-bit RGBA image counts 8 bytes per pixel.
  if (width > limit / height / per_pixel) {
    return std::unexpected("image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels exceeds the decoding memory limit of " + std::to_string(limit) +
                           " bytes");
  }

  VipsImage* step = nullptr;
  // Each operation returns a new image in step, which srgb then takes over. Dropping the previous
  // image is fine because the new one keeps its own reference to its input.
  if (vips_colourspace(image.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return std::unexpected(take_vips_error());
  }
  ImagePtr srgb(step);
  // Only the first three bands are kept, so an alpha channel is dropped and not blended in.
  if (vips_image_get_bands(srgb.get()) > 3) {
    if (vips_extract_band(srgb.get(), &step, 0, "n", 3, nullptr) != 0) {
      return std::unexpected(take_vips_error());
    }
    srgb.reset(step);
  }
  if (vips_image_get_format(srgb.get()) != VIPS_FORMAT_UCHAR) {
    // The cast clips values outside 0 to 255.
    if (vips_cast_uchar(srgb.get(), &step, nullptr) != 0) return std::unexpected(take_vips_error());
    srgb.reset(step);
  }
  if (vips_image_get_bands(srgb.get()) != 3) {
    return std::unexpected("decoded image does not have three colour channels");
  }

  // The pixels are computed by one region request in this thread rather than
  // by libvips' thread pool: the pool can lose a decoder's failure (a
  // truncated file then "decodes" with rows left unfilled).
  std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(
      vips_region_new(srgb.get()), [](VipsRegion* r) { g_object_unref(r); });
  if (!region) return std::unexpected(take_vips_error());
  VipsRect whole{0, 0, static_cast<int>(width), static_cast<int>(height)};
  // This call does the actual decoding and conversion, so errors in the image data are reported
  // here and not when the image was opened.
  if (vips_region_prepare(region.get(), &whole) != 0) return std::unexpected(take_vips_error());
  RgbImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(width * height * 3);
  const std::size_t row_bytes = width * 3;
  // Rows are copied one at a time because a region's rows may be spaced wider than width * 3
  // bytes, while the output has no padding.
  for (std::size_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(
        VIPS_REGION_ADDR(region.get(), 0, static_cast<int>(y)));
    std::copy(row, row + row_bytes, out.pixels.begin() + static_cast<std::ptrdiff_t>(y * row_bytes));
  }
  return out;
}

// A null loader means that libvips picks the format from the content.
std::expected<RgbImage, std::string> decode_with(SourceLoader loader,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::size_t limit) {
  // libvips must be started before the source is created.
  if (!vips_ready()) return std::unexpected("the image decoder could not be started");
  if (bytes.empty()) return std::unexpected("image data is empty");
  // Loads go through a source object: libvips caches operations by their
  // arguments and holds a reference to a source while its result is cached, so
  // a later call cannot be mistaken for an earlier one. (A plain buffer is keyed
  // by its address, which a later buffer with other bytes can share.)
  VipsSource* source = vips_source_new_from_memory(bytes.data(), bytes.size());
  if (source == nullptr) return std::unexpected(take_vips_error());
  VipsImage* loaded = nullptr;
  int status = -1;
  if (loader != nullptr) {
    // Sequential access reads the rows once from top to bottom, which suits the single request in
    // to_rgb. Failing on errors rejects damaged data instead of returning a partly filled picture.
    status = loader(source, &loaded, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                    VIPS_FAIL_ON_ERROR, nullptr);
  } else {
    loaded = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                        VIPS_FAIL_ON_ERROR, nullptr);
    status = loaded == nullptr ? -1 : 0;
  }
  // The loaded image holds its own reference to the source. The source points into the caller's
  // memory without copying it, so the bytes must stay valid until to_rgb has copied the pixels.
  g_object_unref(source);
  if (status != 0 || loaded == nullptr) return std::unexpected(take_vips_error());
  return to_rgb(ImagePtr(loaded), limit);
}

SourceLoader loader_for_extension(std::string extension) {
  // Lower-casing makes ".JPG" match ".jpg". The unsigned char parameter keeps tolower defined for
  // bytes above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".jpg" || extension == ".jpeg") return vips_jpegload_source;
  if (extension == ".png") return vips_pngload_source;
  if (extension == ".webp") return vips_webpload_source;
  if (extension == ".gif") return vips_gifload_source;
  if (extension == ".tif" || extension == ".tiff") return vips_tiffload_source;
  if (extension == ".heic" || extension == ".heif" || extension == ".avif") {
    return vips_heifload_source;
  }
  return nullptr;
}

}  // namespace

std::expected<RgbImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                        std::size_t allocation_limit) {
  return decode_with(nullptr, bytes, allocation_limit);
}

std::expected<RgbImage, std::string> decode_image_file(const std::filesystem::path& path,
                                                       std::size_t allocation_limit) {
  const SourceLoader loader = loader_for_extension(path.extension().string());
  // A null loader must stop here, because decode_with would take it as a request to detect the
  // format.
  if (loader == nullptr) {
    return std::unexpected("the image format could not be determined from the file name: " +
                           path.string());
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  // The limit is applied to the stored file before its buffer is allocated, and again in to_rgb to
  // the decoded size.
  if (size > allocation_limit) {
    return std::unexpected("image file of " + std::to_string(size) +
                           " bytes exceeds the decoding memory limit of " +
                           std::to_string(allocation_limit) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot be opened");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that became shorter after its size was taken is refused, so the decoder does not see
  // the zero bytes left at the end of the buffer.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return std::unexpected(path.string() + ": could not be read whole");
  }
  return decode_with(loader, bytes, allocation_limit);
}

RgbImage crop_pixels(const RgbImage& image, float left, float top, float right, float bottom) {
  const auto start = [](float v, std::uint32_t extent) {
    return static_cast<std::uint32_t>(std::clamp(std::floor(v), 0.0F, static_cast<float>(extent - 1)));
  };
  const auto end = [](float v, std::uint32_t from, std::uint32_t extent) {
    const auto e = static_cast<std::uint32_t>(std::clamp(std::ceil(v), 0.0F, static_cast<float>(extent)));
    // The crop is at least one pixel in each direction. On a width of 4, left 10 starts at column
    // 3 and the end is 4.
    return std::max(e, from + 1);
  };
  const std::uint32_t x0 = start(left, image.width);
  const std::uint32_t y0 = start(top, image.height);
  const std::uint32_t x1 = end(right, x0, image.width);
  const std::uint32_t y1 = end(bottom, y0, image.height);
  RgbImage out{x1 - x0, y1 - y0, {}};
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height * 3);
  for (std::uint32_t y = y0; y < y1; ++y) {
    // Widening before the multiplication keeps the offset from overflowing 32 bits on large
    // images.
    const auto* row = &image.pixels[(static_cast<std::size_t>(y) * image.width + x0) * 3];
    out.pixels.insert(out.pixels.end(), row, row + static_cast<std::size_t>(out.width) * 3);
  }
  return out;
}

}  // namespace ambrisa::ml
