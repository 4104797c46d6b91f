// The finishing passes on the CPU: the same arithmetic as the post-process
// shader, step for step in single precision.

#include "ambrisa/render/post_process.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/color_range.hpp"

namespace ambrisa::render {
namespace {

bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// The weights add up to 1, so a grey pixel's luminance equals its channel value.
float luminance(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// A view that owns nothing, so the pixels must outlive it. Coordinates outside the picture repeat
// the nearest edge pixel, which lets the 3 by 3 loops run at the borders without special cases.
// Width and height must be at least 1, or the clamp limits would cross.
struct Image {
  std::span<const float> pixels;
  std::uint32_t width, height;
  const float* at(int x, int y) const {
    const int cx = std::clamp(x, 0, int(width) - 1), cy = std::clamp(y, 0, int(height) - 1);
    return &pixels[(std::size_t(cy) * width + std::size_t(cx)) * 4];
  }
};

// Keeps an effect from pushing a channel into clipping. A channel that was already at 1 or more is
// returned as it was; up to 0.92 the new value is just floored at 0; above that the excess is
// compressed. A value of 1.0 gives 0.92 + 0.08 / 1.32, about 0.981, and the cap is 0.9995.
float protect(float before, float value) {
  if (before >= 1.0f) return before;
  if (value <= 0.92f) return std::max(value, 0.0f);
  return std::min(0.92f + (value - 0.92f) / (1.0f + (value - 0.92f) * 4.0f), 0.9995f);
}

}  // namespace

// A false result makes post_process_cpu skip the pass without reporting an error. The
// negligible-sharpness test avoids running up to 64 iterations that would change next to nothing.
bool diffuse_sharpen_applies(const editing::ZevirDiffuseSharpen& p) {
  return p.iterations >= 1 && p.iterations <= 64 && in(p.radius, 0, 64) && std::isfinite(p.sharpness) &&
         std::abs(p.sharpness) > 1.1920929e-7f && std::abs(p.sharpness) <= 1 && in(p.threshold, 0.0001f, 1);
}

// Performs one iteration; post_process_cpu feeds the result back in for the next. Reading from the
// input and writing to a copy makes the result independent of scan order, and alpha passes through
// because just three channels are rewritten.
std::vector<float> diffuse_sharpen_step_cpu(std::span<const float> pixels, std::uint32_t width,
                                            std::uint32_t height, const editing::ZevirDiffuseSharpen& p) {
  const Image image{pixels, width, height};
  std::vector<float> out(pixels.begin(), pixels.end());
  const float threshold = std::max(p.threshold, 0.0001f);
  // A positive sharpness scales with the radius, capped at 8: 0.5 at radius 2 gives 0.35. A
  // negative one ignores the radius: -0.5 gives -0.175, which moves the pixel towards its
  // neighbours' mean and so softens it.
  const float amount = p.sharpness >= 0 ? p.sharpness * std::min(p.radius, 8.0f) * 0.35f : std::abs(p.sharpness) * -0.35f;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* c = image.at(int(x), int(y));
      const float lc = luminance(c);
      float sum[3] = {0, 0, 0}, weights = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const float* s = image.at(int(x) + dx, int(y) + dy);
          const float e = std::abs(luminance(s) - lc) / threshold;
          // A neighbour whose luminance differs by exactly the threshold weighs about 0.37, one at
          // twice the threshold about 0.02, so little is mixed across a strong edge.
          const float w = std::exp(-(e * e));
          for (int k = 0; k < 3; ++k) sum[k] += w * s[k];
          weights += w;
        }
      }
      // An isolated pixel can have eight weights near zero. It keeps its copied value, and the
      // division below is avoided.
      if (weights <= 0.000001f) continue;
      float* o = &out[(std::size_t(y) * width + x) * 4];
      for (int k = 0; k < 3; ++k) o[k] = std::max(c[k] + (c[k] - sum[k] / weights) * amount, 0.0f);
    }
  }
  return out;
}

// Replaces each colour channel by a blend towards a weighted 3 by 3 mean. Unlike the sharpening
// step, the centre pixel takes part in the mean, and the weights are kept per channel because the
// noise coefficients differ per channel.
std::vector<float> profiled_denoise_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                        const editing::ZevirDenoiseProfile& p) {
  const Image image{pixels, width, height};
  std::vector<float> out(pixels.begin(), pixels.end());
  const float threshold = std::max(p.edge_threshold, 0.0001f);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* c = image.at(int(x), int(y));
      const float lc = luminance(c);
      float sums[3] = {0, 0, 0}, weights[3] = {0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const float* s = image.at(int(x) + dx, int(y) + dy);
          const float ls = luminance(s);
          const float edge = std::abs(ls - lc);
          const float e = edge / threshold;
          const float edge_weight = std::exp(-(e * e));
          // Darker samples are treated as noisier: with shadows at 0.5 and a luminance of 0.2 the
          // variance is multiplied by 1.4.
          const float shadow_boost = 1.0f + p.shadows * std::clamp(1.0f - ls, 0.0f, 1.0f);
          for (int k = 0; k < 3; ++k) {
            const float signal = std::max(s[k], 0.0f);
            const float variance = std::max(p.noise_a[k] * signal + p.noise_b[k], 0.0f) * shadow_boost;
            // Weighs the luminance difference against the expected noise. With variance 0.0001 and
            // a difference of 0.01 the bracket is about 0.5; a much larger difference is taken for
            // detail and drives it towards 0.
            const float w = edge_weight * (variance / (variance + edge * edge + 0.000001f));
            weights[k] += w;
            sums[k] += w * s[k];
          }
        }
      }
      float* o = &out[(std::size_t(y) * width + x) * 4];
      for (int k = 0; k < 3; ++k) {
        // With zero noise coefficients the weights are 0 and the channel stays as copied.
        if (weights[k] > 0.000001f) o[k] = c[k] + (sums[k] / weights[k] - c[k]) * p.strength;
      }
    }
  }
  return out;
}

// Adds fog, glow, warmth, depth and light rays, blended in by the mask. The mask is indexed
// without a bounds check, so it needs one value per pixel. Ray samples are read from the input,
// not from out, so pixels finished earlier do not influence later ones.
std::vector<float> atmosphere_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                  const editing::ZevirAtmosphereParams& p, std::span<const float> mask) {
  const Image image{pixels, width, height};
  std::vector<float> out(pixels.begin(), pixels.end());
  const float fw = float(width), fh = float(height);
  const float fog = p.fog / 100, glow = p.glow / 100, warmth = p.warmth / 100, depth = p.depth / 100;
  const float amount = p.rays / 100, length = std::clamp(p.ray_length / 100, 0.0f, 1.0f);
  const float ox = p.ray_position[0] * fw, oy = p.ray_position[1] * fh;
  const float extent = std::max(fw, fh) * length;
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t column = 0; column < width; ++column) {
      const std::size_t index = std::size_t(row) * width + column;
      const float m = std::clamp(mask[index], 0.0f, 1.0f);
      // Written as a negated comparison so that a NaN mask value is skipped too.
      if (!(m > 0.000001f)) continue;
      const float* c = &pixels[index * 4];
      const float x = float(column) + 0.5f, y = float(row) + 0.5f;
      const float dx = x / fw - 0.5f, dy = y / fh - 0.5f;
      // Is 1 at the image centre and reaches 0 at a normalised distance of about 0.61, so the
      // corners, at about 0.71, get 0.
      const float radial = std::clamp(1.0f - std::sqrt(dx * dx + dy * dy) * 1.65f, 0.0f, 1.0f);
      const float l = luminance(c);
      // Fog is strongest on dark pixels near the centre: black there gets the full amount, white
      // in a corner 0.35 * 0.65, about 0.23 of it.
      const float fog_weight = fog * (0.35f + 0.65f * (1.0f - l)) * (0.65f + 0.35f * radial);
      const float halo = glow * l * l * (0.35f + 0.65f * radial);
      const float depth_weight = 1.0f + depth * (radial - 0.5f) * 0.25f;
      const float vx = ox - x, vy = oy - y;
      const float dist = std::sqrt(vx * vx + vy * vy);
      float rays[3] = {0, 0, 0};
      if (amount > 0 && dist > 0.0001f && extent > 0) {
        // Limits the walk towards the light to extent pixels. With the light 1000 pixels away and
        // extent 250, reach is 0.25 and the twelve samples cover the first quarter of the way.
        const float reach = std::min(1.0f, extent / dist);
        for (int n = 1; n <= 12; ++n) {
          const float t = reach * float(n) / 12.0f;
          const float* s = image.at(int(std::nearbyint(x + vx * t)), int(std::nearbyint(y + vy * t)));
          const float highlight = smoothstep(0.62f, 0.98f, luminance(s));
          // Samples fade with distance, the twelfth counting 0.45 as much as an undimmed one;
          // dividing by 12 makes the sum an average.
          for (int k = 0; k < 3; ++k) rays[k] += s[k] * highlight * (1.0f - float(n) / 12.0f * 0.55f) / 12.0f;
        }
        // Shapes the rays into a star: the cosine peaks twelve times per turn around the light,
        // and between the peaks the factor falls to 0.12.
        const float beam = 0.12f + 0.88f * std::pow(std::abs(std::cos(6.0f * std::atan2(y - oy, x - ox))), 12.0f);
        for (float& r : rays) r *= beam;
      }
      float* o = &out[index * 4];
      for (int k = 0; k < 3; ++k) {
        float value = (c[k] * (1.0f + halo * 0.18f) + fog_weight * 0.22f) * depth_weight + halo * 0.12f +
                      rays[k] * amount * 0.7f;
        if (k == 0) value += warmth * 0.045f;
        if (k == 2) value -= warmth * 0.035f;
        // The limit is applied before the mask blend, so a half mask gives the midpoint between
        // the original and the protected value.
        o[k] = c[k] + (protect(c[k], value) - c[k]) * m;
      }
    }
  }
  return out;
}

std::vector<float> fold_local_mask(std::optional<std::vector<float>>& accumulated, const AtmosphereLocalEntry& entry) {
  return combine_mask_component(accumulated, entry.mask, entry.invert, mask_combine_mode(entry.combine));
}

std::expected<std::vector<std::vector<float>>, std::string> local_atmosphere_masks(
    std::span<const AtmosphereLocalEntry> locals, std::uint64_t pixel_count) {
  std::vector<std::vector<float>> masks;
  std::optional<std::vector<float>> accumulated;
  for (const AtmosphereLocalEntry& entry : locals) {
    // The size check has to come before the masks are used, since atmosphere_cpu trusts the
    // length.
    if (entry.mask.size() != pixel_count) {
      return std::unexpected("A local atmosphere's mask does not have one value per pixel.");
    }
    masks.push_back(fold_local_mask(accumulated, entry));
  }
  return masks;
}

// Runs diffuse sharpening, denoising, the global atmosphere and then the local ones, each on the
// previous result, so reordering them changes the picture. Settings that fail their test in the
// first three are skipped, while a local mask of the wrong size fails the whole call. Inside this
// function the parameter hides the range helper of the same name.
std::expected<std::vector<float>, std::string> post_process_cpu(std::span<const float> pixels, std::uint32_t width,
                                                                std::uint32_t height, const PostProcessInput& in) {
  std::vector<float> image(pixels.begin(), pixels.end());
  if (in.diffuse && diffuse_sharpen_applies(*in.diffuse)) {
    for (int i = 0; i < in.diffuse->iterations; ++i) image = diffuse_sharpen_step_cpu(image, width, height, *in.diffuse);
  }
  if (in.denoise && validate_denoise_profile(*in.denoise) && in.denoise->strength > 0) {
    image = profiled_denoise_cpu(image, width, height, *in.denoise);
  }
  const std::uint64_t count = std::uint64_t{width} * height;
  if (in.atmosphere && validate_atmosphere(*in.atmosphere)) {
    // The global pass reuses the masked routine with a mask of ones.
    const std::vector<float> full(count, 1.0f);
    image = atmosphere_cpu(image, width, height, *in.atmosphere, full);
  }
  auto masks = local_atmosphere_masks(in.locals, count);
  if (!masks) return std::unexpected(masks.error());
  for (std::size_t i = 0; i < in.locals.size(); ++i) {
    image = atmosphere_cpu(image, width, height, in.locals[i].params, (*masks)[i]);
  }
  return image;
}

}  // namespace ambrisa::render
