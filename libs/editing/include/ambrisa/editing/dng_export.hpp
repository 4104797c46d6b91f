#pragma once
// The linear DNG of an export: the rendered linear RGBA frame written as a
// 16-bit linear-raw RGB DNG (uncompressed strips, DNG 1.6 readable by 1.4
// readers) by the RAW library's DNG writer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::editing {

inline constexpr std::string_view linear_highlights_refusal =
    "Linear highlights above 1.0 require explicit tone mapping or OpenEXR, even when resizing";

// The 16-bit linear RGB samples of a linear RGBA frame (four floats a pixel,
// rows top to bottom): each colour value clamped to 0..1 times 65535,
// rounded; alpha is dropped. A colour value above 1.0000001 is refused with
// linear_highlights_refusal, a value that is not a finite number and a frame
// whose length is not width x height x 4 with their own messages.
std::expected<std::vector<std::uint16_t>, std::string> linear_rgb16_samples(std::span<const float> rgba,
                                                                            std::uint32_t width, std::uint32_t height);

// Writes the frame to a new DNG at `path`: DNGBackwardVersion 1.4.0.0, the
// picture in IFD 0 as a linear raw image with the samples above;
// `camera_name` (the source camera, when known) goes into UniqueCameraModel.
// A failed write leaves no file behind.
std::expected<void, std::string> write_linear_dng_export(const std::filesystem::path& path, std::span<const float> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const std::optional<std::string>& camera_name = std::nullopt);

}  // namespace ambrisa::editing
