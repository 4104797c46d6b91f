/*
 * Checks a semantic model profile's manifest and the embedding vectors made under it. A descriptor
 * that passes becomes a SemanticProfile carrying its dimension count, and the vector functions
 * take that profile to know what length to expect. Normalising and checking share one norm
 * calculation, so both reject the same malformed vectors, and normalising ends by running the
 * check on its own result. Failures come back as error values of two kinds, one for profiles and
 * one for embeddings.
 */
#include "ambrisa/ml/semantic_contract.hpp"

#include <cmath>
#include <limits>
#include <string>


namespace ambrisa::ml {
namespace {

MlError profile_invalid(std::string detail) {
  return MlError::with_detail(MlErrorKind::SemanticProfileInvalid, std::move(detail));
}

MlError embedding_invalid(std::string detail) {
  return MlError::with_detail(MlErrorKind::SemanticEmbeddingInvalid, std::move(detail));
}

bool has_content(const std::string& text) {
  for (const char c : text) {
    // Bytes of multi-byte UTF-8 characters count as content whether char is signed or not: they
    // compare either below tab or above carriage return.
    if (c != ' ' && (c < '\t' || c > '\r')) return true;
  }
  return false;
}

bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

const nlohmann::json* member(const nlohmann::json& manifest, const char* key) {
  // A manifest that is not an object acts like one without keys, so callers report the absent
  // field. A key holding JSON null still gives a non-null pointer, which is why callers test the
  // type as well.
  if (!manifest.is_object()) return nullptr;
  const auto it = manifest.find(key);
  return it == manifest.end() ? nullptr : &*it;
}

// The count, finiteness and norm rules shared by normalisation and the check.
std::expected<double, MlError> checked_norm(const SemanticProfile& profile, std::span<const float> values) {
  if (values.size() != profile.dimensions) {
    return std::unexpected(embedding_invalid("expected " + std::to_string(profile.dimensions) + " dimensions, got " +
                                             std::to_string(values.size())));
  }
  double sum = 0;
  for (const float v : values) {
    if (!std::isfinite(v)) return std::unexpected(embedding_invalid("vector contains a non-finite value"));
    // Squaring in double keeps large floats usable: 1e30 squared is 1e60, which a float cannot
    // hold.
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  const double norm = std::sqrt(sum);
  // A norm this close to zero would make the division in normalize_embedding meaningless, so
  // all-zero and vanishingly small vectors are refused. An empty vector ends here too if the
  // profile has zero dimensions.
  if (!std::isfinite(norm) || norm <= std::numeric_limits<double>::epsilon()) {
    return std::unexpected(embedding_invalid("vector must have a non-zero finite L2 norm"));
  }
  return norm;
}

}  // namespace

std::expected<SemanticProfile, MlError> validate_semantic_manifest(ModelProfileDescriptor profile) {
  if (profile.capability != "semantic_embedding") {
    return std::unexpected(profile_invalid("capability must be semantic_embedding"));
  }
  if (!has_content(profile.profile_version)) {
    return std::unexpected(profile_invalid("profile_version must not be empty"));
  }
  const nlohmann::json& manifest = profile.manifest;
  const auto* dims = member(manifest, "dimensions");
  // A non-negative count may be stored as a signed or an unsigned JSON integer, and both pass. A
  // negative number, or a float such as 8.0, fails here with the integer message.
  const bool whole = dims != nullptr && (dims->is_number_unsigned() ||
                                         (dims->is_number_integer() && dims->get<std::int64_t>() >= 0));
  if (!whole) {
    return std::unexpected(profile_invalid("manifest.dimensions must be an integer"));
  }
  const auto dimensions = dims->get<std::uint64_t>();
  // The range is tested on the 64-bit value, before the cast to size_t at the end.
  if (dimensions < 1 || dimensions > kMaxSemanticDimensions) {
    return std::unexpected(
        profile_invalid("manifest.dimensions must be between 1 and " + std::to_string(kMaxSemanticDimensions)));
  }
  for (const auto& [key, expected] : {std::pair{"elementType", "float32"}, std::pair{"normalization", "l2"},
                                      std::pair{"distance", "cosine"}}) {
    const auto* value = member(manifest, key);
    if (value == nullptr || !value->is_string() || value->get<std::string>() != expected) {
      return std::unexpected(profile_invalid(std::string("manifest.") + key + " must be " + expected));
    }
  }
  const auto* aligned = member(manifest, "textImageAligned");
  if (aligned == nullptr || !aligned->is_boolean() || !aligned->get<bool>()) {
    return std::unexpected(profile_invalid("manifest.textImageAligned must be true"));
  }
  for (const char* key : {"provider", "architecture", "modelSha256", "tokenizerSha256"}) {
    const auto* value = member(manifest, key);
    if (value == nullptr || !value->is_string() || !has_content(value->get<std::string>())) {
      return std::unexpected(profile_invalid(std::string("manifest.") + key + " must be present"));
    }
  }
  // The loop above has shown both keys to be present strings, so the pointer from member is
  // dereferenced without a null test.
  for (const char* key : {"modelSha256", "tokenizerSha256"}) {
    if (!is_hex_digest(member(manifest, key)->get<std::string>())) {
      return std::unexpected(profile_invalid(std::string("manifest.") + key + " must be a SHA-256 hex digest"));
    }
  }
  return SemanticProfile{std::move(profile), static_cast<std::size_t>(dimensions)};
}

std::expected<std::vector<float>, MlError> normalize_embedding(const SemanticProfile& profile,
                                                               std::span<const float> values) {
  auto norm = checked_norm(profile, values);
  if (!norm) return std::unexpected(norm.error());
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The vector {3, 4} has norm 5 and becomes {0.6, 0.8}.
    out[i] = static_cast<float>(static_cast<double>(values[i]) / *norm);
  }
  // Rounding each quotient to float moves the norm slightly, so the result must pass the same
  // check as any other vector.
  if (auto checked = validate_embedding(profile, out); !checked) return std::unexpected(checked.error());
  return out;
}

std::expected<void, MlError> validate_embedding(const SemanticProfile& profile, std::span<const float> values) {
  auto norm = checked_norm(profile, values);
  if (!norm) return std::unexpected(norm.error());
  // The tolerance allows for float rounding: a norm of 1.0004 passes and 1.0006 does not.
  if (std::fabs(*norm - 1.0) > 0.0005) return std::unexpected(embedding_invalid("vector must be L2-normalized"));
  return {};
}

}  // namespace ambrisa::ml
