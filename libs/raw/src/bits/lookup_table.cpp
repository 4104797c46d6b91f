/*
 * Builds a table that holds, for each input value, the curve's output plus a base and a spread
 * taken from its neighbours, and runs image rows through it in parallel with dithering.
 */
#include <atomic>

#include <tbb/parallel_for.h>

#include "ambrisa/raw/bits.hpp"

namespace ambrisa::raw {

LookupTable::LookupTable(std::span<const std::uint16_t> t) {
  entries_.resize(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The first and last entries have one neighbour, so the entry itself stands in for the other.
    const std::uint16_t lower = i == 0 ? t[i] : t[i - 1];
    const std::uint16_t upper = i + 1 == t.size() ? t[i] : t[i + 1];
    const std::uint16_t delta = static_cast<std::uint16_t>(upper - lower);
    // Neighbours 100 and 140 around 120 give delta 40, (40 + 2) / 4 = 10 and base 110. A zero
    // entry keeps base 0, as the subtraction could wrap.
    const std::uint16_t base =
        t[i] == 0 ? 0 : static_cast<std::uint16_t>(t[i] - ((static_cast<std::uint16_t>(delta + 2)) / 4));
    entries_[i] = {t[i], base, delta};
  }
}

RawResult<LookupTable> LookupTable::with_bits(std::span<const std::uint16_t> curve, std::uint32_t bits) {
  if (curve.empty()) return std::unexpected(RawDecodeError::failed("The lookup table is empty."));
  if (bits > 16) {
    return std::unexpected(RawDecodeError::failed("A lookup table for " + std::to_string(bits) +
                                                  "-bit samples is not supported."));
  }
  const std::size_t wanted = std::size_t{1} << bits;
  if (curve.size() >= wanted) return LookupTable(curve);
  std::vector<std::uint16_t> extended(curve.begin(), curve.end());
  // A short curve repeats its last value; a longer one is kept whole.
  extended.resize(wanted, curve.back());
  return LookupTable(extended);
}

RawResult<void> LookupTable::apply_dithered(PixelArrayU16& image) const {
  std::atomic<bool> outside{false};
  const std::size_t n = entries_.size();
  tbb::parallel_for(std::size_t{0}, image.height, [&](std::size_t y) {
    auto row = image.row(y);
    if (row.empty()) return;
    // Seeding from the row's own samples, before they are overwritten, makes the result
    // independent of thread scheduling.
    std::uint32_t state = row[0] | (row.size() > 1 ? std::uint32_t{row[1]} << 16 : 0u);
    for (auto& sample : row) {
      if (sample >= n) {
        // Just this row stops, so a failed call leaves the image partly converted.
        outside.store(true, std::memory_order_relaxed);
        return;
      }
      sample = dither(sample, state);
    }
  });
  if (outside) {
    return std::unexpected(RawDecodeError::failed("A sample lies outside the linearization table of " +
                                                  std::to_string(n) + " entries."));
  }
  return {};
}

}  // namespace ambrisa::raw
