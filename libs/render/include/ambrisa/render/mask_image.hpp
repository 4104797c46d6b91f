#pragma once

// Stored mask and depth files read as one float per pixel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// Decodes an image file by its content into one luminance value per pixel:
// grey images keep their grey, colour images take Rec. 709 weights of their
// encoded red, green and blue; integer samples are scaled to 0..1 and alpha is
// left out. A decoding failure is Preview with the decoder's message; a value
// that is not finite or lies outside 0..1 is InvalidMask.
std::expected<FloatMask, RapidError> decode_mask_image(const std::filesystem::path& path);

// The same luminance without the range check (values as the file holds them).
std::expected<FloatMask, RapidError> decode_luminance_image(const std::filesystem::path& path);

// The SHA-256 of a file as 64 lower-case hexadecimal characters, or a
// sentence naming the file and the system's reason.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace ambrisa::render
