// The clustering policy's settings and range.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ambrisa/ml/face_identity_clustering.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::ml {
namespace {

constexpr std::string_view kDefaultSimilarityText = "0.58";

// A decimal float text ("1", ".5", "5e-1", "+0.5", "-2", "inf", "nan"), the
// whole text and nothing else (no blanks); a value too large becomes an
// infinity and one too small zero, as a float parse does.
std::expected<float, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::unexpected(std::string("invalid float literal"));
  }
  float value = 0.0F;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size() || (error != std::errc{} && error != std::errc::result_out_of_range)) {
    return std::unexpected(std::string("invalid float literal"));
  }
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtof gives the rounded result.
    const std::string copy(digits);
    value = std::strtof(copy.c_str(), nullptr);
  }
  return value;
}

}  // namespace

std::expected<float, std::string> read_face_tev_setting(std::string_view variable) {
  const std::optional<std::string> value = platform::env_unicode(variable);
  const std::string_view text = value ? std::string_view(*value) : kDefaultSimilarityText;
  auto parsed = parse_float_text(text);
  if (!parsed) return std::unexpected(std::string(variable) + " is invalid: " + parsed.error());
  return *parsed;
}

std::expected<FaceTevPolicy, std::string> face_tev_policy_from_environment() {
  FaceTevPolicy policy;
  auto similarity = read_face_tev_setting(kFaceTevSimilarityVariable);
  if (!similarity) return std::unexpected(similarity.error());
  auto border = read_face_tev_setting(kFaceTevBorderSimilarityVariable);
  if (!border) return std::unexpected(border.error());
  policy.similarity = *similarity;
  policy.border_similarity = *border;
  return policy;
}

bool face_tev_policy_in_range(const FaceTevPolicy& policy) {
  const float s = policy.similarity;
  const float core = policy.core_similarity;
  const float border = policy.border_similarity;
  if (!std::isfinite(s) || !std::isfinite(core) || !std::isfinite(border)) return false;
  if (s < 0.0F || s > 1.0F) return false;
  if (core < s || core > 1.0F) return false;
  if (border < 0.0F || border > s) return false;
  if (policy.max_neighbours < 1 || policy.max_neighbours > 256) return false;
  return policy.min_photos >= 1;
}

}  // namespace ambrisa::ml
