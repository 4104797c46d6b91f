#pragma once

#include <array>
#include <expected>
#include <string>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

struct Point2 {
  double x = 0, y = 0;
};

// Source positions shown at the output's top-left, top-right, bottom-right
// and bottom-left corners, in normalized source coordinates.
using ProjectiveQuad = std::array<Point2, 4>;
// Four (dx, dy) offsets added to the unit-square corners, in that order.
using CornerOffsets = std::array<float, 8>;
using Matrix3d = std::array<double, 9>;  // row-major

struct ProjectiveMap {
  Matrix3d forward;  // output unit square -> normalized source
  Matrix3d inverse;  // normalized source -> output unit square
};

ProjectiveQuad quad_from_offsets(const CornerOffsets& offsets);
// A finite, invertible map whose horizon lies outside the output square, or
// the first failed check's message.
std::expected<ProjectiveMap, std::string> projective_map_from_corners(const ProjectiveQuad& quad);
Point2 map_point(const Matrix3d& m, Point2 p);

enum class EdgeMode { Transparent, Clamped };

std::expected<RgbaImage, RapidError> warp_rgba_projective(const RgbaImage& image, const CornerOffsets& offsets,
                                                          EdgeMode edges);
std::expected<FloatMask, RapidError> warp_mask_projective(const FloatMask& mask, const CornerOffsets& offsets,
                                                          EdgeMode edges);

// Bilinear samplers at positions in pixel units (integers are pixel centres).
std::array<float, 4> sample_rgba_bilinear_clamped(const RgbaImage& image, float x, float y);
std::array<float, 4> sample_rgba_bilinear_transparent(const RgbaImage& image, float x, float y);
float sample_mask_bilinear_clamped(const FloatMask& mask, float x, float y);
float sample_mask_bilinear_transparent(const FloatMask& mask, float x, float y);

}  // namespace ambrisa::render
