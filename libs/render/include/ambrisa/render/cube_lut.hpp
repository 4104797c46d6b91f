#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/cube_lut.hpp"
#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

struct CubeLutShaper {
  std::vector<Rgb> entries;  // 2 or more
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};
};

// A parsed 3D LUT: size^3 samples, red fastest (index r + size g + size^2 b).
struct CubeLut {
  std::vector<Rgb> table;
  std::uint32_t size = 0;
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};
  std::optional<CubeLutShaper> shaper;
};

// Whether the table can be sampled: at least 2 points per axis, size^3
// samples, and a shaper (if any) of at least 2 entries.
bool cube_lut_usable(const CubeLut& lut);

// Shaper then trilinear lattice lookup of an sRGB-encoded colour.
Rgb sample_cube_lut(const CubeLut& lut, Rgb encoded);

// The CPU form of the cube LUT pass, in place over whole RGBA pixels: each
// pixel is scaled by its headroom max(r, g, b, 1), encoded to sRGB, looked up,
// decoded, scaled back and blended with the input by `strength` (clamped to
// 0..1). Returns false, changing nothing, for a LUT that cannot be sampled.
bool apply_cube_lut_cpu(std::span<float> pixels, const CubeLut& lut, float strength);

// The table the engine samples, from the parsed .cube text: the lattice over
// its domain (LUT_3D_INPUT_RANGE on every channel when the file gives one,
// else DOMAIN_MIN/DOMAIN_MAX), the shaper over LUT_1D_INPUT_RANGE.
CubeLut cube_lut_from_parsed(const editing::ParsedCubeLut& parsed);

// The renderer's parsed LUTs by content key (the operation's lutBlob), each
// charged size^3 x 12 bytes, least recently used out first; room is made
// before an insert. A handle stays valid after its entry leaves.
class CubeLutCache {
 public:
  static constexpr std::uint64_t kBudget = 33'554'432;  // 32 MiB
  // The largest lattice kept: a bigger one is returned but not cached.
  static constexpr std::uint64_t kMostCachedSamples = 2'796'202;

  explicit CubeLutCache(std::uint64_t budget = kBudget) : entries_(budget, LruEviction::BeforeInsert) {}

  std::optional<std::shared_ptr<const CubeLut>> find(const std::string& key) { return entries_.get(key); }
  void insert(const std::string& key, std::shared_ptr<const CubeLut> lut);
  bool contains(const std::string& key) const { return entries_.contains(key); }
  std::uint64_t bytes() const { return entries_.bytes(); }

 private:
  ByteBudgetLru<std::string, std::shared_ptr<const CubeLut>> entries_;
};

// The LUT of a lut3d operation, whose file at `path` was checked against its
// content key `lut_blob`: from the cache, else read and parsed. A failure is a
// Preview error: ".cube LUT read failed: ..." or "invalid .cube LUT: ...".
std::expected<std::shared_ptr<const CubeLut>, RapidError> load_cube_lut(CubeLutCache& cache, std::string_view lut_blob,
                                                                        const std::filesystem::path& path);

}  // namespace ambrisa::render
