/*
 * Turns encoded mask images into single-channel coverage files named by their SHA-256. The bytes
 * are decoded to float samples, reduced to one value per pixel, and written either as 16-bit grey
 * PNG, which clamps values, or as float EXR, which refuses values outside 0..1. Both ways end in
 * one commit step that writes a temporary file, hashes it and renames it. A separate encoder makes
 * an 8-bit grey PNG in memory, and a JSON reader parses mask write requests.
 */
#include "ambrisa/editing/mask_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../vips_support.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "exr_masks.hpp"

namespace ambrisa::editing {

// Ties the JSON names to the struct's members. The description is static, so it is built on the
// first call and the returned reference stays valid.
inline const auto& describe(json::Tag<RapidMaskWriteRequest>) {
  using R = RapidMaskWriteRequest;
  static const auto d = json::record<R>("RapidMaskWriteRequest", json::lenient, json::field("assetId", &R::asset_id),
                                        json::field("width", &R::width), json::field("height", &R::height),
                                        json::field("pngBase64", &R::png_base64));
  return d;
}

std::expected<RapidMaskWriteRequest, EditingError> read_mask_write_request(const nlohmann::json& value) {
  auto read = json::read_value<RapidMaskWriteRequest>(value);
  // The reader's error is wrapped as a reading error instead of being flattened to a message.
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

namespace {

namespace fs = std::filesystem;

// Owns one image of the library.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  // Takes over the caller's reference. A null image is allowed, so a result can be wrapped first
  // and tested afterwards.
  explicit ImageRef(VipsImage* i) : image(i) {}
  // A copy would release the same reference twice.
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
};

// Writes the file under a temporary name, names it by its SHA-256 and moves
// it into place; a file of that name already there is the same content.
std::expected<StoredMask, EditingError> commit_mask(const fs::path& folder, std::string_view ext, std::uint32_t width,
                                                    std::uint32_t height, auto write) {
  // The temporary file is in the target folder so that the rename stays within one file system,
  // and its random name keeps parallel writers apart. The final name is not known until the bytes
  // exist.
  const fs::path temporary = folder / (".mask-" + platform::Uuid::random_v4().to_string() + ".tmp." + std::string(ext));
  std::error_code ignored;
  if (auto written = write(temporary); !written) {
    // A writer that fails midway may have left a partial file.
    fs::remove(temporary, ignored);
    return editing_failure(written.error());
  }
  auto digest = platform::sha256_file(temporary);
  if (!digest) {
    fs::remove(temporary, ignored);
    return editing_failure(digest.error().message());
  }
  const fs::path final_path = folder / (digest->sha256 + "." + std::string(ext));
  std::error_code renamed;
  fs::rename(temporary, final_path, renamed);
  if (renamed) {
    fs::remove(temporary, ignored);
    // A failed rename is accepted when a regular file already has the hashed name. Links do not
    // count, since symlink_status does not follow them.
    if (!fs::is_regular_file(fs::symlink_status(final_path, ignored))) return editing_failure(renamed.message());
  }
  return StoredMask{final_path, std::move(digest->sha256), width, height};
}

std::expected<void, EditingError> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return editing_failure(error.message());
  return {};
}

// The weights add up to 1, so equal channels keep their value and 0..1 input stays in 0..1.
float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// One value per pixel from interleaved samples of 1 to 4 channels: the alpha
// when some pixel's alpha is not exactly `opaque` (NaN included), else the
// grey value or the Rec. 709 luminance.
std::vector<float> one_channel(const std::vector<float>& samples, int channels, float opaque) {
  const std::size_t pixels = samples.size() / static_cast<std::size_t>(channels);
  const bool alpha_band = channels == 2 || channels == 4;
  bool translucent = false;
  if (alpha_band) {
    for (std::size_t i = 0; i < pixels && !translucent; ++i) {
      // Written as a negated equality so that NaN, which equals nothing, counts as translucent.
      translucent = !(samples[i * channels + channels - 1] == opaque);
    }
  }
  std::vector<float> values(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const float* p = &samples[i * static_cast<std::size_t>(channels)];
    if (translucent) {
      values[i] = p[channels - 1];
    } else if (channels >= 3) {
      values[i] = luminance(p[0], p[1], p[2]);
    } else {
      values[i] = p[0];
    }
  }
  return values;
}

// The image's samples as floats on its own scale (0..255 for 8 bits,
// 0..65535 for 16 bits, as stored for floats).
std::expected<std::vector<float>, std::string> float_samples(VipsImage* image) {
  VipsImage* cast = nullptr;
  // The cast changes the type and not the scale, so a UCHAR 255 becomes 255.0; callers divide by
  // scale_of where needed.
  if (vips_cast_float(image, &cast, nullptr) != 0) return std::unexpected(vips_failure());
  ImageRef owned(cast);
  std::size_t size = 0;
  // This runs the pending decode, so damaged pixel data can fail here although the image opened.
  // The returned buffer is the caller's and is released with g_free.
  void* memory = vips_image_write_to_memory(cast, &size);
  if (memory == nullptr) return std::unexpected(vips_failure());
  std::vector<float> samples(size / sizeof(float));
  std::memcpy(samples.data(), memory, samples.size() * sizeof(float));
  g_free(memory);
  return samples;
}

// Serves decode_mask_raster twice, as the alpha value that counts as opaque and as the divisor to
// 0..1. For float images it is 1, which leaves the samples as stored.
float scale_of(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
      return 255.0f;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      return 65535.0f;
    default:
      return 1.0f;
  }
}

std::expected<void, std::string> write_png16(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                             const std::vector<float>& values) {
  std::vector<std::uint16_t> levels(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Non-finite values become 0 before the clamp, since a NaN passes through clamp and has no
    // defined rounding. A value of 0.5 gives 32767.5, which lround takes to 32768.
    const float v = std::isfinite(values[i]) ? std::clamp(values[i], 0.0f, 1.0f) : 0.0f;
    levels[i] = static_cast<std::uint16_t>(std::lround(v * 65535.0f));
  }
  // The library reads the levels in place without copying. They are declared before the images and
  // so outlive them, which the save below relies on.
  ImageRef image(vips_image_new_from_memory(levels.data(), levels.size() * sizeof(std::uint16_t),
                                            static_cast<int>(width), static_cast<int>(height), 1, VIPS_FORMAT_USHORT));
  if (image.image == nullptr) return std::unexpected(vips_failure());
  VipsImage* grey = nullptr;
  // Marks the samples as 16-bit grey; the copy changes the header and not the pixels.
  if (vips_copy(image.image, &grey, "interpretation", VIPS_INTERPRETATION_GREY16, nullptr) != 0) {
    return std::unexpected(vips_failure());
  }
  ImageRef owned(grey);
  if (vips_pngsave(grey, path.c_str(), "bitdepth", 16, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(vips_failure());
  }
  return {};
}

// Rejects empty sides and tests each side before the product, so the multiplication is reached
// only for sides within the limit.
bool float_mask_size_fits(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= float_mask_side_limit && height <= float_mask_side_limit &&
         width * height <= float_mask_pixel_limit;
}

std::expected<StoredMask, EditingError> store_values_as_exr(const fs::path& folder, std::uint32_t width,
                                                            std::uint32_t height, const std::vector<float>& values) {
  // Out-of-range or non-finite values fail the whole mask here, while write_png16 clamps them. The
  // comparisons alone would reject NaN and infinities too; isfinite states it outright.
  const bool normalized =
      std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; });
  if (!float_mask_size_fits(width, height) || !normalized) {
    return editing_failure(
        "Float mask dimensions exceed the supported canvas budget or values are not finite normalized data in 0..1");
  }
  return commit_mask(folder, "exr", width, height,
                     [&](const fs::path& path) { return masks::write_exr_mask(path, width, height, values); });
}

struct DecodedMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> values;  // 0..1 for integer samples, as stored for floats
};

// The image in the bytes as one coverage value a pixel.
std::expected<DecodedMask, EditingError> decode_mask_raster(std::span<const std::uint8_t> bytes) {
  if (!vips_ready()) return editing_failure("cannot decode mask raster: the image library failed to start");
  ImageRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (image.image == nullptr) return editing_failure("cannot decode mask raster: " + vips_failure());
  const int channels = vips_image_get_bands(image.image);
  const auto width = static_cast<std::uint32_t>(vips_image_get_width(image.image));
  const auto height = static_cast<std::uint32_t>(vips_image_get_height(image.image));
  // Tested before any pixels are decoded, because one_channel handles 1 to 4 channels.
  if (channels < 1 || channels > 4) return editing_failure("cannot decode mask raster: unsupported channel count");
  auto samples = float_samples(image.image);
  if (!samples) return editing_failure("cannot decode mask raster: " + samples.error());
  const float scale = scale_of(vips_image_get_format(image.image));
  // Reduction comes before the division, so alpha is compared with the exact full value: 255
  // equals 255.0. An 8-bit grey 128 then becomes 128 / 255, about 0.502.
  auto values = one_channel(*samples, channels, scale);
  for (float& v : values) v /= scale;
  return DecodedMask{width, height, std::move(values)};
}

}  // namespace

// Float samples outside 0..1 are accepted and clamped when the PNG is written. When an expected
// size is given, a mismatch fails before a mask file is created.
std::expected<StoredMask, EditingError> store_raster_mask(
    const fs::path& folder, std::span<const std::uint8_t> bytes,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size) {
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  auto decoded = decode_mask_raster(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::uint32_t width = decoded->width;
  const std::uint32_t height = decoded->height;
  const std::vector<float>& values = decoded->values;
  if (expected_size && (expected_size->first != width || expected_size->second != height)) {
    return editing_failure("mask dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                           " do not match requested " + std::to_string(expected_size->first) + "x" +
                           std::to_string(expected_size->second));
  }
  return commit_mask(folder, "png", width, height,
                     [&](const fs::path& path) { return write_png16(path, width, height, values); });
}

// Stores as EXR whatever the input format. Unsigned 8-bit and 16-bit samples are in 0..1 after
// scaling, while float samples outside it make the call fail.
std::expected<StoredMask, EditingError> store_managed_mask(const fs::path& folder, std::span<const std::uint8_t> bytes) {
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  auto decoded = decode_mask_raster(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return store_values_as_exr(folder, decoded->width, decoded->height, decoded->values);
}

std::expected<std::vector<std::uint8_t>, EditingError> encode_grey_png(std::uint32_t width, std::uint32_t height,
                                                                       std::span<const std::uint8_t> samples) {
  // The library is handed a raw pointer, so the sample count must match exactly. Widening first
  // keeps the product from wrapping at 32 bits.
  if (std::uint64_t{width} * height != samples.size()) {
    return editing_failure("a grey raster of " + std::to_string(width) + "x" + std::to_string(height) + " holds " +
                           std::to_string(samples.size()) + " samples");
  }
  if (!vips_ready()) return editing_failure("cannot encode PNG: the image library failed to start");
  ImageRef image(vips_image_new_from_memory(samples.data(), samples.size(), static_cast<int>(width),
                                            static_cast<int>(height), 1, VIPS_FORMAT_UCHAR));
  if (image.image == nullptr) return editing_failure("cannot encode PNG: " + vips_failure());
  VipsImage* grey = nullptr;
  if (vips_copy(image.image, &grey, "interpretation", VIPS_INTERPRETATION_B_W, nullptr) != 0) {
    return editing_failure("cannot encode PNG: " + vips_failure());
  }
  ImageRef owned(grey);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(grey, &buffer, &length, "strip", TRUE, nullptr) != 0) {
    return editing_failure("cannot encode PNG: " + vips_failure());
  }
  // The encoder's buffer belongs to the library's allocator, so its bytes are copied out and it is
  // released with g_free.
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

// Routes the mask by the caller's flags: no float source goes to the PNG store, EXR to its own
// reader, and the rest is read as TIFF. The flags are not checked against the bytes; a wrong one
// shows up as a decoding error.
std::expected<StoredMask, EditingError> store_float_mask(const fs::path& folder, std::span<const std::uint8_t> bytes,
                                                         bool float_source, bool exr_source) {
  if (!float_source) return store_raster_mask(folder, bytes);
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  if (exr_source) {
    auto pixels = masks::read_exr(bytes, exr_mask_memory_limit);
    if (!pixels) return editing_failure("cannot decode EXR mask raster: " + pixels.error());
    std::vector<float> values;
    // Alpha is considered only when R, G, B and A are all 32-bit float. A half-float RGBA file
    // with alpha 0.5 is stored by the luminance of its colours.
    if (pixels->float_rgba) {
      values = one_channel(pixels->rgba, 4, 1.0f);
    } else {
      values.resize(pixels->rgba.size() / 4);
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = luminance(pixels->rgba[i * 4], pixels->rgba[i * 4 + 1], pixels->rgba[i * 4 + 2]);
      }
    }
    return store_values_as_exr(folder, pixels->width, pixels->height, values);
  }
  if (!vips_ready()) return editing_failure("cannot decode TIFF mask: the image library failed to start");
  VipsImage* loaded = nullptr;
  if (vips_tiffload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &loaded, nullptr) != 0) {
    return editing_failure("cannot decode TIFF mask: " + vips_failure());
  }
  ImageRef image(loaded);
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(loaded));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(loaded));
  // Loading has read the header so far, so an oversized mask is refused before its pixels are
  // decoded. The test also applies to TIFFs passed on to the PNG store below.
  if (!float_mask_size_fits(width, height)) {
    return editing_failure("TIFF mask dimensions exceed the supported canvas budget");
  }
  const int channels = vips_image_get_bands(loaded);
  // Not a 32-bit float mask of one to four channels: the PNG store takes it.
  if (vips_image_get_format(loaded) != VIPS_FORMAT_FLOAT || channels < 1 || channels > 4) {
    return store_raster_mask(folder, bytes);
  }
  auto samples = float_samples(loaded);
  if (!samples) return editing_failure("cannot read Float32 TIFF mask pixels: " + samples.error());
  // The EXR writer reads width * height values without checking the array, so the count is settled
  // here.
  if (samples->size() != width * height * static_cast<std::uint64_t>(channels)) {
    return editing_failure("Float32 TIFF mask has an invalid sample count");
  }
  // Float samples are not rescaled, so opaque alpha is exactly 1.
  const auto values = one_channel(*samples, channels, 1.0f);
  if (values.size() < width * height) return editing_failure("Float32 TIFF mask dimensions are invalid");
  return store_values_as_exr(folder, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), values);
}

}  // namespace ambrisa::editing
