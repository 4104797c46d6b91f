// Camera colour to linear sRGB: the camera's XYZ-to-camera matrix times the
// sRGB primaries, rows normalised to sum 1, pseudo-inverted, and applied to
// white-balanced pixels.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "ambrisa/raw/demosaic.hpp"
#include "pixel_build.hpp"

namespace ambrisa::raw {

namespace {

constexpr float kSrgbToXyz[3][3] = {{0.4124564f, 0.3575761f, 0.1804375f},
                                    {0.2126729f, 0.7151522f, 0.0721750f},
                                    {0.0193339f, 0.1191920f, 0.9503041f}};

// Dividing each row by its sum makes RGB white (1, 1, 1) give 1 in each camera channel. The
// inverse then turns equal white-balanced samples back into a neutral grey, which is why the rows
// are scaled before the inversion and not after it.
Matrix34 camera_to_rgb(const Matrix43& xyz2cam) {
  Matrix43 rgb2cam = rgb_to_cam(xyz2cam);
  for (auto& row : rgb2cam) {
    const float s = (row[1] + row[0]) + row[2];
    if (s != 0.0f) {
      for (auto& v : row) v /= s;
    } else {
      // A row that sums to 0 has no scale. As zeros it adds nothing to the normal matrix and gives
      // a zero column in the inverse, so that camera channel has no effect on the output.
      row = {0.0f, 0.0f, 0.0f};
    }
  }
  return pseudo_inverse(rgb2cam);
}

template <std::size_t K>
using Kernel = void (*)(const float*, float*, std::size_t, const Matrix34&, const std::array<float, 4>&);

// Pixels of K samples in, RGB out: white balance, then the 3 x K matrix, then
// negative results cut to 0.
template <std::size_t K>
[[gnu::always_inline]] inline void calibrate_body(const float* __restrict in, float* __restrict out, std::size_t pixels,
                                                  const Matrix34& matrix, const std::array<float, 4>& balance) {
  // Only the first K columns and gains are taken over; with K = 3 the fourth ones go unused.
  float m[3][K], wb[K];
  for (std::size_t k = 0; k < K; ++k) {
    wb[k] = balance[k];
    for (std::size_t c = 0; c < 3; ++c) m[c][k] = matrix[c][k];
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    float q[K];
    for (std::size_t k = 0; k < K; ++k) q[k] = in[i * K + k] * wb[k];
    for (std::size_t c = 0; c < 3; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < K; ++k) sum += m[c][k] * q[k];
      // The argument order matters: a NaN sum compares false against 0, so 0 is kept. There is no
      // upper limit, so highlights can exceed 1.
      out[i * 3 + c] = std::max(0.0f, sum);
    }
  }
}

// Both wrappers inline the same body, so a change to the arithmetic belongs there and reaches both
// builds.
template <std::size_t K>
void calibrate_portable(const float* in, float* out, std::size_t pixels, const Matrix34& m,
                        const std::array<float, 4>& wb) {
  calibrate_body<K>(in, out, pixels, m, wb);
}
template <std::size_t K>
AMBRISA_RAW_AVX2_BUILD void calibrate_avx2(const float* in, float* out, std::size_t pixels, const Matrix34& m,
                                           const std::array<float, 4>& wb) {
  calibrate_body<K>(in, out, pixels, m, wb);
}

// `out` may be `image` itself: then each block of pixels is copied aside
// first, so the kernel never reads what it has written.
template <std::size_t K>
void calibrate_into(const ColorArray<K>& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam, RgbArray& out,
                    PixelBuild build) {
  // Must come before the pointers below are formed, since an empty vector has no first pixel to
  // take data() from.
  if (image.data.empty()) return;
  const Matrix34 m = camera_to_rgb(xyz2cam);
  const Kernel<K> kernel = pixel_build_detail::pick<Kernel<K>>(build, calibrate_portable<K>, calibrate_avx2<K>);
  // Pixels are walked as flat floats, K per input pixel and 3 per output pixel, so the pixel
  // arrays must lie in memory without padding.
  const float* in = image.data.data()->data();
  float* dst = out.data.data()->data();
  const bool in_place = static_cast<const void*>(in) == static_cast<const void*>(dst);
  constexpr std::size_t kBlock = 512;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, image.data.size(), kBlock), [&](const tbb::blocked_range<std::size_t>& r) {
    if (!in_place) {
      kernel(in + r.begin() * K, dst + r.begin() * 3, r.size(), m, wb);
      return;
    }
    float copy[kBlock * K];
    // A range can be longer than the grain size, so it is cut to what `copy` holds: 1200 pixels go
    // as 512, 512 and 176.
    for (std::size_t at = r.begin(); at < r.end(); at += kBlock) {
      const std::size_t n = std::min(kBlock, r.end() - at);
      std::copy_n(in + at * K, n * K, copy);
      kernel(copy, dst + at * 3, n, m, wb);
    }
  });
}

template <std::size_t K>
RgbArray calibrate(const ColorArray<K>& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                   PixelBuild build) {
  RgbArray out = RgbArray::zeros(image.width, image.height);
  calibrate_into(image, wb, xyz2cam, out, build);
  return out;
}

}  // namespace

// The 4 x 3 product has one row per camera channel and is left unnormalised; camera_to_rgb does
// the scaling.
Matrix43 rgb_to_cam(const Matrix43& xyz2cam) {
  Matrix43 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) sum += xyz2cam[i][k] * kSrgbToXyz[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

// The three columns of `a` must be linearly independent, or a pivot becomes 0 and the division has
// no finite result.
Matrix34 pseudo_inverse(const Matrix43& a) {
  // (A^T A)^-1 A^T; the 3 x 3 inverse by Gauss-Jordan elimination on the diagonal.
  float work[3][6] = {};
  // The left half of `work` becomes A^T A and the right half the identity, which the elimination
  // turns into the inverse.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 4; ++k) sum += a[k][i] * a[k][j];
      work[i][j] = sum;
    }
    work[i][3 + i] = 1.0f;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // The pivot is copied first because the division overwrites it with 1 while the rest of the
    // row still needs it; `f` below is copied for the same reason.
    const float pivot = work[i][i];
    for (std::size_t j = 0; j < 6; ++j) work[i][j] /= pivot;
    for (std::size_t k = 0; k < 3; ++k) {
      if (k == i) continue;
      const float f = work[k][i];
      for (std::size_t j = 0; j < 6; ++j) work[k][j] -= work[i][j] * f;
    }
  }
  Matrix34 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) sum += work[i][3 + k] * a[j][k];
      out[i][j] = sum;
    }
  }
  return out;
}

RgbArray calibrate_rgb(const RgbArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                       PixelBuild build) {
  return calibrate(image, wb, xyz2cam, build);
}

// Passing one image as source and target makes calibrate_into take its block-copy route.
void calibrate_rgb_in_place(RgbArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                            PixelBuild build) {
  calibrate_into(image, wb, xyz2cam, image, build);
}

RgbArray calibrate_four(const FourArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                        PixelBuild build) {
  return calibrate(image, wb, xyz2cam, build);
}

// The two pieces meet near 0.0393 at the threshold, and 1 maps to about 1. Negative input stays on
// the linear piece, so pow sees positive values only.
float srgb_gamma(float s) {
  if (s <= 0.00304f) return 12.92f * s;
  return 1.055f * std::pow(s, 0.41666666f) - 0.054999948f;
}

}  // namespace ambrisa::raw
