#include "ambrisa/ml/decoded_image.hpp"

#include <vips/vips.h>

#include <algorithm>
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
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? std::string("the image could not be decoded") : text;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

using BufferLoader = int (*)(void*, size_t, VipsImage**, ...);

std::expected<RgbImage, std::string> to_rgb(ImagePtr image, std::size_t limit) {
  const auto width = static_cast<std::size_t>(vips_image_get_width(image.get()));
  const auto height = static_cast<std::size_t>(vips_image_get_height(image.get()));
  if (width == 0 || height == 0) return std::unexpected("image has an empty dimension");
  const auto bands = static_cast<std::size_t>(vips_image_get_bands(image.get()));
  const auto sample = static_cast<std::size_t>(vips_format_sizeof(vips_image_get_format(image.get())));
  // Either the decoder's own buffer or the RGB copy can be the larger one.
  const std::size_t per_pixel = std::max<std::size_t>(bands * sample, 3);
  if (width > limit / height / per_pixel) {
    return std::unexpected("image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels exceeds the decoding memory limit of " + std::to_string(limit) +
                           " bytes");
  }

  VipsImage* step = nullptr;
  if (vips_colourspace(image.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return std::unexpected(take_vips_error());
  }
  ImagePtr srgb(step);
  if (vips_image_get_bands(srgb.get()) > 3) {
    if (vips_extract_band(srgb.get(), &step, 0, "n", 3, nullptr) != 0) {
      return std::unexpected(take_vips_error());
    }
    srgb.reset(step);
  }
  if (vips_image_get_format(srgb.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(srgb.get(), &step, nullptr) != 0) return std::unexpected(take_vips_error());
    srgb.reset(step);
  }
  if (vips_image_get_bands(srgb.get()) != 3) {
    return std::unexpected("decoded image does not have three colour channels");
  }

  size_t size = 0;
  void* memory = vips_image_write_to_memory(srgb.get(), &size);
  if (memory == nullptr) return std::unexpected(take_vips_error());
  RgbImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  out.pixels.assign(bytes, bytes + size);
  g_free(memory);
  if (out.pixels.size() != width * height * 3) {
    return std::unexpected("decoded image has an unexpected size");
  }
  return out;
}

std::expected<RgbImage, std::string> decode_with(BufferLoader loader,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::size_t limit) {
  if (!vips_ready()) return std::unexpected("the image decoder could not be started");
  if (bytes.empty()) return std::unexpected("image data is empty");
  VipsImage* loaded = nullptr;
  // The loaders only read the buffer; the cast is what their signature asks.
  void* data = const_cast<std::uint8_t*>(bytes.data());
  int status = -1;
  if (loader != nullptr) {
    status = loader(data, bytes.size(), &loaded, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                    VIPS_FAIL_ON_ERROR, nullptr);
  } else {
    loaded = vips_image_new_from_buffer(data, bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                        "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    status = loaded == nullptr ? -1 : 0;
  }
  if (status != 0 || loaded == nullptr) return std::unexpected(take_vips_error());
  return to_rgb(ImagePtr(loaded), limit);
}

BufferLoader loader_for_extension(std::string extension) {
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".jpg" || extension == ".jpeg") return vips_jpegload_buffer;
  if (extension == ".png") return vips_pngload_buffer;
  if (extension == ".webp") return vips_webpload_buffer;
  if (extension == ".gif") return vips_gifload_buffer;
  if (extension == ".tif" || extension == ".tiff") return vips_tiffload_buffer;
  if (extension == ".heic" || extension == ".heif" || extension == ".avif") {
    return vips_heifload_buffer;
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
  const BufferLoader loader = loader_for_extension(path.extension().string());
  if (loader == nullptr) {
    return std::unexpected("the image format could not be determined from the file name: " +
                           path.string());
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  if (size > allocation_limit) {
    return std::unexpected("image file of " + std::to_string(size) +
                           " bytes exceeds the decoding memory limit of " +
                           std::to_string(allocation_limit) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot be opened");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return std::unexpected(path.string() + ": could not be read whole");
  }
  return decode_with(loader, bytes, allocation_limit);
}

}  // namespace ambrisa::ml
