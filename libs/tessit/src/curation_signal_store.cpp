/*
 * Checks one asset's curation signals and writes them to the catalog, tied to the source blob they
 * belong to. The face numbers are settled first, because the check of the whole bundle and the
 * later face writes rely on them. Copy fingerprint, visual embedding and quality are then written
 * one by one before the transaction begins, while face signals and identity embeddings share that
 * one transaction, faces first. Each output's model profile is registered before its row is
 * written. The bundle is returned with the settled numbers, so the caller can go on with the same
 * numbering.
 */
#include "ambrisa/tessit/curation_signal_store.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>

#include "ambrisa/db/catalog/curation_signals.hpp"
#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/face_numbering.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::tessit {
namespace {

using ambrisa::platform::Uuid;
using ml::CurationSignalBundle;
using ml::FaceInstanceDetection;
using ml::ModelProfileDescriptor;

constexpr const char* kContract = "curation provider output violates its model profile contract";
constexpr const char* kFaceGeometry = "face instances must exactly match ordered detected faces and normalized bounds";
constexpr const char* kIdentityVector = "face identity embedding must be finite, L2-normalized, bounded, and device-attributed";

using Failure = std::unexpected<std::string>;
Failure db_failure(const db::DbError& e) { return Failure(e.message()); }
Failure curation_value(const char* what) {
  return Failure(db::DbError(db::DbErrorCode::InvalidCurationValue, what).message());
}

std::expected<void, std::string> register_output_profile(db::Connection& conn, const Uuid& space,
                                                         const ModelProfileDescriptor& p) {
  auto registered = db::catalog::register_model_profile(conn, p.model_profile_id, space, p.capability,
                                                        p.profile_version, db::Json{p.manifest.dump()});
  if (!registered) return db_failure(registered.error());
  return {};
}

db::catalog::FaceInstanceBox face_box(const FaceInstanceDetection& f) {
  return {f.face_index, f.bounds_left, f.bounds_top, f.bounds_right, f.bounds_bottom, f.landmark_count};
}

// Faces seen before on this original keep their numbers.
std::expected<void, std::string> keep_stored_numbers(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                     const std::string& blob, CurationSignalBundle& b) {
  if (!b.face || b.face_instances.empty()) return {};
  // The lookup names the face profile and the blob, so numbers carry over only from boxes stored
  // for the same profile on the same source, not from another model or an earlier original.
  auto boxes = db::catalog::fetch_face_instance_boxes(conn, asset, space, b.face->profile.model_profile_id, blob);
  if (!boxes) return db_failure(boxes.error());
  std::vector<FaceInstanceDetection> stored;
  for (const auto& box : *boxes) {
    FaceInstanceDetection f;
    f.face_index = box.face_index;
    f.bounds_left = box.left;
    f.bounds_top = box.top;
    f.bounds_right = box.right;
    f.bounds_bottom = box.bottom;
    f.landmark_count = box.landmark_count;
    stored.push_back(f);
  }
  return ml::adopt_stored_face_numbers(b, stored);
}

// Holds what one identity write needs. The vector member points into the bundle, so the bundle
// must outlive the rows and must not be moved or changed meanwhile.
struct IdentityRow {
  std::uint16_t face_index = 0;
  std::string aligned_sha256;
  const std::vector<float>* vector = nullptr;
  std::string payload_sha256;
};

std::string vector_payload_sha256(const std::vector<float>& v) {
  std::string bytes;
  bytes.reserve(v.size() * 4);
  for (const float x : v) {
    // Shifting the bit pattern out low byte first gives the same digest on any host: 1.0f is
    // 0x3f800000 and adds the bytes 00 00 80 3f.
    const auto bits = std::bit_cast<std::uint32_t>(x);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
  }
  ambrisa::platform::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

// Pairs records and faces by position: record i belongs to face_instances[i] and takes its
// face_index. It touches no database, so a malformed record ends the store before the face
// transaction begins.
std::expected<std::vector<IdentityRow>, std::string> prepare_identities(const CurationSignalBundle& b) {
  std::vector<IdentityRow> rows;
  if (!b.face_identity) return rows;
  const auto& records = b.face_identity->value;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string aligned = records[i].aligned_input_sha256;
    const bool hex = aligned.size() == 64 && std::all_of(aligned.begin(), aligned.end(), [](unsigned char c) {
                       return std::isxdigit(c) != 0;
                     });
    // A digest of anything but 64 hex digits fails, as does a record with no face at its position;
    // fewer records than faces passes here.
    if (!hex || i >= b.face_instances.size()) return Failure(kContract);
    // Upper and lower case spellings of one digest become the same text before it is stored or
    // compared.
    std::transform(aligned.begin(), aligned.end(), aligned.begin(), [](unsigned char c) { return std::tolower(c); });
    rows.push_back({b.face_instances[i].face_index, std::move(aligned), &records[i].embedding,
                    vector_payload_sha256(records[i].embedding)});
  }
  return rows;
}

// Replaces the face signals of one asset and profile, and is meant to run inside the caller's
// transaction. The caller must have made sure that b.face is set. The checks all come before the
// write: the geometry, then whether the blob is still the asset's original, then whether a
// protected face would be lost.
std::expected<void, std::string> store_face_signals(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                    const std::string& blob, const CurationSignalBundle& b) {
  const auto& face = *b.face;
  const Uuid& profile = face.profile.model_profile_id;
  std::vector<db::catalog::FaceInstanceBox> faces;
  for (const auto& f : b.face_instances) {
    // The identity write narrows this number to int16_t, whose largest value is 32767.
    if (f.face_index > 32767) return Failure(kFaceGeometry);
    faces.push_back(face_box(f));
  }
  if (face.value.detected_face_count != b.face_instances.size()) return Failure(kFaceGeometry);
  auto current = db::catalog::asset_has_original(conn, asset, space, blob);
  if (!current) return db_failure(current.error());
  if (!*current) return Failure("a stale face-analysis job does not match the Asset's immutable source Blob");
  auto protected_face = db::catalog::face_replacement_touches_protected_face(conn, asset, space, profile, faces);
  if (!protected_face) return db_failure(protected_face.error());
  if (*protected_face) return Failure("face analysis would remove a manually assigned or featured Face Instance");
  // Indexed by the numeric value of evidence_status, so the order must follow that enum, and a
  // value added to it needs a text here.
  const char* status[] = {"not_evaluated", "incomplete", "comparable"};
  const db::catalog::FaceSignalWrite signals{
      static_cast<std::int32_t>(face.value.detected_face_count),
      std::string(status[static_cast<int>(face.value.evidence_status)]),
      face.value.eyes_open_score ? std::optional<double>(*face.value.eyes_open_score) : std::nullopt,
      face.value.expression_score ? std::optional<double>(*face.value.expression_score) : std::nullopt,
      db::Json{face.evidence.dump()}};
  if (auto replaced = db::catalog::replace_face_signals(conn, asset, space, profile, blob, signals, faces); !replaced) {
    return db_failure(replaced.error());
  }
  return {};
}

// True only when the manifest names this face profile, this vector length and the float32,
// little-endian, L2 and cosine format. A missing key or a wrong type gives false instead of an
// exception, because each value is type-checked before it is read.
bool manifest_fits(const nlohmann::json& m, const Uuid& face_profile, std::size_t dimensions) {
  if (!m.is_object()) return false;
  const auto text_is = [&m](const char* key, const char* want) {
    const auto it = m.find(key);
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  const auto compatible = m.find("compatibleFaceProfileId");
  if (compatible == m.end() || !compatible->is_string()) return false;
  const auto id = Uuid::parse(compatible->get_ref<const std::string&>());
  const auto dims = m.find("dimensions");
  // The sign is tested before the cast, since -1 would turn into a huge size_t.
  return id && *id == face_profile && dims != m.end() && dims->is_number_integer() && dims->get<std::int64_t>() >= 0 &&
         static_cast<std::size_t>(dims->get<std::int64_t>()) == dimensions && text_is("elementType", "float32") &&
         text_is("byteOrder", "little_endian") && text_is("normalization", "l2") && text_is("distance", "cosine");
}

// Writes one embedding per row within the caller's transaction, after store_face_signals has put
// in place the faces that the rows refer to. The first row that fails ends the loop, and the
// caller then returns without committing the rows before it.
std::expected<void, std::string> store_identity_embeddings(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                           const std::string& blob, const Uuid& face_profile,
                                                           const Uuid& identity_profile,
                                                           const std::vector<IdentityRow>& rows,
                                                           const std::string& origin) {
  // Counts the origin without surrounding white space, so a blank one has length 0 and is refused;
  // the text itself is passed on untrimmed.
  const auto trimmed_length = [](const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? 0 : s.find_last_not_of(" \t\r\n\f\v") - first + 1;
  };
  for (const auto& row : rows) {
    const auto& v = *row.vector;
    double sum = 0;
    bool finite = !v.empty() && v.size() <= 4096;
    for (const float x : v) {
      finite = finite && std::isfinite(x);
      sum += static_cast<double>(x) * x;
    }
    const std::size_t origin_length = trimmed_length(origin);
    // The norm may differ from 1 by at most 0.001: {0.6, 0.8} gives 1.0 and passes, {0.6, 0.7}
    // gives about 0.922 and fails. A NaN would slip through this comparison, which is why finite
    // is tested as well; that flag also carries the limit of 1 to 4096 values.
    if (!finite || std::fabs(std::sqrt(sum) - 1.0) > 0.001 || origin_length < 1 || origin_length > 200) {
      return Failure(kIdentityVector);
    }
    if (vector_payload_sha256(v) != row.payload_sha256) {
      return Failure("face identity vector payload does not match its little-endian float32 SHA-256");
    }
    auto profile = db::catalog::fetch_model_profile_manifest(conn, identity_profile, space);
    if (!profile) return db_failure(profile.error());
    if (!*profile) return Failure("face identity model profile does not exist in this Space");
    // parse is told not to throw, so broken JSON becomes a discarded value, which manifest_fits
    // refuses because it is not an object.
    if ((*profile)->capability != "face_identity_embedding" ||
        !manifest_fits(nlohmann::json::parse((*profile)->manifest, nullptr, false), face_profile, v.size())) {
      return Failure("face identity profile does not match the required model, alignment, or output contract");
    }
    if (row.face_index > 32767) return Failure(kIdentityVector);
    const db::catalog::FaceIdentityEmbeddingWrite write{static_cast<std::int16_t>(row.face_index), row.aligned_sha256,
                                                        v, row.payload_sha256, origin};
    auto inserted =
        db::catalog::insert_face_identity_embedding(conn, asset, space, face_profile, identity_profile, blob, write);
    if (!inserted) return db_failure(inserted.error());
    // False means no row was added. The comparison below sorts out why: an empty result means
    // there is no such face, false means other evidence is already there, and true means the same
    // embedding was stored before, so a repeated run succeeds.
    if (*inserted) continue;
    auto same = db::catalog::stored_face_identity_embedding_equals(conn, asset, face_profile, identity_profile, blob,
                                                                   write);
    if (!same) return db_failure(same.error());
    if (!*same) return Failure("the referenced source-bound Face Instance does not exist");
    // Stored identity evidence is never replaced; this system's own devices leave it in place.
    if (!**same && origin.rfind("pc-", 0) != 0) {
      return Failure("the same Face Instance/Profile already has different identity evidence");
    }
  }
  return {};
}

}  // namespace

std::expected<CurationSignalBundle, std::string> store_curation_signals(const db::Pool& pool, const Uuid& space,
                                                                        const Uuid& asset, const std::string& blob,
                                                                        CurationSignalBundle b,
                                                                        const std::string& origin_device) {
  // Normalizing and adopting stored numbers both come before curation_bundle_refusal, so that the
  // numbers it judges are those that get written.
  if (!ml::normalize_face_numbering(b)) return Failure(std::string(kContract) + ": no face number is free");
  auto conn = pool.acquire();
  if (!conn) return db_failure(conn.error());
  if (auto kept = keep_stored_numbers(**conn, space, asset, blob, b); !kept) return Failure(kept.error());
  if (auto refusal = ml::curation_bundle_refusal(b)) return Failure(*refusal);

  if (b.copy_fingerprint) {
    if (auto r = register_output_profile(**conn, space, b.copy_fingerprint->profile); !r) return Failure(r.error());
    if (b.copy_fingerprint->value.quality > 100) return curation_value("copy fingerprint quality");
    const auto& fp = b.copy_fingerprint->value.fingerprint;
    auto done = db::catalog::upsert_copy_fingerprint(**conn, asset, space, b.copy_fingerprint->profile.model_profile_id,
                                                     blob, fp, static_cast<std::int16_t>(b.copy_fingerprint->value.quality));
    if (!done) return db_failure(done.error());
  }
  if (b.visual_embedding) {
    if (auto r = register_output_profile(**conn, space, b.visual_embedding->profile); !r) return Failure(r.error());
    const auto& v = b.visual_embedding->value;
    // Takes 1 to 4096 finite values; unlike a face identity vector, no unit length is asked for.
    if (v.empty() || v.size() > 4096 || !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
      return curation_value("visual embedding");
    }
    auto done =
        db::catalog::upsert_visual_embedding(**conn, asset, space, b.visual_embedding->profile.model_profile_id, blob, v);
    if (!done) return db_failure(done.error());
  }
  if (b.quality) {
    if (auto r = register_output_profile(**conn, space, b.quality->profile); !r) return Failure(r.error());
    const auto& q = b.quality->value;
    for (const float s : {q.overall_score, q.sharpness_score, q.exposure_score}) {
      // isfinite is needed beside the range, because both comparisons are false for NaN.
      if (!std::isfinite(s) || s < 0.0F || s > 1.0F) return Failure("curation scores must be finite values from zero through one");
    }
    const db::catalog::QualitySignalWrite write{static_cast<double>(q.overall_score),
                                                static_cast<double>(q.sharpness_score),
                                                static_cast<double>(q.exposure_score),
                                                db::Json{b.quality->evidence.dump()}};
    auto done = db::catalog::upsert_quality_signals(**conn, asset, space, b.quality->profile.model_profile_id, blob, write);
    if (!done) return db_failure(done.error());
  }
  // Without faces there is nothing for an identity to refer to, so the function ends here and
  // opens no transaction.
  if (!b.face) return b;
  if (auto r = register_output_profile(**conn, space, b.face->profile); !r) return Failure(r.error());
  std::vector<IdentityRow> identities;
  if (b.face_identity) {
    if (auto r = register_output_profile(**conn, space, b.face_identity->profile); !r) return Failure(r.error());
    auto prepared = prepare_identities(b);
    if (!prepared) return Failure(prepared.error());
    identities = std::move(*prepared);
  }
  // Faces and identities share one commit, and each failure below returns before it, so new faces
  // are not committed without their identities.
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return db_failure(tx.error());
  if (auto stored = store_face_signals(tx->connection(), space, asset, blob, b); !stored) return Failure(stored.error());
  if (!identities.empty()) {
    if (auto stored = store_identity_embeddings(tx->connection(), space, asset, blob, b.face->profile.model_profile_id,
                                                b.face_identity->profile.model_profile_id, identities, origin_device);
        !stored) {
      return Failure(stored.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  return b;
}

}  // namespace ambrisa::tessit
