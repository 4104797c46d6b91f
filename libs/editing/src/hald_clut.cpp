/*
 * Reads a HaldCLUT image into a cube lookup table. The header is checked first for a square side
 * that is an exact cube, then the samples are converted to float, scaled by their format and
 * copied in pixel order, which is already the table order. Lattices with more than 64 points per
 * axis are reduced by interpolation. Failures to open or decode are reported as read_failure, and
 * a wrong shape or a sample that is not finite as invalid.
 */
#include "hald_clut.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "vips_support.hpp"

namespace ambrisa::editing {

namespace {

using Failure = std::unexpected<CubeLutError>;

Failure read_failure(std::string detail) {
  return Failure(CubeLutError{CubeLutError::Kind::read_failure, std::move(detail)});
}

// Level 8 gives exactly 64 points per axis and is kept as it is; level 9 gives 81 and is
// resampled.
constexpr std::uint32_t kLargestLattice = 64;

struct ImageRef {
  // Owns one reference, released at the end of the scope. It must not be copied, since both copies
  // would release the same reference.
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
};

// The level whose cube is `side`, when it is one of 2 to 12.
std::optional<std::uint32_t> level_of(int side) {
  for (std::uint32_t level = 2; level <= 12; ++level) {
    if (static_cast<long>(level) * level * level == side) return level;
  }
  return std::nullopt;
}

// The lattice of `size` points per axis resampled to `target` points by
// trilinear interpolation; corners stay exact.
std::vector<Float3> resample(const std::vector<Float3>& table, std::uint32_t size, std::uint32_t target) {
  std::vector<Float3> out(std::size_t{target} * target * target);
  struct Axis {
    std::uint32_t low, high;
    float weight;
  };
  // The three axes have the same spacing, so positions and weights are computed once. From 144 to
  // 64 points, k = 1 falls at 143 / 63 = 2.27, between points 2 and 3 with weight 0.27. The target
  // must be at least 2, or the division is by zero.
  std::vector<Axis> axes(target);
  for (std::uint32_t k = 0; k < target; ++k) {
    // Exact at both ends: k (size - 1) / (target - 1) is an integer there.
    const double at = static_cast<double>(k) * (size - 1) / (target - 1);
    const auto low = std::min(static_cast<std::uint32_t>(std::floor(at)), size - 1);
    // At the last point low is already size - 1, so high is held there and the weight is 0.
    const auto high = std::min(low + 1, size - 1);
    axes[k] = {low, high, static_cast<float>(at - low)};
  }
  const auto sample = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b) -> const Float3& {
    // Red runs fastest, then green, then blue; the output below uses the same order.
    return table[r + std::size_t{size} * (g + std::size_t{size} * b)];
  };
  for (std::uint32_t b = 0; b < target; ++b) {
    for (std::uint32_t g = 0; g < target; ++g) {
      for (std::uint32_t r = 0; r < target; ++r) {
        const Axis& x = axes[r];
        const Axis& y = axes[g];
        const Axis& z = axes[b];
        Float3 value{};
        for (int c = 0; c < 3; ++c) {
          const auto lerp = [](float from, float to, float t) { return from + (to - from) * t; };
          const float c00 = lerp(sample(x.low, y.low, z.low)[c], sample(x.high, y.low, z.low)[c], x.weight);
          const float c10 = lerp(sample(x.low, y.high, z.low)[c], sample(x.high, y.high, z.low)[c], x.weight);
          const float c01 = lerp(sample(x.low, y.low, z.high)[c], sample(x.high, y.low, z.high)[c], x.weight);
          const float c11 = lerp(sample(x.low, y.high, z.high)[c], sample(x.high, y.high, z.high)[c], x.weight);
          value[c] = lerp(lerp(c00, c10, y.weight), lerp(c01, c11, y.weight), z.weight);
        }
        out[r + std::size_t{target} * (g + std::size_t{target} * b)] = value;
      }
    }
  }
  return out;
}

}  // namespace

std::expected<ParsedCubeLut, CubeLutError> read_hald_clut(const std::filesystem::path& path) {
  if (!vips_ready()) return read_failure("the image library failed to start");
  // Opened as a source so the name is never read as loader options
  // ("a.png[page=2]"); the decoder is chosen from the content.
  VipsSource* source = vips_source_new_from_file(path.c_str());
  if (source == nullptr) return read_failure(vips_failure());
  ImageRef decoded;
  if (vips_foreign_find_load_source(source) != nullptr) {
    decoded.image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  }
  // Released before the check below so that the failure path drops it too; a loaded image holds
  // its own reference to the source.
  g_object_unref(source);
  if (decoded.image == nullptr) return read_failure(vips_failure());

  const int width = vips_image_get_width(decoded.image);
  const int height = vips_image_get_height(decoded.image);
  const auto level = width == height ? level_of(width) : std::nullopt;
  if (!level) {
    return Failure(CubeLutError{CubeLutError::Kind::invalid,
                                "HaldCLUT must be a square image whose side is an exact level³ from 8×8 through "
                                "1728×1728"});
  }
  // Floating-point samples keep a divisor of 1, so values outside 0 to 1 pass through unchanged.
  double full = 1.0;
  switch (vips_image_get_format(decoded.image)) {
    case VIPS_FORMAT_UCHAR:
      full = 255.0;
      break;
    case VIPS_FORMAT_USHORT:
      full = 65535.0;
      break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      break;
    default:
      return read_failure("HaldCLUT samples must be 8-bit, 16-bit or floating point");
  }
  const int bands = vips_image_get_bands(decoded.image);
  ImageRef as_float;
  if (vips_cast(decoded.image, &as_float.image, VIPS_FORMAT_FLOAT, nullptr) != 0) return read_failure(vips_failure());
  std::size_t bytes = 0;
  // libvips allocates this buffer with the GLib allocator, so it has to be freed with g_free.
  std::unique_ptr<float, decltype(&g_free)> pixels(
      static_cast<float*>(vips_image_write_to_memory(as_float.image, &bytes)), &g_free);
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels == nullptr) return read_failure(vips_failure());
  // The loop below indexes by count and bands, so the buffer must have exactly that many floats.
  if (bytes != count * static_cast<std::size_t>(bands) * sizeof(float)) {
    return read_failure("HaldCLUT image decoded to an unexpected size");
  }

  ParsedCubeLut lut;
  // The side is level cubed, so the image has level to the sixth pixels, which is size cubed. At
  // level 2, an 8×8 image holds 64 pixels for a 4×4×4 table.
  const std::uint32_t size = *level * *level;
  std::vector<Float3> table(count);
  const float* data = pixels.get();
  for (std::size_t i = 0; i < count; ++i) {
    const float* pixel = data + i * static_cast<std::size_t>(bands);
    for (int c = 0; c < 3; ++c) {
      // With fewer than three bands the first one fills all three channels, and bands after the
      // third are ignored.
      const auto value = static_cast<float>(static_cast<double>(pixel[bands >= 3 ? c : 0]) / full);
      if (!std::isfinite(value)) {
        return Failure(CubeLutError{CubeLutError::Kind::invalid, "HaldCLUT image holds a sample that is not finite"});
      }
      table[i][static_cast<std::size_t>(c)] = value;
    }
  }
  if (size > kLargestLattice) {
    lut.table = resample(table, size, kLargestLattice);
    lut.size = kLargestLattice;
  } else {
    lut.table = std::move(table);
    lut.size = size;
  }
  return lut;
}

}  // namespace ambrisa::editing
