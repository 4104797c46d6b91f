// White balance of a DNG. AsShotNeutral holds the camera's response to white,
// so each coefficient is its reciprocal; AsShotWhiteXY holds the white point's
// chromaticity, which the D65 colour matrix takes to that same response.
#include "ambrisa/raw/white_balance.hpp"

#include <cmath>
#include <limits>

#include "../tiff/tags.hpp"

namespace ambrisa::raw {

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// DNG's AsShotWhiteXY, which the decoders' vocabulary does not name.
constexpr std::uint16_t kAsShotWhiteXY = 50729;

template <class Tag>
const Entry* first_entry(std::span<const Ifd> ifds, Tag tag) {
  for (const Ifd& ifd : ifds)
    if (const Entry* e = ifd.get(tag)) return e;
  return nullptr;
}

// A neutral value that is zero, negative or not finite would make an infinite
// or negative gain that turns the whole image into NaN or black: such a tag is
// unknown white balance. A fourth value (four-colour cameras) is kept.
std::array<float, 4> from_neutral(const TiffValue& neutral) {
  std::array<float, 4> wb{kNan, kNan, kNan, kNan};
  const std::size_t n = std::min<std::size_t>(neutral.count(), 4);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = neutral.get_f32(i);
    if (!v || !(*v > 0.0f) || !std::isfinite(1.0f / *v)) return {kNan, kNan, kNan, kNan};
    wb[i] = 1.0f / *v;
  }
  return wb;
}

std::array<float, 4> from_white_xy(const TiffValue& white_xy, const Camera& camera) {
  const auto matrix = camera.color_matrix.find(Illuminant::D65);
  if (matrix == camera.color_matrix.end() || matrix->second.size() != 9) return {kNan, kNan, kNan, kNan};
  const auto xyz = xy_to_XYZ(white_xy.force_f32(0), white_xy.force_f32(1));
  if (!xyz) return {0.0f, 0.0f, 0.0f, kNan};
  const auto& m = matrix->second;
  std::array<float, 4> wb{0.0f, 0.0f, 0.0f, kNan};
  for (std::size_t i = 0; i < 3; ++i) {
    const float cam = m[3 * i + 2] * (*xyz)[2] + (m[3 * i + 1] + m[3 * i] * (*xyz)[0]);
    const float gain = 1.0f / cam;
    wb[i] = cam > 0.0f && std::isfinite(gain) ? gain : 0.0f;
  }
  return wb;
}

}  // namespace

std::optional<std::array<float, 3>> xy_to_XYZ(float x, float y) {
  if (!(y > 0.0f) || !std::isnormal(y)) return std::nullopt;
  return std::array<float, 3>{x / y, 1.0f, ((1.0f - x) - y) / y};
}

std::array<float, 4> dng_white_balance(std::span<const Ifd> ifds, const Camera& camera) {
  if (const Entry* neutral = first_entry(ifds, TiffCommonTag::AsShotNeutral)) return from_neutral(neutral->value);
  if (const Entry* white_xy = first_entry(ifds, kAsShotWhiteXY)) return from_white_xy(white_xy->value, camera);
  return {kNan, kNan, kNan, kNan};
}

}  // namespace ambrisa::raw
