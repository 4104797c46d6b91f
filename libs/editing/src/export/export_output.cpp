/*
 * Writes RGBA pixels as a PNG with an embedded colour profile, and holds small checks for
 * watermark keys and ACR numbers. For a PNG, write_srgb_png gets the profile from Little CMS,
 * write_png_with_profile checks the buffer and opens the file, and encode_png makes the libpng
 * calls that may jump out on error. The remaining functions share no state with this and each turn
 * one input into a value or an error text.
 */
#include "ambrisa/editing/export_output.hpp"

#include <lcms2.h>
#include <png.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "ambrisa/json/source.hpp"

namespace ambrisa::editing {
namespace {

// The order matters: match_watermark_key returns a position in this list, so moving an entry
// changes the number its callers get.
constexpr std::string_view watermark_keys[] = {"text",  "logoId",         "logoName",    "position",
                                               "color", "opacityPercent", "sizePercent", "marginPercent"};

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Also copes with a half-finished start, where png exists but info is still null.
  ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void png_failed(png_structp png, png_const_charp message) {
  // The error slot is the string given to png_create_write_struct. It lives in the caller's frame,
  // so the message survives the jump.
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message ? message : "PNG encoder failed";
  // libpng requires that an error handler does not return, so control goes back to the setjmp in
  // encode_png.
  png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

// Runs the encoder; false when it failed (its message is in the error slot).
// Nothing here lives across the jump but the arguments.
bool encode_png(png_structp png, png_infop info, std::FILE* file, const RgbaPixels& pixels,
                const std::vector<std::uint8_t>& profile) {
  // The jump is valid only while this function is running, so the encoding calls that can fail
  // have to stay in here, after this line.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, pixels.width, pixels.height, pixels.bits, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_iCCP(png, info, "sRGB built-in", PNG_COMPRESSION_TYPE_BASE, profile.data(),
               static_cast<png_uint_32>(profile.size()));
  png_write_info(png, info);
  // PNG stores 16-bit samples with the high byte first, while the buffer is in machine order.
  // libpng expects this setting after the header has been written.
  if (pixels.bits == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    // The cast makes the offset a size_t product, which 32-bit arithmetic could overflow. At width
    // 100 and 16 bits a row takes 800 bytes, so row 3 starts at 2400.
    png_write_row(png, pixels.bytes.data() + static_cast<std::size_t>(pixels.width) * 4 * (pixels.bits / 8) * y);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> srgb_profile_bytes() {
  const std::string failed =
      "cannot build the sRGB PNG profile: Could not create the object.\n"
      "The reason is not known, but it's usually caused by wrong input parameters.";
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (!profile) return std::unexpected(std::string("cannot build the sRGB PNG profile: Little CMS has no sRGB profile."));
  cmsUInt32Number size = 0;
  std::vector<std::uint8_t> bytes;
  // With a null buffer Little CMS only reports the size needed; the second call then fills a
  // buffer of that size.
  bool ok = cmsSaveProfileToMem(profile, nullptr, &size) && size > 0;
  if (ok) {
    bytes.assign(size, 0);
    ok = cmsSaveProfileToMem(profile, bytes.data(), &size);
  }
  // Closed before the result is examined, so the handle is released on success and on failure
  // alike.
  cmsCloseProfile(profile);
  if (!ok) return std::unexpected(failed);
  return bytes;
}

std::expected<void, std::string> write_png_with_profile(const std::filesystem::path& path, RgbaPixels pixels,
                                                        std::vector<std::uint8_t> profile) {
  const std::size_t sample_bytes = pixels.bits == 16 ? 2 : 1;
  const std::size_t row_bytes = static_cast<std::size_t>(pixels.width) * 4 * sample_bytes;
  // Checked before the file is opened, so a refused buffer does not truncate an existing file. A
  // 10 x 5 image needs 200 bytes at 8 bits and 400 at 16.
  if ((pixels.bits != 8 && pixels.bits != 16) || pixels.width == 0 || pixels.height == 0 ||
      pixels.bytes.size() != row_bytes * pixels.height) {
    return std::unexpected(std::string("linear PNG export requires an 8- or 16-bit RGBA buffer"));
  }
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(std::system_category().message(errno));
  static char buffer[8192];
  std::setvbuf(file.get(), nullptr, _IOFBF, sizeof buffer);

  std::string error;
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, png_warned);
  if (!w.png) return std::unexpected(std::string("PNG encoder could not start"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return std::unexpected(std::string("PNG encoder could not start"));
  // A file the encoder could not finish is not left behind as a broken PNG.
  const auto discard = [&](std::string message) {
    // The file is closed before it is removed, since Windows does not normally delete an open
    // file.
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(message));
  };
  if (!encode_png(w.png, w.info, file.get(), pixels, profile)) return discard(error);
  // Bytes still in the buffer reach the system only now, so a full disk may first show here. The
  // message is built from errno before discard runs and can change it.
  if (std::fflush(file.get()) != 0) return discard(std::system_category().message(errno));
  return {};
}

std::expected<void, std::string> write_srgb_png(const std::filesystem::path& path, RgbaPixels pixels) {
  // The profile is built first, so a failure here leaves the path untouched.
  auto profile = srgb_profile_bytes();
  if (!profile) return std::unexpected(profile.error());
  return write_png_with_profile(path, std::move(pixels), std::move(*profile));
}

std::expected<std::size_t, std::string> match_watermark_key(std::string_view key) {
  for (std::size_t i = 0; i < std::size(watermark_keys); ++i) {
    if (watermark_keys[i] == key) return i;
  }
  return std::unexpected(json::unknown_field(key, watermark_keys));
}

std::expected<std::uint32_t, std::string> read_acr_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Testing offset first keeps the subtraction from wrapping, and subtracting avoids an overflow
  // that offset + 4 could have.
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(std::string("ACR integer is truncated"));
  // The lowest byte comes first: 64, 66, 15, 0 gives 64 + 66 * 256 + 15 * 65536 = 1000000. The
  // casts keep a high last byte from being shifted into the sign bit of an int.
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Stored in millionths: 250000 gives 0.25. The smallest accepted number is 100, which is 0.0001,
// so 0 is refused.
std::expected<float, std::string> acr_brush_radius(std::uint32_t stored) {
  if (stored > 1'000'000) return std::unexpected(std::string("ACR brush radius is outside 0..=1"));
  const float radius = static_cast<float>(stored) / 1'000'000.0f;
  if (radius < 0.0001f || radius > 1.0f) return std::unexpected(std::string("ACR brush radius is outside supported bounds"));
  return radius;
}

// Uses the same millionths as the radius but may go beyond 1: 1500000 gives 1.5, and 3000000 is
// the highest number accepted.
std::expected<float, std::string> acr_dab_coordinate(std::uint32_t stored) {
  const float value = static_cast<float>(stored) / 1'000'000.0f;
  if (value < -2.0f || value > 3.0f) {
    return std::unexpected(std::string("ACR brush dab coordinate is outside supported bounds"));
  }
  return value;
}

}  // namespace ambrisa::editing
