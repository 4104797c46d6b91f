#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// The quad warp for the bilinear perspective mode (clamped edges).
RgbaImage warp_rgba_bilinear_quad(const RgbaImage& image, const CornerOffsets& offsets);
// The same for a mask, with its four corners already formed.
FloatMask warp_mask_bilinear_quad(const FloatMask& mask, const std::array<float, 8>& corners);

// Rotation about the centre, positive degrees clockwise on screen, with
// transparent (zero) corners.
RgbaImage rotate_rgba_degrees(const RgbaImage& image, float degrees);
FloatMask rotate_mask_degrees(const FloatMask& mask, float degrees);

// One-coefficient radial distortion: positive k pulls content toward the centre.
RgbaImage radial_distortion_warp(const RgbaImage& image, float k);

// (a, b, tx, c, d, ty): x' = a x + b y + tx, y' = c x + d y + ty on pixel indices.
struct MaskAffine {
  double a = 1, b = 0, tx = 0, c = 0, d = 1, ty = 0;
};
std::expected<FloatMask, RapidError> transform_mask_affine(FloatMask mask, const MaskAffine& transform);

// Triangle (bilinear) resampling of a mask to a new size, widened when
// shrinking; the mask itself when the size does not change.
FloatMask resize_mask_triangle(const FloatMask& mask, std::uint32_t width, std::uint32_t height);

FloatMask mask_from_luma8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);

// Divides each channel by the flat field (at least 1e-4; NaN counts as 1e-4)
// and multiplies by its gain; alpha is kept.
RgbaImage apply_flat_field_gain(const RgbaImage& image, const RgbaImage& flat_field, std::array<float, 3> gains);

// A stored mask's transform: rows (a, b, c) and (d, e, f).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
};

// "invalid or non-finite transform" for a member (or a determinant) that is
// not finite, "transform is not invertible" for a determinant below 2^-52.
std::expected<void, std::string> validate_affine_transform(const AffineTransform& transform);

}  // namespace ambrisa::render
