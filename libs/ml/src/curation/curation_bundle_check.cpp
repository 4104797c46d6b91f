/*
 * Decides whether a curation signal bundle may be accepted, and repairs its face numbering
 * beforehand. One shared contract check walks the five signals, then the face instances, then the
 * identities, and stops at the first group that breaks a rule; two public entry points wrap it,
 * one answering with text and one with an MlError. Later steps lean on earlier ones: identities
 * are matched against the face indexes collected just before. Renumbering changes the bundle in
 * place and belongs before the check, which only reads it.
 */
#include "ambrisa/ml/curation_bundle_check.hpp"

#include <cctype>
#include <cmath>
#include <set>

namespace ambrisa::ml {

namespace {

using platform::Uuid;

bool in_unit_interval(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }
bool optional_in_unit_interval(const std::optional<float>& v) { return !v || in_unit_interval(*v); }
// Empty text counts as blank. The bytes are read as unsigned char because std::isspace is
// undefined for negative values, which a signed char gives for bytes above 127.
bool blank(const std::string& text) {
  for (const unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}
const char* bool_text(bool b) { return b ? "true" : "false"; }

bool value_valid(const CopyFingerprintOutput& v) { return v.quality <= 100; }
// Accepts 1 to 4096 finite values. This overload must stay above signal_refusal:
// argument-dependent lookup for a std::vector<float> searches just namespace std, so a later
// declaration would not be found.
bool value_valid(const std::vector<float>& v) {
  if (v.empty() || v.size() > 4096) return false;
  for (const float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}
bool value_valid(const AssetQualitySignals& v) {
  return in_unit_interval(v.overall_score) && in_unit_interval(v.sharpness_score) && in_unit_interval(v.exposure_score);
}
bool value_valid(const AssetFaceSignals& v) {
  if (!optional_in_unit_interval(v.eyes_open_score) || !optional_in_unit_interval(v.expression_score)) return false;
  // A comparable result needs an eyes-open score and at least one face. The optional is tested for
  // presence, not value, so a score of 0.0 is enough; other statuses may leave the score out.
  return v.evidence_status != EvidenceStatus::comparable || (v.eyes_open_score && v.detected_face_count > 0);
}
bool value_valid(const std::vector<FaceIdentityEmbedding>& v) { return !v.empty(); }

// One signal of step one: its member's capability, a version, a profile not used
// before in the bundle, and a valid value.
template <class T>
std::optional<std::string> signal_refusal(const std::optional<FeatureOutput<T>>& signal, const char* capability,
                                          std::set<Uuid>& seen) {
  if (!signal) return std::nullopt;
  const auto& profile = signal->profile;
  const bool valid_value = value_valid(signal->value);
  const bool fresh = seen.insert(profile.model_profile_id).second;
  // The text does not name a blank version or a reused profile id. A refusal that shows the
  // expected capability and validValue=true therefore means one of those two.
  if (profile.capability == capability && !blank(profile.profile_version) && fresh && valid_value) return std::nullopt;
  return "invalid capability/profile/value: capability=" + profile.capability +
         ", profile=" + profile.model_profile_id.to_string() + ", validValue=" + bool_text(valid_value);
}

// The identity profile must describe unit 512-value float32 vectors compared by
// cosine distance, made for the face profile of the same bundle.
std::optional<std::string> identity_profile_refusal(const ModelProfileDescriptor& identity,
                                                    const ModelProfileDescriptor& face) {
  const auto& m = identity.manifest;
  auto text_is = [&m](const char* key, const char* expected) {
    const auto it = m.is_object() ? m.find(key) : m.end();
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  const auto dims = m.is_object() ? m.find("dimensions") : m.end();
  // The value must be a JSON integer: 512.0 and "512" are both refused. Passing this test also
  // proves the manifest is an object, which the lookups below rely on.
  if (dims == m.end() || !dims->is_number_integer() || dims->get<std::int64_t>() != 512) {
    return std::string("face identity profile is invalid: dimensions must be 512");
  }
  if (!text_is("elementType", "float32")) return std::string("face identity profile is invalid: elementType must be float32");
  if (!text_is("normalization", "l2")) return std::string("face identity profile is invalid: normalization must be l2");
  if (!text_is("distance", "cosine")) return std::string("face identity profile is invalid: distance must be cosine");
  const auto compatible = m.find("compatibleFaceProfileId");
  // The key is optional, but once present it must be a string that parses as the id of this
  // bundle's face profile. A value of another type is turned into a parse failure and refused the
  // same way.
  if (compatible != m.end()) {
    const auto id = compatible->is_string() ? Uuid::parse(compatible->get_ref<const std::string&>())
                                            : std::expected<Uuid, std::string>(std::unexpected(std::string()));
    if (!id || *id != face.model_profile_id) {
      return std::string("face identity profile is invalid: compatibleFaceProfileId names another face profile");
    }
  }
  return std::nullopt;
}

// Accepts 64 hex digits, the length of a SHA-256 in text, in either letter case.
bool hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Requires the embedding to belong to the given profile, to hold 512 finite values and to have
// length 1 within 0.00001. A norm of 1.000005 passes and 1.0001 does not, so vectors must be
// normalized before they get here. Finite values can still overflow the float sum, hence the
// second finiteness test on the norm.
bool embedding_valid(const FaceIdentityEmbedding& e, const ModelProfileDescriptor& profile) {
  if (e.identity_profile_id != profile.model_profile_id || e.embedding.size() != 512) return false;
  float sum = 0;
  for (const float v : e.embedding) {
    if (!std::isfinite(v)) return false;
    sum += v * v;
  }
  if (!hex_digest(e.aligned_input_sha256)) return false;
  const float norm = std::sqrt(sum);
  return std::isfinite(norm) && std::fabs(norm - 1.0f) <= 0.00001f;
}

// Digits only with one leading "+", within 16 bits.
std::optional<std::uint16_t> face_index_text(const std::string& text) {
  // "7", "+7" and "007" all give 7, while an empty text and a lone "+" have no digits and are
  // refused.
  std::size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    // Testing after each digit keeps the 32-bit value from overflowing: it is at most 65535 before
    // the next step, so at most 655359 after it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Returns the first refusal, or nothing when the contract holds. The set of seen profile ids is
// shared by all five signals, so no two of them may use the same profile. An empty bundle passes,
// since each rule applies to something present; both callers test for that separately.
std::optional<std::string> contract_refusal(const CurationSignalBundle& b) {
  std::set<Uuid> seen;
  if (auto r = signal_refusal(b.copy_fingerprint, "copy_fingerprint", seen)) return r;
  if (auto r = signal_refusal(b.visual_embedding, "visual_embedding", seen)) return r;
  if (auto r = signal_refusal(b.quality, "zevir_quality", seen)) return r;
  if (auto r = signal_refusal(b.face, "face_curation", seen)) return r;
  if (auto r = signal_refusal(b.face_identity, "face_identity_embedding", seen)) return r;
  if (!b.face) {
    if (!b.face_instances.empty()) return std::string("face instances exist without face signals");
    if (b.face_identity) return std::string("identity exists without face signals");
    return std::nullopt;
  }
  // Faults are gathered over all instances instead of returning at the first, so that the message
  // can report both flags together.
  bool invalid_bounds = false;
  bool duplicate_indexes = false;
  std::set<std::uint16_t> indexes;
  for (const auto& f : b.face_instances) {
    // Bounds are fractions with 0 and 1 allowed, so a box covering the whole picture passes. Left
    // must be strictly below right and top below bottom; a box from 0.4 to 0.4 has no area and is
    // refused.
    const bool bounds_ok = f.landmark_count > 0 && in_unit_interval(f.bounds_left) && in_unit_interval(f.bounds_top) &&
                           in_unit_interval(f.bounds_right) && in_unit_interval(f.bounds_bottom) && f.bounds_left < f.bounds_right &&
                           f.bounds_top < f.bounds_bottom;
    invalid_bounds = invalid_bounds || !bounds_ok;
    duplicate_indexes = duplicate_indexes || !indexes.insert(f.face_index).second;
  }
  const std::size_t detected = b.face->value.detected_face_count;
  if (invalid_bounds || duplicate_indexes || detected != b.face_instances.size()) {
    return "invalid face instances: detected=" + std::to_string(detected) +
           ", instances=" + std::to_string(b.face_instances.size()) + ", invalidBounds=" + bool_text(invalid_bounds) +
           ", duplicateIndexes=" + bool_text(duplicate_indexes);
  }
  if (!b.face_identity) return std::nullopt;
  if (auto r = identity_profile_refusal(b.face_identity->profile, b.face->profile)) return r;
  const auto& identities = b.face_identity->value;
  std::size_t invalid_embeddings = 0;
  std::size_t invalid_ids = 0;
  std::size_t duplicate_ids = 0;
  std::set<std::string> ids;
  for (const auto& e : identities) {
    if (!embedding_valid(e, b.face_identity->profile)) ++invalid_embeddings;
    const auto index = face_index_text(e.face_instance_id);
    // An identity must name the index of a face instance collected above, so well-formed text
    // alone is not enough.
    if (!index || !indexes.contains(*index)) ++invalid_ids;
    if (!ids.insert(e.face_instance_id).second) ++duplicate_ids;
  }
  // Fewer identities than faces is allowed: one identity for three faces passes, four for three do
  // not.
  if (invalid_embeddings > 0 || invalid_ids > 0 || duplicate_ids > 0 || identities.empty() ||
      identities.size() > b.face_instances.size()) {
    return "invalid identity bundle: identities=" + std::to_string(identities.size()) +
           ", instances=" + std::to_string(b.face_instances.size()) +
           ", invalidEmbeddings=" + std::to_string(invalid_embeddings) +
           ", invalidFaceIds=" + std::to_string(invalid_ids) + ", duplicateIdentityIds=" + std::to_string(duplicate_ids);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> curation_bundle_refusal(const CurationSignalBundle& bundle) {
  if (auto refusal = contract_refusal(bundle)) {
    return "curation provider output violates its model profile contract: " + *refusal;
  }
  if (!bundle.copy_fingerprint && !bundle.visual_embedding && !bundle.quality && !bundle.face && !bundle.face_identity) {
    return std::string("curation provider produced no capabilities");
  }
  return std::nullopt;
}

// Lists the signals present, in the order the contract check visits them. The capability comes
// from the slot, not from the profile's own text, so the two are sure to agree just for a bundle
// that passed the check.
std::vector<SignalProfile> curation_bundle_profiles(const CurationSignalBundle& b) {
  std::vector<SignalProfile> out;
  if (b.copy_fingerprint) out.push_back({b.copy_fingerprint->profile.model_profile_id, "copy_fingerprint"});
  if (b.visual_embedding) out.push_back({b.visual_embedding->profile.model_profile_id, "visual_embedding"});
  if (b.quality) out.push_back({b.quality->profile.model_profile_id, "zevir_quality"});
  if (b.face) out.push_back({b.face->profile.model_profile_id, "face_curation"});
  if (b.face_identity) out.push_back({b.face_identity->profile.model_profile_id, "face_identity_embedding"});
  return out;
}


// Applies the same rules as curation_bundle_refusal, but the error kind tells a broken contract
// from an empty bundle.
std::expected<void, MlError> validate_analysis_result(const CurationSignalBundle& bundle) {
  if (auto refusal = contract_refusal(bundle)) {
    return std::unexpected(MlError::with_detail(MlErrorKind::ProviderOutputContractDetail, *refusal));
  }
  if (!bundle.copy_fingerprint && !bundle.visual_embedding && !bundle.quality && !bundle.face && !bundle.face_identity) {
    return std::unexpected(MlError::fixed(MlErrorKind::NoCapabilities));
  }
  return {};
}

// The first face with an index keeps it and a repeat moves past the highest index used so far.
// Indexes 0, 0, 1 become 0, 1, 2: the second face takes 1, so the third, which came with 1, has to
// move too.
void renumber_face_instances(CurationSignalBundle& bundle) {
  std::set<std::uint32_t> used;
  std::uint32_t candidate = 0;
  for (auto& face : bundle.face_instances) {
    if (used.contains(face.face_index)) {
      std::uint32_t next = candidate;
      while (next < 65535 && used.contains(next)) ++next;
      face.face_index = static_cast<std::uint16_t>(next);
    }
    used.insert(face.face_index);
    // Adding 1U widens the sum, so index 65535 does not wrap to 0 before the cap brings it back
    // into 16 bits.
    candidate = std::max<std::uint32_t>(candidate, std::min<std::uint32_t>(face.face_index + 1U, 65535));
  }
  if (!bundle.face_identity) return;
  auto& identities = bundle.face_identity->value;
  std::vector<std::uint16_t> indexes;
  for (const auto& face : bundle.face_instances) {
    // Identities are paired with faces by position. With equal counts each face takes part;
    // otherwise just those with 478 landmarks do. For landmark counts 478, 5, 478 and two
    // identities, the first and third faces are named.
    if (identities.size() == bundle.face_instances.size() || face.landmark_count == 478) indexes.push_back(face.face_index);
  }
  // Ids are rewritten even when no index changed, so both lists must be in the same face order.
  // Identities beyond the last paired face keep the id they came with.
  for (std::size_t i = 0; i < identities.size() && i < indexes.size(); ++i) {
    identities[i].face_instance_id = std::to_string(indexes[i]);
  }
}

}  // namespace ambrisa::ml
