/*
 * Stores the signals of one curation bundle for one asset and one original blob. Face numbers are
 * settled first: made unique within the bundle, then aligned with the faces already stored for
 * that original. Only then is the bundle checked as a whole and written. Copy fingerprint, visual
 * embedding and quality are written one by one outside a transaction, while faces and their
 * identity embeddings share one. Each output's model profile is registered before its rows, and a
 * failure part way leaves the earlier outputs stored.
 */
#include "projectors/projector_curation_signals.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <set>

#include "ambrisa/db/catalog/pet_analysis.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace corbrin {
namespace {

namespace db = ambrisa::db;
using ambrisa::platform::Uuid;

constexpr const char* kContract = "curation provider output violates its model profile contract";
constexpr const char* kFaceGeometry = "face instances must exactly match ordered detected faces and normalized bounds";
constexpr const char* kIdentityVector = "face identity embedding must be finite, L2-normalized, bounded, and device-attributed";
constexpr std::uint16_t kFullLandmarks = 478;

using Failure = std::unexpected<std::string>;
Failure db_failure(const db::DbError& e) { return Failure(e.message()); }
// Builds a database error only to borrow its wording, so that a value refused here reads like one
// refused by the database layer; no query is involved.
Failure curation_value(const char* what) {
  return Failure(db::DbError(db::DbErrorCode::InvalidCurationValue, what).message());
}

// Identity record i and the face instance it names: instance i when every face
// has a record, else the i-th face with a full landmark set.
void pair_identities(CurationSignalBundle& b) {
  if (!b.face_identity) return;
  auto& records = b.face_identity->value;
  // The pointers refer into the bundle's own face list, which must not grow or shrink while they
  // are in use.
  std::vector<const FaceInstanceDetection*> targets;
  for (const auto& f : b.face_instances) {
    // With two records and faces of 478, 0 and 478 landmarks, the counts differ, so only the first
    // and third faces become targets, for records 0 and 1. With three records each face is a
    // target, whatever its landmark count.
    if (records.size() == b.face_instances.size() || f.landmark_count == kFullLandmarks) targets.push_back(&f);
  }
  // Stops at the shorter list, so a record without a target keeps the id it came with.
  for (std::size_t i = 0; i < records.size() && i < targets.size(); ++i) {
    // The number is copied as text, so a later change of face_index does not reach the record.
    // Code that renumbers faces must run this pairing again.
    records[i].face_instance_id = std::to_string(targets[i]->face_index);
  }
}

// Overlap of two boxes as shared area over joint area, from 0 to 1 for well-formed boxes. Boxes
// (0, 0, 0.4, 0.4) and (0.2, 0, 0.6, 0.4) share 0.08 of a joint 0.24, which gives about 0.33.
float iou(const FaceInstanceDetection& a, const FaceInstanceDetection& b) {
  // Clamping at zero matters for boxes that are apart in both directions: two negative sides would
  // multiply to a positive area.
  const float w = std::max(0.0F, std::min(a.bounds_right, b.bounds_right) - std::max(a.bounds_left, b.bounds_left));
  const float h = std::max(0.0F, std::min(a.bounds_bottom, b.bounds_bottom) - std::max(a.bounds_top, b.bounds_top));
  const float inter = w * h;
  const float uni = (a.bounds_right - a.bounds_left) * (a.bounds_bottom - a.bounds_top) + (b.bounds_right - b.bounds_left) * (b.bounds_bottom - b.bounds_top) - inter;
  // Two boxes without area would divide by zero; they count as not overlapping.
  return uni > 0.0F ? inter / uni : 0.0F;
}

// Writes a PostgreSQL array literal such as "{3,5}", or "{}" for no values. Nothing is quoted or
// escaped, so it is fit only for plain numbers in text form.
std::string text_array(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "}";
}

// Formats one value through the array writer and cuts off the bracket at each end, so bounds and
// embeddings spell their floats in the same way.
std::string float_text(float v) {
  const float one[] = {v};
  std::string t = db::catalog::real_array_text(one);
  return t.substr(1, t.size() - 2);
}

// Makes sure that the profile row exists and holds exactly this content. An existing row is not
// updated: it either matches or the call fails, so results stored under an id keep the provenance
// they were made with.
std::expected<void, std::string> register_output_profile(db::Connection& conn, const Uuid& space,
                                                         const ModelProfileDescriptor& p) {
  // An empty text counts as blank too, since all_of is true for an empty range. The unsigned char
  // parameter is needed because isspace is undefined for negative values.
  const auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  };
  if (blank(p.capability) || blank(p.profile_version)) {
    return Failure("model profile capability and version must not be blank");
  }
  const db::Json manifest{p.manifest.dump()};
  // A conflict is no error here, whether the row is old or was just added by another connection.
  // The query that follows decides whether the existing row will do.
  if (auto done = conn.execute("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, "
                               "manifest) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                               {p.model_profile_id, space, p.capability, p.profile_version, manifest});
      !done) {
    return db_failure(done.error());
  }
  // The manifests are compared as jsonb, so key order and spacing make no difference. Looking up
  // by space as well means that an id held by another space gives no row.
  auto same = conn.query_optional(
      "SELECT (capability = $3 AND profile_version = $4 AND manifest = $5::jsonb) AS same FROM model_profiles "
      "WHERE model_profile_id = $1 AND space_id = $2",
      {p.model_profile_id, space, p.capability, p.profile_version, manifest});
  if (!same) return db_failure(same.error());
  // No row counts as not equal, so it ends in the same refusal as different content.
  auto equal = *same ? (**same).get<bool>("same") : std::expected<bool, db::DbError>(false);
  if (!equal) return db_failure(equal.error());
  if (!*equal) return Failure("a model profile id cannot be reused with different provenance");
  return {};
}

// Faces seen before on this original keep their numbers.
std::expected<void, std::string> keep_stored_numbers(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                     const std::string& blob, CurationSignalBundle& b) {
  // With no incoming faces there is nothing to renumber, and the stored faces need not be read.
  if (!b.face || b.face_instances.empty()) return {};
  // Only faces of the same profile and the same original are read, since boxes from another
  // picture say nothing about this one. The order by face_index is relied on below, where the last
  // row supplies the highest number.
  auto rows = conn.query(
      "SELECT face_index, bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count FROM asset_face_instances "
      "WHERE asset_id = $1 AND space_id = $2 AND model_profile_id = $3 AND source_blob_hash = $4 ORDER BY face_index",
      {asset, space, b.face->profile.model_profile_id, blob});
  if (!rows) return db_failure(rows.error());
  std::vector<FaceInstanceDetection> stored;
  for (const auto& row : *rows) {
    db::RowReader r(row);
    FaceInstanceDetection f;
    f.face_index = static_cast<std::uint16_t>(r.get<std::int16_t>("face_index"));
    f.bounds_left = r.get<float>("bounds_left");
    f.bounds_top = r.get<float>("bounds_top");
    f.bounds_right = r.get<float>("bounds_right");
    f.bounds_bottom = r.get<float>("bounds_bottom");
    f.landmark_count = static_cast<std::uint16_t>(r.get<std::int32_t>("landmark_count"));
    // The reader is asked once after all the columns, so a failed column stops the function before
    // its half-filled face is used.
    if (!r.ok()) return db_failure(r.error());
    stored.push_back(f);
  }
  if (stored.empty()) return {};
  // The pairs hold positions in the two lists, not face numbers. Matching goes by box overlap, so
  // a face is recognized even if the detector lists it in another order.
  const auto matches = match_face_instances(stored, b.face_instances, kFaceMatchThreshold);
  std::vector<bool> matched(b.face_instances.size(), false);
  // Matched faces claim their stored numbers before any unmatched face is looked at, so a new face
  // cannot take the number of a recognized one.
  std::set<std::uint32_t> claimed;
  for (const auto& [s, i] : matches) {
    b.face_instances[i].face_index = stored[s].face_index;
    matched[i] = true;
    claimed.insert(stored[s].face_index);
  }
  // Replacement numbers start above the highest stored one. Example: faces 0 and 1 are stored, and
  // the first incoming face matches stored face 1. It takes number 1, the second incoming face
  // finds its own 1 claimed, and it becomes 2.
  std::uint32_t next = static_cast<std::uint32_t>(stored.back().face_index) + 1;
  for (std::size_t i = 0; i < b.face_instances.size(); ++i) {
    if (matched[i]) continue;
    auto& face = b.face_instances[i];
    // An unmatched face keeps the number it came with as long as no other face has claimed it;
    // insert reports both in one step.
    if (claimed.insert(face.face_index).second) continue;
    while (claimed.contains(next)) ++next;
    // The counter is wider than the 16-bit field, so running past 65535 is noticed here instead of
    // wrapping round to a low number.
    if (next > 65535) return Failure(std::string(kContract) + ": no face number is free");
    face.face_index = static_cast<std::uint16_t>(next);
    claimed.insert(next++);
  }
  // The identity records still carry the numbers from before the matching and must be written
  // anew.
  pair_identities(b);
  return {};
}

// One identity record made ready for the database. The vector is borrowed from the bundle, so the
// bundle must outlive the row and its records must stay unchanged.
struct IdentityRow {
  std::uint16_t face_index = 0;
  std::string aligned_sha256;
  const std::vector<float>* vector = nullptr;
  std::string payload_sha256;
};

// Hashes the floats as little-endian bytes whatever the byte order of the host, so the digest can
// be compared between machines. The value 1.0 has the bits 0x3f800000 and contributes the bytes
// 00, 00, 80, 3f.
std::string vector_payload_sha256(const std::vector<float>& v) {
  std::string bytes;
  bytes.reserve(v.size() * 4);
  for (const float x : v) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
  }
  ambrisa::platform::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::expected<std::vector<IdentityRow>, std::string> prepare_identities(const CurationSignalBundle& b) {
  std::vector<IdentityRow> rows;
  // Without identity output the list is empty, and the caller then skips the embedding step.
  if (!b.face_identity) return rows;
  const auto& records = b.face_identity->value;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string aligned = records[i].aligned_input_sha256;
    const bool hex = aligned.size() == 64 && std::all_of(aligned.begin(), aligned.end(), [](unsigned char c) {
                       return std::isxdigit(c) != 0;
                     });
    if (!hex || i >= b.face_instances.size()) return Failure(kContract);
    // Upper-case digits are accepted but stored in lower case. Later comparisons in SQL are by
    // exact text, so the same hash in another case would otherwise look like different evidence.
    std::transform(aligned.begin(), aligned.end(), aligned.begin(), [](unsigned char c) { return std::tolower(c); });
    rows.push_back({b.face_instances[i].face_index, std::move(aligned), &records[i].embedding,
                    vector_payload_sha256(records[i].embedding)});
  }
  return rows;
}

// Replaces the asset's stored faces for this profile with those of the bundle. It first runs its
// checks, then deletes and upserts, and must run inside the caller's transaction: a failure
// between the deletes and the insert would otherwise leave the face set half replaced.
std::expected<void, std::string> store_face_signals(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                    const std::string& blob, const CurationSignalBundle& b) {
  const auto& face = *b.face;
  const Uuid& profile = face.profile.model_profile_id;
  // Parallel lists: entry k of each describes the same face. The SQL below zips them back into
  // rows with unnest, so they must stay equal in length and order.
  std::vector<std::string> indexes, lefts, tops, rights, bottoms, landmarks;
  for (const auto& f : b.face_instances) {
    // The field could hold up to 65535, but the database column is a signed smallint, which ends
    // at 32767.
    if (f.face_index > 32767) return Failure(kFaceGeometry);
    indexes.push_back(std::to_string(f.face_index));
    lefts.push_back(float_text(f.bounds_left));
    tops.push_back(float_text(f.bounds_top));
    rights.push_back(float_text(f.bounds_right));
    bottoms.push_back(float_text(f.bounds_bottom));
    landmarks.push_back(std::to_string(f.landmark_count));
  }
  if (face.value.detected_face_count != b.face_instances.size()) return Failure(kFaceGeometry);
  // The asset may have received another original while the analysis was running. Results for a
  // blob that is no longer its original are refused before anything is changed.
  auto current = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM assets WHERE asset_id = $1 AND space_id = $2 AND original_blob_hash = $3) AS ok",
      {asset, space, blob});
  if (!current) return db_failure(current.error());
  if (!*current->get<bool>("ok")) return Failure("a stale face-analysis job does not match the Asset's immutable source Blob");
  const std::string ix = text_array(indexes);
  // A stored face is protected when a manual or imported membership names it or a person features
  // it. It must return with the same number, bounds and landmark count, compared exactly. If
  // protected face 2 has its left edge at 0.10 and comes in at 0.11, the whole result is refused.
  auto protected_face = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM asset_face_instances stored WHERE stored.asset_id = $1 AND stored.space_id = $2 "
      "AND stored.model_profile_id = $3 AND (EXISTS (SELECT 1 FROM person_memberships m WHERE m.asset_id = $1 "
      "AND m.space_id = $2 AND m.face_profile_id = $3 AND m.face_index = stored.face_index "
      "AND m.source IN ('manual', 'import')) OR EXISTS (SELECT 1 FROM people p WHERE p.space_id = $2 "
      "AND p.featured_asset_id = $1 AND p.featured_face_profile_id = $3 AND p.featured_face_index = stored.face_index)) "
      "AND NOT EXISTS (SELECT 1 FROM unnest($4::smallint[], $5::real[], $6::real[], $7::real[], $8::real[], "
      "$9::integer[]) incoming(face_index, l, t, r, b, landmarks) WHERE incoming.face_index = stored.face_index "
      "AND incoming.l = stored.bounds_left AND incoming.t = stored.bounds_top AND incoming.r = stored.bounds_right "
      "AND incoming.b = stored.bounds_bottom AND incoming.landmarks = stored.landmark_count)) AS hit",
      {asset, space, profile, ix, text_array(lefts), text_array(tops), text_array(rights), text_array(bottoms),
       text_array(landmarks)});
  if (!protected_face) return db_failure(protected_face.error());
  if (*protected_face->get<bool>("hit")) {
    return Failure("face analysis would remove a manually assigned or featured Face Instance");
  }
  // Indexed by the numeric value of evidence_status, so the order of these texts must follow the
  // order of the enum.
  const char* status[] = {"not_evaluated", "incomplete", "comparable"};
  // The order counts: model memberships of vanished faces go before the face rows they refer to.
  // With no faces the list is "{}", nothing equals ANY of it, and all model memberships and face
  // rows of this asset and profile are deleted.
  const std::vector<std::pair<std::string_view, db::Params>> writes = {
      {"DELETE FROM person_memberships WHERE asset_id = $1 AND space_id = $2 AND face_profile_id = $3 "
       "AND source = 'model' AND NOT (face_index = ANY($4::smallint[]))",
       {asset, space, profile, ix}},
      {"INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
       "evidence_status, eyes_open_score, expression_score, evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
       "ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET space_id = EXCLUDED.space_id, "
       "source_blob_hash = EXCLUDED.source_blob_hash, detected_face_count = EXCLUDED.detected_face_count, "
       "evidence_status = EXCLUDED.evidence_status, eyes_open_score = EXCLUDED.eyes_open_score, "
       "expression_score = EXCLUDED.expression_score, evidence = EXCLUDED.evidence, computed_at = now()",
       {asset, space, profile, blob, static_cast<std::int32_t>(face.value.detected_face_count),
        std::string(status[static_cast<int>(face.value.evidence_status)]),
        face.value.eyes_open_score ? std::optional<double>(*face.value.eyes_open_score) : std::nullopt,
        face.value.expression_score ? std::optional<double>(*face.value.expression_score) : std::nullopt,
        db::Json{face.evidence.dump()}}},
      {"DELETE FROM asset_face_instances WHERE asset_id = $1 AND space_id = $2 AND model_profile_id = $3 "
       "AND NOT (face_index = ANY($4::smallint[]))",
       {asset, space, profile, ix}},
  };
  // The first failing statement ends the function, and the caller then returns without committing.
  for (const auto& [sql, params] : writes) {
    if (auto done = conn.execute(sql, params); !done) return db_failure(done.error());
  }
  // A picture without faces is a complete result: its signal row is stored with a count of zero
  // and the old faces are gone by now.
  if (b.face_instances.empty()) return {};
  // A stored face of another original keeps its values.
  auto inserted = conn.execute(
      "INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
      "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT $1, $2, $3, $4, incoming.* FROM "
      "unnest($5::smallint[], $6::real[], $7::real[], $8::real[], $9::real[], $10::integer[]) incoming "
      "ON CONFLICT (asset_id, model_profile_id, face_index) DO UPDATE SET bounds_left = EXCLUDED.bounds_left, "
      "bounds_top = EXCLUDED.bounds_top, bounds_right = EXCLUDED.bounds_right, bounds_bottom = EXCLUDED.bounds_bottom, "
      "landmark_count = EXCLUDED.landmark_count WHERE asset_face_instances.space_id = EXCLUDED.space_id "
      "AND asset_face_instances.source_blob_hash = EXCLUDED.source_blob_hash",
      {asset, space, profile, blob, ix, text_array(lefts), text_array(tops), text_array(rights), text_array(bottoms),
       text_array(landmarks)});
  if (!inserted) return db_failure(inserted.error());
  return {};
}

// Tells whether an identity profile can take these vectors: it must be made for this face profile,
// have the same dimension count and use the same number format, normalization and distance.
bool manifest_fits(const nlohmann::json& m, const Uuid& face_profile, std::size_t dimensions) {
  // Text that is not valid JSON arrives as a discarded value, since the caller parses without
  // exceptions, and is turned away here.
  if (!m.is_object()) return false;
  const auto text_is = [&m](const char* key, const char* want) {
    const auto it = m.find(key);
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  const auto compatible = m.find("compatibleFaceProfileId");
  if (compatible == m.end() || !compatible->is_string()) return false;
  const auto id = Uuid::parse(compatible->get_ref<const std::string&>());
  const auto dims = m.find("dimensions");
  // The sign is tested before the cast to size_t, where a negative count would turn into a huge
  // one. The id is tested before it is dereferenced.
  return id && *id == face_profile && dims != m.end() && dims->is_number_integer() && dims->get<std::int64_t>() >= 0 &&
         static_cast<std::size_t>(dims->get<std::int64_t>()) == dimensions && text_is("elementType", "float32") &&
         text_is("byteOrder", "little_endian") && text_is("normalization", "l2") && text_is("distance", "cosine");
}

// Adds each identity vector to its stored face, or accepts a row that is already there. The face
// rows must have been written first on the same connection, because the insert takes its values
// from them.
std::expected<void, std::string> store_identity_embeddings(db::Connection& conn, const Uuid& space, const Uuid& asset,
                                                           const std::string& blob, const Uuid& face_profile,
                                                           const Uuid& identity_profile,
                                                           const std::vector<IdentityRow>& rows,
                                                           const std::string& origin) {
  // Measures the text without surrounding white space: "  pc-1 " gives 4, and a text of spaces
  // gives 0. It serves only the length check; the origin is stored as it came.
  const auto trimmed_length = [](const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? 0 : s.find_last_not_of(" \t\r\n\f\v") - first + 1;
  };
  for (const auto& row : rows) {
    const auto& v = *row.vector;
    double sum = 0;
    // An empty vector starts out as not finite, so it fails the same test as one with more than
    // 4096 values or with a NaN.
    bool finite = !v.empty() && v.size() <= 4096;
    for (const float x : v) {
      finite = finite && std::isfinite(x);
      sum += static_cast<double>(x) * x;
    }
    const std::size_t origin_length = trimmed_length(origin);
    // The length of the vector may differ from 1 by at most 0.001. (0.6, 0.8) has length 1 and
    // passes; (0.6, 0.81) has about 1.008 and is refused.
    if (!finite || std::fabs(std::sqrt(sum) - 1.0) > 0.001 || origin_length < 1 || origin_length > 200) {
      return Failure(kIdentityVector);
    }
    // Hashes the vector again just before it is stored, so a change made since the row was
    // prepared would be noticed.
    if (vector_payload_sha256(v) != row.payload_sha256) {
      return Failure("face identity vector payload does not match its little-endian float32 SHA-256");
    }
    auto profile = conn.query_optional(
        "SELECT capability, manifest FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2",
        {identity_profile, space});
    if (!profile) return db_failure(profile.error());
    if (!*profile) return Failure("face identity model profile does not exist in this Space");
    auto capability = (**profile).get<std::string>("capability");
    auto manifest = (**profile).get<db::Json>("manifest");
    if (!capability) return db_failure(capability.error());
    if (!manifest) return db_failure(manifest.error());
    // The capability is checked together with the manifest, so that a profile registered for some
    // other kind of output cannot receive face identities.
    if (*capability != "face_identity_embedding" ||
        !manifest_fits(nlohmann::json::parse(manifest->text, nullptr, false), face_profile, v.size())) {
      return Failure("face identity profile does not match the required model, alignment, or output contract");
    }
    if (row.face_index > 32767) return Failure(kIdentityVector);
    const auto index = static_cast<std::int16_t>(row.face_index);
    // Selecting from asset_face_instances makes the insert depend on a face with this number and
    // this original. The face's area sets the seed role: 0.25 by 0.2 is 0.05 and gives 'core',
    // while 0.1 by 0.3 is 0.03 and gives 'support'. No returned row means either that the face is
    // missing or that an embedding already exists.
    auto inserted = conn.query_optional(
        "INSERT INTO face_identity_embeddings (asset_id, space_id, face_profile_id, face_index, identity_profile_id, "
        "source_blob_hash, aligned_input_sha256, embedding, vector_payload_sha256, origin_device_id, seed_role, "
        "is_visible) SELECT asset_id, space_id, model_profile_id, face_index, $5, source_blob_hash, $6, "
        "($7::real[])::vector, $8, $9, CASE WHEN (bounds_right - bounds_left) * (bounds_bottom - bounds_top) >= 0.04 "
        "THEN 'core' ELSE 'support' END, true FROM asset_face_instances WHERE asset_id = $1 AND space_id = $2 "
        "AND model_profile_id = $3 AND face_index = $4 AND source_blob_hash = $10 "
        "ON CONFLICT (asset_id, face_profile_id, face_index, identity_profile_id) DO NOTHING RETURNING true AS added",
        {asset, space, face_profile, index, identity_profile, row.aligned_sha256, db::catalog::real_array_text(v),
         row.payload_sha256, origin, blob});
    if (!inserted) return db_failure(inserted.error());
    if (*inserted) continue;
    // Separates the two reasons for an insert without a row. An existing embedding is compared by
    // source, aligned input, vector hash and dimension count.
    auto existing = conn.query_optional(
        "SELECT (source_blob_hash = $5 AND aligned_input_sha256 = $6 AND vector_payload_sha256 = $7 "
        "AND vector_dims(embedding) = $8) AS same FROM face_identity_embeddings WHERE asset_id = $1 "
        "AND face_profile_id = $2 AND face_index = $3 AND identity_profile_id = $4",
        {asset, face_profile, index, identity_profile, blob, row.aligned_sha256, row.payload_sha256,
         static_cast<std::int32_t>(v.size())});
    if (!existing) return db_failure(existing.error());
    // Nothing was inserted and nothing exists under this key, so it was the face that was missing.
    if (!*existing) return Failure("the referenced source-bound Face Instance does not exist");
    auto same = (**existing).get<bool>("same");
    if (!same) return db_failure(same.error());
    // Stored identity evidence is never replaced; this system's own devices leave it in place.
    if (!*same && origin.rfind("pc-", 0) != 0) {
      // Reached only for an origin that does not start with "pc-". With position 0, rfind looks at
      // the start of the text alone, so "my-pc-1" comes here as well.
      return Failure("the same Face Instance/Profile already has different identity evidence");
    }
  }
  return {};
}

}  // namespace

// The first face with a number keeps it, and a later duplicate moves above the highest number seen
// so far. Numbers 0, 0, 1 become 0, 1, 2: the second face takes 1, which makes the third a
// duplicate in turn. The answer is false when the new number would not fit into 16 bits.
bool normalize_face_numbering(CurationSignalBundle& bundle) {
  std::set<std::uint32_t> taken;
  std::int64_t highest = -1;
  for (auto& face : bundle.face_instances) {
    if (taken.contains(face.face_index)) {
      std::uint32_t next = static_cast<std::uint32_t>(highest + 1);
      while (taken.contains(next)) ++next;
      if (next > 65535) return false;
      face.face_index = static_cast<std::uint16_t>(next);
    }
    taken.insert(face.face_index);
    highest = std::max<std::int64_t>(highest, face.face_index);
  }
  // Done after the loop, when the numbers no longer change in this function, and also when no face
  // was renumbered, so the records are paired on each successful call.
  pair_identities(bundle);
  return true;
}

// Greedy one-to-one matching: all pairs that overlap enough are ranked, and the best ones are
// taken first. The result holds pairs of stored and incoming positions; faces without a partner do
// not appear.
std::vector<std::pair<std::size_t, std::size_t>> match_face_instances(const std::vector<FaceInstanceDetection>& stored,
                                                                      const std::vector<FaceInstanceDetection>& incoming,
                                                                      float threshold) {
  struct Candidate {
    float value;
    std::size_t s;
    std::size_t i;
  };
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < stored.size(); ++s) {
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      const float value = iou(stored[s], incoming[i]);
      // The threshold itself still counts as a match.
      if (value >= threshold) candidates.push_back({value, s, i});
    }
  }
  // Ties are broken by position, so equal overlaps give the same matches on each run.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.s != b.s ? a.s < b.s : a.i < b.i;
  });
  std::vector<bool> stored_taken(stored.size(), false);
  std::vector<bool> incoming_taken(incoming.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& c : candidates) {
    // Say stored face 0 overlaps incoming face 0 at 0.9, and stored face 1 overlaps incoming 0 at
    // 0.8 and incoming 1 at 0.7. The first pair is taken, the second is dropped but uses up stored
    // face 1, and so incoming 1 stays unmatched.
    if (stored_taken[c.s]) continue;
    stored_taken[c.s] = true;  // a candidate dropped for its incoming face still uses up the stored one
    if (incoming_taken[c.i]) continue;
    incoming_taken[c.i] = true;
    out.emplace_back(c.s, c.i);
  }
  // Returns the pairs in order of stored position instead of overlap.
  std::sort(out.begin(), out.end());
  return out;
}

// The bundle is taken by value because its faces are renumbered on the way; the caller gets back
// the copy with the numbers that were stored.
std::expected<CurationSignalBundle, std::string> store_curation_signals(const db::Pool& pool, const Uuid& space,
                                                                        const Uuid& asset, const std::string& blob,
                                                                        CurationSignalBundle b,
                                                                        const std::string& origin_device) {
  if (!normalize_face_numbering(b)) return Failure(std::string(kContract) + ": no face number is free");
  auto conn = pool.acquire();
  if (!conn) return db_failure(conn.error());
  if (auto kept = keep_stored_numbers(**conn, space, asset, blob, b); !kept) return Failure(kept.error());
  // The check comes after both numbering steps, so it judges the final numbers, and before the
  // first write, so a refused bundle stores nothing.
  if (auto refusal = curation_bundle_refusal(b)) return Failure(*refusal);

  if (b.copy_fingerprint) {
    if (auto r = register_output_profile(**conn, space, b.copy_fingerprint->profile); !r) return Failure(r.error());
    // The profile is registered by now and stays so even if the quality is refused; the
    // fingerprint row is not written.
    if (b.copy_fingerprint->value.quality > 100) return curation_value("copy fingerprint quality");
    const auto& fp = b.copy_fingerprint->value.fingerprint;
    // One row is kept for each asset and profile. A newer result overwrites it, source hash
    // included, and renews computed_at.
    auto done = (*conn)->execute(
        "INSERT INTO asset_copy_fingerprints (asset_id, space_id, model_profile_id, source_blob_hash, fingerprint, "
        "quality) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET "
        "source_blob_hash = EXCLUDED.source_blob_hash, fingerprint = EXCLUDED.fingerprint, "
        "quality = EXCLUDED.quality, computed_at = now()",
        {asset, space, b.copy_fingerprint->profile.model_profile_id, blob, db::Bytes(fp.begin(), fp.end()),
         static_cast<std::int16_t>(b.copy_fingerprint->value.quality)});
    if (!done) return db_failure(done.error());
  }
  if (b.visual_embedding) {
    if (auto r = register_output_profile(**conn, space, b.visual_embedding->profile); !r) return Failure(r.error());
    const auto& v = b.visual_embedding->value;
    // Only size and finiteness are checked. Unlike an identity vector, this one need not have unit
    // length.
    if (v.empty() || v.size() > 4096 || !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
      return curation_value("visual embedding");
    }
    // The vector travels as the text of a real array and is cast to the vector type by the
    // database.
    auto done = (*conn)->execute(
        "INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
        "VALUES ($1, $2, $3, $4, ($5::real[])::vector) ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET "
        "source_blob_hash = EXCLUDED.source_blob_hash, embedding = EXCLUDED.embedding, computed_at = now()",
        {asset, space, b.visual_embedding->profile.model_profile_id, blob, db::catalog::real_array_text(v)});
    if (!done) return db_failure(done.error());
  }
  if (b.quality) {
    if (auto r = register_output_profile(**conn, space, b.quality->profile); !r) return Failure(r.error());
    const auto& q = b.quality->value;
    for (const float s : {q.overall_score, q.sharpness_score, q.exposure_score}) {
      // The finiteness test is needed beside the range: each comparison with NaN is false, so a
      // NaN would pass the two bounds.
      if (!std::isfinite(s) || s < 0.0F || s > 1.0F) return Failure("curation scores must be finite values from zero through one");
    }
    auto done = (*conn)->execute(
        "INSERT INTO asset_quality_signals (asset_id, space_id, model_profile_id, source_blob_hash, overall_score, "
        "sharpness_score, exposure_score, evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
        "ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET source_blob_hash = EXCLUDED.source_blob_hash, "
        "overall_score = EXCLUDED.overall_score, sharpness_score = EXCLUDED.sharpness_score, "
        "exposure_score = EXCLUDED.exposure_score, evidence = EXCLUDED.evidence, computed_at = now()",
        {asset, space, b.quality->profile.model_profile_id, blob, static_cast<double>(q.overall_score),
         static_cast<double>(q.sharpness_score), static_cast<double>(q.exposure_score),
         db::Json{b.quality->evidence.dump()}});
    if (!done) return db_failure(done.error());
  }
  // Without face output the stored faces are left untouched, and identity output is not stored
  // either, since it needs a face profile to refer to.
  if (!b.face) return b;
  if (auto r = register_output_profile(**conn, space, b.face->profile); !r) return Failure(r.error());
  std::vector<IdentityRow> identities;
  if (b.face_identity) {
    if (auto r = register_output_profile(**conn, space, b.face_identity->profile); !r) return Failure(r.error());
    // Prepared before the transaction begins, so a malformed hash is refused without touching the
    // stored faces.
    auto prepared = prepare_identities(b);
    if (!prepared) return Failure(prepared.error());
    identities = std::move(*prepared);
  }
  // Faces and identities are committed together. The identity inserts read the face rows written
  // just before on this connection, and a failure in either step returns before the commit, so new
  // faces are not kept without their identities.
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

}  // namespace corbrin
