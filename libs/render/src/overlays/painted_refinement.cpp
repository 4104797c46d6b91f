/*
 * Merges painted coverage into a base mask and applies a cutout matte to a picture's edge colours
 * and alpha. Bad input is refused with a message, not clamped. The matte path cleans colours first
 * and changes alpha second, and an error in the first step ends the call before the second.
 */
#include "ambrisa/render/painted_refinement.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/mask_refinement.hpp"

namespace ambrisa::render {
namespace {

constexpr const char* kMatteInvalid = "cutout matte dimensions or values are invalid";

// An empty list passes, so the merge tests for emptiness itself.
bool coverage_valid(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v) && v >= 0 && v <= 1; });
}

}  // namespace

std::expected<std::vector<float>, std::string> merge_painted_refinement(std::span<const float> base,
                                                                         std::span<const float> painted, bool erase) {
  if (base.empty() || base.size() != painted.size()) {
    return std::unexpected("painted mask refinement dimensions do not match");
  }
  if (!coverage_valid(base) || !coverage_valid(painted)) {
    return std::unexpected("painted mask refinement contains invalid coverage");
  }
  std::vector<float> merged(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    // With base 0.3 and painted 0.5, erasing gives 0 and adding gives 0.5. Inputs in 0 to 1 keep
    // the result there.
    merged[i] = erase ? std::max(base[i] - painted[i], 0.0f) : std::max(base[i], painted[i]);
  }
  return merged;
}

std::expected<void, std::string> apply_cutout_matte(ImageView picture, std::span<const float> matte, float amount,
                                                    const CancelToken* token) {
  if (cancelled(token)) return std::unexpected(kExportCanceled);
  if (!std::isfinite(amount) || amount < 0 || amount > 1) return std::unexpected(kMatteInvalid);
  // Amount 0 skips only the colour cleaning; the matte still reaches alpha.
  if (amount > 0) {
    auto cleaned = decontaminate_edge_colors(picture, matte, amount, token);
    if (!cleaned) return std::unexpected(cleaned.error());
    // The helper reports in two levels: an error is passed on with its own text, a false value
    // becomes the matte message.
    if (!*cleaned) return std::unexpected(kMatteInvalid);
  }
  auto applied = apply_matte_to_alpha(picture, matte, token);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return std::unexpected(kMatteInvalid);
  return {};
}

}  // namespace ambrisa::render
