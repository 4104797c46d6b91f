#pragma once

// What the mask overlay needs of the image codecs: an image in memory read
// into RGBA floats in 0..1, an RGBA8 picture written as PNG, and standard
// Base64 both ways.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/render/images.hpp"

namespace ambrisa::render::overlays {

// Any format the codecs recognise by its leading bytes; integer samples are
// scaled to 0..1, grey is widened to RGB and a missing alpha is 1. An image of
// more than `max_pixels` is refused from its header, before its pixels are read.
std::expected<RgbaImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels = 100'000'000);

std::expected<std::string, std::string> encode_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height);

std::string base64_encode(std::string_view bytes);
// The standard alphabet with canonical padding: whole groups of four, at most
// two "=" at the end and no stray bits in the last group.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace ambrisa::render::overlays
