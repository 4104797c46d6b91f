/*
 * Turns a parsed LUT file into the render form and keeps the result in a cache bounded by charge.
 * load_cube_lut looks up the blob string first and reads and converts the file only on a miss,
 * then offers the shared result to the cache.
 */
#include <limits>

#include "ambrisa/render/cube_lut.hpp"

namespace ambrisa::render {
namespace {

std::array<float, 3> all_three(float value) { return {value, value, value}; }

Rgb rgb_of(const editing::Float3& v) { return Rgb{v[0], v[1], v[2]}; }

// size^3 x 12 bytes, none when it does not fit in 64 bits.
std::optional<std::uint64_t> lattice_charge(const CubeLut& lut) {
  const std::uint64_t size = lut.size;
  const std::uint64_t samples = size * size * size;
  if (samples > std::numeric_limits<std::uint64_t>::max() / 12) return std::nullopt;
  return samples * 12;
}

}  // namespace

CubeLut cube_lut_from_parsed(const editing::ParsedCubeLut& parsed) {
  CubeLut lut;
  lut.size = parsed.size;
  lut.table.reserve(parsed.table.size());
  for (const auto& sample : parsed.table) lut.table.push_back(rgb_of(sample));
  // An input range other than 0 to 1 overrides the per-channel domain and applies equally to all
  // three channels.
  const bool ranged = parsed.input_range[0] != 0.0f || parsed.input_range[1] != 1.0f;
  lut.domain_min = ranged ? all_three(parsed.input_range[0]) : parsed.domain_min;
  lut.domain_max = ranged ? all_three(parsed.input_range[1]) : parsed.domain_max;
  if (!parsed.shaper.empty()) {
    CubeLutShaper shaper;
    shaper.entries.reserve(parsed.shaper.size());
    for (const auto& entry : parsed.shaper) shaper.entries.push_back(rgb_of(entry));
    shaper.domain_min = all_three(parsed.shaper_input_range[0]);
    shaper.domain_max = all_three(parsed.shaper_input_range[1]);
    lut.shaper = std::move(shaper);
  }
  return lut;
}

// The lut must not be null. One that is too large is silently left out, so inserting does not
// guarantee a later hit.
void CubeLutCache::insert(const std::string& key, std::shared_ptr<const CubeLut> lut) {
  const std::uint64_t samples = std::uint64_t{lut->size} * lut->size * lut->size;
  const auto charge = lattice_charge(*lut);
  if (!charge || samples > kMostCachedSamples) return;
  entries_.insert(key, std::move(lut), *charge);
}

std::expected<std::shared_ptr<const CubeLut>, RapidError> load_cube_lut(CubeLutCache& cache, std::string_view lut_blob,
                                                                        const std::filesystem::path& path) {
  const std::string key(lut_blob);
  // A hit never touches the path, so the blob alone must identify the LUT's content.
  if (auto hit = cache.find(key)) return *hit;
  auto parsed = editing::read_lut_file(path);
  // Failures are not cached; the next call with the same blob reads the file again.
  if (!parsed) return std::unexpected(RapidError::preview(parsed.error().text()));
  auto lut = std::make_shared<const CubeLut>(cube_lut_from_parsed(*parsed));
  // The cache gets its own shared reference, so the returned LUT stays valid even when it was not
  // stored.
  cache.insert(key, lut);
  return lut;
}

}  // namespace ambrisa::render
