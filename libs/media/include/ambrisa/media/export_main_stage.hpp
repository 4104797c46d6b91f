#pragma once

// The export's first staging file: the rendered sRGB frame, resized to the
// export's size, encoded in the destination's image family (JPEG, PNG or
// TIFF by extension). Later stages (sharpening, watermark) read it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <string>

namespace ambrisa::media {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// Writes the frame (`image`: the render's encoded sRGB frame, a PNG) to the
// new file `stage`, Lanczos-resized on premultiplied alpha to `target`; JPEG
// drops the alpha band and is written at `jpeg_quality`. A failure leaves no
// file behind.
std::expected<void, std::string> write_export_main_stage(std::string_view image, FrameSize target,
                                                         const std::filesystem::path& stage, std::uint8_t jpeg_quality);

// The pixel size in the image file's header (libvips' error text otherwise).
std::expected<FrameSize, std::string> read_image_size(const std::filesystem::path& file);

}  // namespace ambrisa::media
