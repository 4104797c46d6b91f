/*
 * Turns encoded images into float RGBA and RGBA bytes into PNG through libvips, and converts
 * between bytes and base64 text. Both image functions first run the shared libvips start, hold
 * their images in a small owner that drops the reference on every return, and report libvips
 * failures with the text of its error buffer. Decoding compares the header's pixel count with the
 * caller's limit before it asks for samples, so an oversized image costs no pixel memory. Base64
 * decoding is done here and is strict, while encoding is passed on to the platform library.
 */
#include "ambrisa/render/overlay_images.hpp"

#include <vips/vips.h>

#include <array>
#include <cstring>
#include <mutex>

#include "ambrisa/platform/base64.hpp"

namespace ambrisa::render::overlays {
namespace {

// Callers on other threads wait until the first call is done. A failed start is not tried again,
// and its error text is dropped so that it cannot turn up in a later, unrelated message.
void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("ambrisa") != 0) vips_error_clear();
  });
}

// The text is copied before the clear, which invalidates it. Without the clear, libvips would
// append the next failure to this one.
std::string vips_message(const char* fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

struct Image {
  VipsImage* image = nullptr;
  ~Image() {
    if (image) g_object_unref(image);
  }
  void reset(VipsImage* next) {
    // The old reference goes first and `next` is taken over without adding one, so the caller must
    // own the reference it hands in.
    if (image) g_object_unref(image);
    image = next;
  }
};

int symbol_value(char c) {
  // The ranges give 0-25, 26-51 and 52-61, so 'b' is 1 + 26 = 27. '=' gives -1, which leaves
  // padding to the caller.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels) {
  start_vips();
  Image in;
  // Only the header is needed here. libvips reads the samples later from the same uncopied bytes,
  // so `bytes` must stay alive until the write to memory below.
  in.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!in.image) return std::unexpected(vips_message("the image format is not recognised"));
  const std::uint64_t header_pixels =
      std::uint64_t(vips_image_get_width(in.image)) * std::uint64_t(vips_image_get_height(in.image));
  if (header_pixels > max_pixels) {
    return std::unexpected("the image has " + std::to_string(header_pixels) + " pixels, more than the " +
                           std::to_string(max_pixels) + " a preview takes");
  }
  const VipsBandFormat format = vips_image_get_format(in.image);
  // Chosen before the cast, which keeps the numbers and loses the original format: an 8-bit 255
  // becomes 255.0 and needs 1/255 to reach 1.
  const float scale = format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_CHAR     ? 1.0f / 255
                      : format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT ? 1.0f / 65535
                                                                                    : 1.0f;
  VipsImage* cast = nullptr;
  if (vips_cast(in.image, &cast, VIPS_FORMAT_FLOAT, nullptr) != 0) {
    return std::unexpected(vips_message("the image samples cannot be read"));
  }
  in.reset(cast);
  const int bands = vips_image_get_bands(in.image);
  const std::uint32_t width = static_cast<std::uint32_t>(vips_image_get_width(in.image));
  const std::uint32_t height = static_cast<std::uint32_t>(vips_image_get_height(in.image));
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(in.image, &length);
  if (!memory) return std::unexpected(vips_message("the image cannot be decoded"));
  const std::size_t pixels = std::size_t{width} * height;
  RgbaImage out{width, height, std::vector<float>(pixels * 4)};
  // The loop below reads `bands` floats for each pixel, so 2 x 2 pixels with 3 bands need 48
  // bytes.
  if (bands < 1 || length < pixels * bands * sizeof(float)) {
    g_free(memory);
    return std::unexpected("the decoded image is smaller than its size");
  }
  const float* s = static_cast<const float*>(memory);
  for (std::size_t p = 0; p < pixels; ++p, s += bands) {
    float* o = &out.pixels[p * 4];
    // One or two bands are read as grey with optional alpha, three or more as colour. Missing
    // alpha becomes 1, and bands past the fourth are stepped over.
    if (bands <= 2) {
      o[0] = o[1] = o[2] = s[0] * scale;
      o[3] = bands == 2 ? s[1] * scale : 1.0f;
    } else {
      o[0] = s[0] * scale, o[1] = s[1] * scale, o[2] = s[2] * scale;
      o[3] = bands >= 4 ? s[3] * scale : 1.0f;
    }
  }
  g_free(memory);
  return out;
}

std::expected<std::string, std::string> encode_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height) {
  start_vips();
  // libvips reads these pixels in place, so the length has to match exactly: 2 x 3 pixels need 24
  // bytes.
  if (rgba.size() != std::size_t{width} * height * 4) return std::unexpected("the overlay pixels do not match its size");
  Image image;
  image.image = vips_image_new_from_memory(rgba.data(), rgba.size(), static_cast<int>(width),
                                           static_cast<int>(height), 4, VIPS_FORMAT_UCHAR);
  if (!image.image) return std::unexpected(vips_message("the overlay cannot be encoded"));
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(image.image, &buffer, &length, nullptr) != 0) {
    return std::unexpected(vips_message("the overlay cannot be encoded as PNG"));
  }
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

std::string base64_encode(std::string_view bytes) { return platform::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("the text is not a whole number of four-character groups");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts only in the last two places of the last group. Elsewhere it falls through to
      // the symbol lookup and is refused, as is a symbol after padding, such as "TQ=A".
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0 || (v[k] = symbol_value(c)) < 0) {
        return std::unexpected("invalid symbol at offset " + std::to_string(i + k));
      }
    }
    // Unused low bits must be zero, so each byte string has one accepted spelling. "TQ==" has Q =
    // 16, whose low four bits are clear, and gives the byte 77; "TR==" has R = 17 and is refused.
    if ((padding == 2 && (v[1] & 15) != 0) || (padding == 1 && (v[2] & 3) != 0)) {
      return std::unexpected("the last group has bits beyond its padding");
    }
    const std::uint32_t bits = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace ambrisa::render::overlays
