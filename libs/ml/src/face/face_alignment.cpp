/*
 * Cuts an upright, standard-size face out of an image from its landmarks, and judges a face's pose
 * and sharpness. Both alignment routes put five points into the template's order, fit a rotation,
 * scale and shift from image pixels to the template, then fill the crop by looking up each of its
 * pixels in the source image. Landmarks and boxes are fractions of the image, so alignment and
 * sharpness multiply them by its width and height first. Pose and sharpness are separate
 * measurements that need no alignment.
 */
#include "ambrisa/ml/face_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

// Works as the smallest usable divisor: a point spread, fit length or determinant at or below it
// is treated as zero.
constexpr float kEpsilon = 1.1920929e-7F;
constexpr FacePoint kTemplateMean{56.02616F, 71.90078F};
// The template's points relative to its mean, as stored 32-bit values.
constexpr std::array<FacePoint, 5> kTemplateOffsets{{{-17.73156F, -20.20448F},
                                                     {17.505638F, -20.39938F},
                                                     {-0.0009613037F, -0.16417694F},
                                                     {-14.47686F, 20.464722F},
                                                     {14.703735F, 20.303322F}}};

// NaN and infinity are refused along with values outside 0 to 1.
bool unit_fraction(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

FacePoint to_pixels(FacePoint p, std::uint32_t width, std::uint32_t height) {
  return {p.x * static_cast<float>(width), p.y * static_cast<float>(height)};
}

// The two points ordered by x under the IEEE total order; on equal x the first
// argument comes first.
std::pair<FacePoint, FacePoint> ordered_by_x(FacePoint first, FacePoint second) {
  // The total order also gives a fixed answer for NaN and for zeros of different sign, where a
  // plain less-than would not separate the values.
  if (std::strong_order(second.x, first.x) < 0) return {second, first};
  return {first, second};
}

std::uint8_t grey_at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  // Rec. 601 luma, rounded.
  const unsigned r = image.at(x, y, 0);
  const unsigned g = image.at(x, y, 1);
  const unsigned b = image.at(x, y, 2);
  // The weights add up to 1000 and the 500 rounds to nearest. White gives (255000 + 500) / 1000 =
  // 255, so the result fits a byte.
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

}  // namespace

// Returns the face unchanged when its box is usable. The comparisons between edges are strict, so
// a box without width or height fails, and so does a face without landmarks.
std::expected<FaceInstanceDetection, InvalidFaceGeometry> validate_face_box(const FaceInstanceDetection& face) {
  const bool ok = face.landmark_count != 0 && unit_fraction(face.bounds_left) && unit_fraction(face.bounds_top) &&
                  unit_fraction(face.bounds_right) && unit_fraction(face.bounds_bottom) &&
                  face.bounds_left < face.bounds_right && face.bounds_top < face.bounds_bottom;
  if (!ok) return std::unexpected(InvalidFaceGeometry{});
  return face;
}

// A least-squares fit in closed form. With both point sets centred on their means, r is the spread
// of the source, while a and b sum the dot and cross products with the template. Their direction
// gives the rotation and their length divided by r gives the scale.
std::optional<SimilarityTransform> fit_template_similarity(const std::array<FacePoint, 5>& source) {
  FacePoint mean{};
  for (const auto& p : source) {
    mean.x += p.x;
    mean.y += p.y;
  }
  mean.x /= 5.0F;
  mean.y /= 5.0F;

  float r = 0;
  float a = 0;
  float b = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const float sx = source[i].x - mean.x;
    const float sy = source[i].y - mean.y;
    const FacePoint d = kTemplateOffsets[i];
    r += sx * sx + sy * sy;
    a += sx * d.x + sy * d.y;
    b += sx * d.y - sy * d.x;
  }
  // Written as a negated comparison so that NaN fails too. Five identical points have no spread
  // and end here.
  if (!(r > kEpsilon)) return std::nullopt;
  const float n = std::sqrt(a * a + b * b);
  if (!(n > kEpsilon)) return std::nullopt;

  // If the source is the template at twice its size, r grows fourfold and n twofold, so k is 0.5
  // and the face is shrunk by half.
  const float k = n / r;
  const float cos_t = a / n;
  const float sin_t = b / n;
  SimilarityTransform t;
  // The first three values form the x row and the last three the y row. The shift in each row
  // makes the source mean land exactly on the template mean.
  t.m = {k * cos_t,
         -k * sin_t,
         kTemplateMean.x - k * (mean.x * cos_t - mean.y * sin_t),
         k * sin_t,
         k * cos_t,
         kTemplateMean.y - k * (mean.y * cos_t + mean.x * sin_t)};
  return t;
}

// Blends the four pixels around a position. The image must not be empty, which the alignment
// functions check before they sample.
std::array<std::uint8_t, 3> sample_rgb_bilinear(const RgbImage& image, float x, float y) {
  const float max_x = static_cast<float>(image.width - 1);
  const float max_y = static_cast<float>(image.height - 1);
  // std::clamp keeps NaN; treat it as the origin so sampling stays in bounds.
  x = std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, max_x);
  y = std::isnan(y) ? 0.0F : std::clamp(y, 0.0F, max_y);
  const auto x0 = static_cast<std::uint32_t>(std::floor(x));
  const auto y0 = static_cast<std::uint32_t>(std::floor(y));
  // In the last column or row the neighbour is the pixel itself, so the lookup stays inside the
  // image.
  const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
  const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);

  std::array<std::uint8_t, 3> out{};
  for (unsigned c = 0; c < 3; ++c) {
    // At x = 2.25 the weights are 0.75 for column 2 and 0.25 for column 3, so values 100 and 200
    // blend to 125.
    const float top = (1.0F - fx) * image.at(x0, y0, c) + fx * image.at(x1, y0, c);
    const float bottom = (1.0F - fx) * image.at(x0, y1, c) + fx * image.at(x1, y1, c);
    const float v = (1.0F - fy) * top + fy * bottom;
    out[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0F, 255.0F));
  }
  return out;
}

std::array<FacePoint, 5> keypoint_source_points(const std::array<float, 10>& keypoints, std::uint32_t width,
                                                std::uint32_t height) {
  auto slot = [&](std::size_t s) { return to_pixels({keypoints[2 * s], keypoints[2 * s + 1]}, width, height); };
  // Slots are x, y pairs. This fixed order lines them up with the template; unlike the mesh route,
  // nothing is sorted by x, so the keypoints must arrive in the expected slots.
  return {slot(1), slot(0), slot(2), slot(4), slot(3)};
}

std::array<FacePoint, 5> mesh_source_points(const FaceLandmarks& mesh, std::uint32_t width, std::uint32_t height) {
  const auto& p = mesh.points;
  // Sorting by x puts the leftmost point of a pair first, as in the template, whichever index it
  // came from. The points are read without a bounds check, so the mesh must reach index 473.
  const auto [eye_left, eye_right] = ordered_by_x(p[468], p[473]);
  const auto [mouth_left, mouth_right] = ordered_by_x(p[61], p[291]);
  return {to_pixels(eye_left, width, height), to_pixels(eye_right, width, height), to_pixels(p[1], width, height),
          to_pixels(mouth_left, width, height), to_pixels(mouth_right, width, height)};
}

// The transform leads from image to crop, and its inverse is applied to each crop pixel. Going
// through the crop instead of the source leaves no holes when a small face is enlarged.
std::optional<AlignedFaceCrop> warp_aligned_face(const RgbImage& image, const SimilarityTransform& transform) {
  const auto& m = transform.m;
  const float det = m[0] * m[4] - m[1] * m[3];
  if (!(std::fabs(det) > kEpsilon)) return std::nullopt;
  const float tx = m[2];
  const float ty = m[5];
  AlignedFaceCrop crop;
  for (std::uint32_t v = 0; v < kAlignedFaceSide; ++v) {
    for (std::uint32_t u = 0; u < kAlignedFaceSide; ++u) {
      const float du = static_cast<float>(u) - tx;
      const float dv = static_cast<float>(v) - ty;
      // Inverse of the two-by-two part after the shift is removed. With m[0] and m[4] at 0.5 and
      // no rotation or shift, column 10 gives 0.5 * 10 / 0.25 = 20 in the source.
      const float x = (m[4] * du - m[1] * dv) / det;
      const float y = (-m[3] * du + m[0] * dv) / det;
      // Positions outside the image take the nearest edge pixel, so a face cut off by the border
      // gets smeared edges and not a failure.
      const auto rgb = sample_rgb_bilinear(image, x, y);
      const std::size_t at = (static_cast<std::size_t>(v) * kAlignedFaceSide + u) * 3;
      crop.bytes[at] = rgb[0];
      crop.bytes[at + 1] = rgb[1];
      crop.bytes[at + 2] = rgb[2];
    }
  }
  return crop;
}

std::expected<AlignedFaceCrop, std::string> align_face_from_mesh(const RgbImage& image, const FaceLandmarks& mesh) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("face image has an empty dimension"));
  // Checked before the fit because mesh_source_points indexes the points directly.
  if (mesh.points.size() < kFaceMeshPointCount) {
    return std::unexpected(std::string("face landmarks cannot produce an affine transform"));
  }
  const auto transform = fit_template_similarity(mesh_source_points(mesh, image.width, image.height));
  if (!transform) return std::unexpected(std::string("face landmarks cannot produce an affine transform"));
  auto crop = warp_aligned_face(image, *transform);
  if (!crop) return std::unexpected(std::string("face alignment transform is singular"));
  return *crop;
}

// Follows the same path as the mesh version, and its error texts name YuNet so that the two
// sources can be told apart.
std::expected<AlignedFaceCrop, std::string> align_face_from_keypoints(const RgbImage& image,
                                                                      const std::array<float, 10>& keypoints) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("face image has an empty dimension"));
  const auto transform = fit_template_similarity(keypoint_source_points(keypoints, image.width, image.height));
  if (!transform) return std::unexpected(std::string("YuNet landmarks cannot produce an affine transform"));
  auto crop = warp_aligned_face(image, *transform);
  if (!crop) return std::unexpected(std::string("YuNet face alignment transform is singular"));
  return *crop;
}

// The digest covers only the raw pixel bytes, so equal crops give equal digests and a single
// changed byte gives another.
std::string aligned_crop_sha256(const AlignedFaceCrop& crop) {
  platform::Sha256 digest;
  digest.update(crop.bytes.data(), crop.bytes.size());
  return digest.hex();
}

FacePoseEvidence assess_face_pose(const FaceLandmarks& mesh) {
  const auto& p = mesh.points;
  const float dx = p[263].x - p[33].x;
  const float dy = p[263].y - p[33].y;
  FacePoseEvidence pose;
  // The absolute value drops the direction of the tilt. With dx and dy both 0.2 the angle is 45
  // degrees either way.
  pose.roll_degrees = std::fabs(std::atan2(dy, dx)) * 57.29578F;
  const float dist = std::sqrt(dx * dx + dy * dy);
  // Measures how far point 1 lies sideways from the midpoint of points 33 and 263, relative to
  // their distance. With those at x 0.4 and 0.6 on one level and point 1 at 0.53, it is 0.03 / 0.2
  // = 0.15. The floor on the distance prevents a division by zero when the two points coincide.
  pose.yaw_asymmetry = std::fabs(p[1].x - (p[33].x + p[263].x) / 2.0F) / std::max(dist, 1e-6F);
  pose.accepted = pose.roll_degrees <= kMaximumRollDegrees && pose.yaw_asymmetry <= kMaximumYawAsymmetry;
  // Without presence values, roll and yaw alone decide. With them, the share below 0.5 can only
  // turn an accepted pose into a refused one: 2 low values out of 10 give 0.2. An empty list
  // counts as 0.
  if (mesh.presence) {
    const auto& presence = *mesh.presence;
    const auto low = std::count_if(presence.begin(), presence.end(), [](float v) { return v < 0.5F; });
    const float fraction =
        presence.empty() ? 0.0F : static_cast<float>(low) / static_cast<float>(presence.size());
    pose.low_presence_fraction = fraction;
    pose.accepted = pose.accepted && fraction <= kMaximumLowPresenceFraction;
  }
  return pose;
}

// Returns the variance of a Laplacian filter over the face box: crisp detail makes the responses
// spread widely, while blur draws them towards zero.
std::expected<float, InvalidFaceGeometry> measure_face_sharpness(const RgbImage& image,
                                                                       const FaceInstanceDetection& face) {
  // Validation comes first because converting NaN to an integer below would be undefined.
  if (auto checked = validate_face_box(face); !checked) return std::unexpected(checked.error());
  // Box edges in 32-bit floats, as the bounds themselves are.
  const auto w = static_cast<float>(image.width);
  const auto h = static_cast<float>(image.height);
  const auto left = static_cast<std::int64_t>(std::max(std::floor(face.bounds_left * w), 0.0F));
  const auto top = static_cast<std::int64_t>(std::max(std::floor(face.bounds_top * h), 0.0F));
  const auto right = static_cast<std::int64_t>(std::min(std::ceil(face.bounds_right * w), w));
  const auto bottom = static_cast<std::int64_t>(std::min(std::ceil(face.bounds_bottom * h), h));
  // The filter needs a neighbour on each side, so a box under 3 pixels in either direction has no
  // pixel to measure and scores 0.
  if (right - left < 3 || bottom - top < 3) return 0.0F;

  // Grey copy of the box only, one row above and below included.
  const auto bw = static_cast<std::size_t>(right - left);
  const auto bh = static_cast<std::size_t>(bottom - top);
  std::vector<std::uint8_t> grey(bw * bh);
  for (std::size_t y = 0; y < bh; ++y) {
    for (std::size_t x = 0; x < bw; ++x) {
      grey[y * bw + x] = grey_at(image, static_cast<std::uint32_t>(left) + static_cast<std::uint32_t>(x),
                                 static_cast<std::uint32_t>(top) + static_cast<std::uint32_t>(y));
    }
  }
  auto at = [&](std::size_t x, std::size_t y) { return static_cast<double>(grey[y * bw + x]); };

  std::uint64_t count = 0;
  double mean = 0;
  double sum = 0;
  for (std::size_t y = 1; y + 1 < bh; ++y) {
    for (std::size_t x = 1; x + 1 < bw; ++x) {
      // A flat area gives 0. A single pixel of 10 among zeros gives -40 at its own position.
      const double l = at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) - 4.0 * at(x, y);
      ++count;
      const double old_mean = mean;
      // Running mean and squared deviation, so the responses need not be stored. Responses 2 and 4
      // move the mean from 2 to 3 and add (4 - 3) * (4 - 2) = 2 to the sum, which divided by 2
      // gives a variance of 1.
      mean = mean + (l - mean) / static_cast<double>(count);
      sum += (l - mean) * (l - old_mean);
    }
  }
  // A 3 by 3 box yields one response, which has no spread.
  if (count <= 1) return 0.0F;
  return static_cast<float>(sum / static_cast<double>(count));
}

}  // namespace ambrisa::ml
