/*
 * Rebuilds the suggested people of a space by clustering the stored face vectors of one identity
 * profile. The run loads the visible faces grouped by profile, picks the requested group, has the
 * grouping object check the profile, and stops early with a status when faces are too few or
 * analysis is unfinished. Otherwise it hands the vectors out under text ids, maps the returned
 * clusters back to faces through those ids, and passes the result to the projection rebuild.
 * Loading and the completeness check each take their own pool connection, so the steps do not
 * share one transaction.
 */
#include "ambrisa/db/catalog/people_suggestions.hpp"

#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using Clock = std::chrono::steady_clock;

// Each suggested member is written with this one value, whatever similarity placed it in its
// cluster.
constexpr float kSuggestedConfidence = 0.9F;
constexpr std::string_view kIdentityCapability = "face_identity_embedding";

// One row of the face query. The profile version and manifest come back on each row, but a group
// keeps only those of its first row.
struct LoadedRow {
  FaceIdentityRow face;
  std::string profile_version;
  Json manifest;
};

// Turns a query row into a face and rejects stored data that later steps could not use: a negative
// index, a malformed blob hash or an unreadable vector. One bad row fails the whole load, because
// the caller returns the first error it meets.
std::expected<LoadedRow, DbError> read_face_row(const Row& row) {
  RowReader r(row);
  LoadedRow loaded;
  loaded.face.identity_profile_id = r.get<Uuid>("identity_profile_id");
  loaded.profile_version = r.get<std::string>("profile_version");
  loaded.manifest = r.get<Json>("manifest");
  loaded.face.asset_id = r.get<Uuid>("asset_id");
  loaded.face.face_profile_id = r.get<Uuid>("face_profile_id");
  loaded.face.face_index = r.get<std::int16_t>("face_index");
  loaded.face.source_blob_hash = r.get<std::string>("source_blob_hash");
  loaded.face.aligned_input_sha256 = r.get<std::string>("aligned_input_sha256");
  loaded.face.seed_role = r.get<std::string>("seed_role");
  loaded.face.is_visible = r.get<bool>("is_visible");
  loaded.face.normalized_face_area = r.get<float>("normalized_face_area");
  const auto vector_text = r.get<std::string>("vector_text");
  // The column reads above are checked together here, so no value may be relied on before this
  // line.
  if (!r.ok()) return std::unexpected(r.error());
  if (loaded.face.face_index < 0) return std::unexpected(DbError(DbErrorCode::InvalidFaceIdentityEmbedding));
  // The hash is parsed only to reject a malformed one; the face keeps the text form.
  auto hash = parse_blob_hash(loaded.face.source_blob_hash);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto vector = parse_vector_text(vector_text);
  if (!vector) return std::unexpected(DbError(DbErrorCode::InvalidFaceIdentityEmbedding));
  loaded.face.vector = std::move(*vector);
  return loaded;
}

// The statement has to name its count column n, since that is the column read back.
std::expected<std::int64_t, DbError> count_of(Connection& conn, std::string_view sql, const Params& params) {
  auto row = conn.query_one(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->get<std::int64_t>("n");
}

// Whole milliseconds, rounded down: 1999 microseconds is reported as 1. A negative span gives 0,
// because the cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point started) {
  const auto elapsed = Clock::now() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Fills the part shared by all outcomes that are not failures. With a null group the profile id
// and version keep their defaults, which happens when no loaded face has the requested profile.
PeopleSuggestionReport report(std::string status, std::string method, const IdentityProfileGroup* group,
                              Clock::time_point started) {
  PeopleSuggestionReport out;
  out.status = std::move(status);
  out.method = std::move(method);
  if (group != nullptr) {
    out.identity_profile_id = group->identity_profile_id;
    out.profile_version = group->profile_version;
  }
  out.duration_ms = elapsed_ms(started);
  return out;
}

std::unexpected<PeopleSuggestionFailure> fail(std::string message) {
  return std::unexpected(PeopleSuggestionFailure{.message = std::move(message), .database = false});
}
// Being a DbError is not enough to set the database flag; it is set only when the error carries a
// client.
std::unexpected<PeopleSuggestionFailure> fail(const DbError& error) {
  return std::unexpected(PeopleSuggestionFailure{.message = error.message(), .database = error.client() != nullptr});
}

// Joins the asset id and the face index, as in "<asset>:2" for index 2. The face profile is not
// part of the id, so ids can be compared only within a run, where the query fixes a single face
// profile.
std::string face_instance_id(const FaceIdentityRow& face) {
  return face.asset_id.to_string() + ":" + std::to_string(face.face_index);
}

}  // namespace

std::expected<std::vector<IdentityProfileGroup>, DbError> load_face_identity_groups(const Pool& pool,
                                                                                    const Uuid& space_id,
                                                                                    const Uuid& face_profile_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = (*conn)->query(
      "SELECT embedding.identity_profile_id, profile.profile_version, profile.manifest, embedding.asset_id, "
      "embedding.face_profile_id, embedding.face_index, embedding.source_blob_hash, embedding.aligned_input_sha256, "
      "embedding.seed_role, embedding.is_visible, (instance.bounds_right - instance.bounds_left) * "
      "(instance.bounds_bottom - instance.bounds_top) AS normalized_face_area, embedding.embedding::text AS "
      "vector_text FROM face_identity_embeddings embedding JOIN asset_face_instances instance ON instance.asset_id = "
      "embedding.asset_id AND instance.space_id = embedding.space_id AND instance.face_index = embedding.face_index "
      "AND instance.source_blob_hash = embedding.source_blob_hash AND instance.model_profile_id = "
      "embedding.face_profile_id JOIN model_profiles profile ON profile.model_profile_id = "
      "embedding.identity_profile_id AND profile.space_id = embedding.space_id JOIN library_presentation_assets asset "
      "ON asset.asset_id = embedding.asset_id AND asset.space_id = embedding.space_id AND asset.original_blob_hash = "
      "embedding.source_blob_hash WHERE embedding.space_id = $1 AND embedding.face_profile_id = $2 AND "
      "embedding.is_visible = true AND asset.trashed_at IS NULL AND asset.is_archived = false AND EXISTS (SELECT 1 "
      "FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
      "file.relative_path = source.relative_path WHERE source.asset_id = asset.asset_id AND file.state <> "
      "'missing') ORDER BY embedding.identity_profile_id, embedding.asset_id, embedding.face_index",
      {space_id, face_profile_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An ordered map makes the groups come out sorted by profile id, while the query order keeps
  // faces sorted by asset and index inside each group.
  std::map<Uuid, IdentityProfileGroup> groups;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto loaded = read_face_row((*rows)[i]);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto [at, created] = groups.try_emplace(loaded->face.identity_profile_id);
    // The row's version and manifest are moved out only for a new group; the face is moved last
    // because its profile id is needed first.
    if (created) {
      at->second.identity_profile_id = loaded->face.identity_profile_id;
      at->second.profile_version = std::move(loaded->profile_version);
      at->second.manifest = std::move(loaded->manifest);
    }
    at->second.faces.push_back(std::move(loaded->face));
  }
  std::vector<IdentityProfileGroup> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) out.push_back(std::move(group));
  return out;
}

// Answers true only when no analysis job for the identity profile is queued or running and each
// eligible asset has a face signal for its current content. Both tests are needed: an empty queue
// alone does not show that the assets were ever analysed.
std::expected<bool, DbError> face_analysis_complete(const Pool& pool, const Uuid& space_id, const Uuid& face_profile_id,
                                                    const Uuid& identity_profile_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto busy = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM jobs WHERE space_id = $1 AND kind = 'analyze_curation_asset' AND state IN "
      "('queued', 'running') AND payload->'analysisProfiles' @> to_jsonb(ARRAY[$2::text])) AS busy",
      {space_id, identity_profile_id.to_string()});
  if (!busy) return std::unexpected(std::move(busy.error()));
  auto is_busy = busy->get<bool>("busy");
  if (!is_busy) return std::unexpected(std::move(is_busy.error()));
  if (*is_busy) return false;
  // Both counts share this text, so they cannot drift apart on what is eligible. It uses only $1;
  // the second count appends its own condition with $2.
  constexpr std::string_view kEligible =
      "FROM library_presentation_assets asset JOIN thumbnail_artifacts thumbnail ON thumbnail.asset_id = "
      "asset.asset_id AND thumbnail.tier = 'grid' AND thumbnail.source_blob_hash = asset.original_blob_hash WHERE "
      "asset.space_id = $1 AND asset.trashed_at IS NULL AND asset.media_kind IN ('image', 'raw_image', "
      "'live_zevir')";
  auto eligible = count_of(**conn, std::string("SELECT count(*) AS n ") + std::string(kEligible), {space_id});
  if (!eligible) return std::unexpected(std::move(eligible.error()));
  // Without this, a space with nothing eligible would compare 0 with 0 and pass as complete.
  if (*eligible == 0) return false;
  auto analysed = count_of(**conn,
                           std::string("SELECT count(DISTINCT asset.asset_id) AS n ") + std::string(kEligible) +
                               " AND EXISTS (SELECT 1 FROM asset_face_signals signal WHERE signal.asset_id = "
                               "asset.asset_id AND signal.model_profile_id = $2 AND signal.source_blob_hash = "
                               "asset.original_blob_hash)",
                           {space_id, face_profile_id});
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  // With 10 eligible assets and 9 analysed, this is false and the rebuild reports warming_up.
  return *analysed == *eligible;
}

// Too few faces and unfinished analysis are normal results with a status, while bad settings, a
// rejected profile and query errors are failures. Nothing is written before
// rebuild_people_projection, so an early return leaves the earlier projection as it was.
std::expected<PeopleSuggestionReport, PeopleSuggestionFailure> run_people_suggestion_rebuild(
    const Pool& pool, const Uuid& space_id, const Uuid& face_profile_id, const Uuid& identity_profile_id,
    const std::optional<std::string>& method, const FaceIdentityGrouping* grouping) {
  const Clock::time_point started = Clock::now();
  auto method_name = parse_people_grouping_method(method);
  if (!method_name) return fail(std::move(method_name.error()));

  auto groups = load_face_identity_groups(pool, space_id, face_profile_id);
  if (!groups) return fail(groups.error());
  // Points into groups, which therefore has to stay alive and unmodified until the end of the run.
  const IdentityProfileGroup* group = nullptr;
  for (const auto& candidate : *groups) {
    if (candidate.identity_profile_id == identity_profile_id) group = &candidate;
  }
  if (group == nullptr) return report("not_enough_faces", *method_name, nullptr, started);
  // Clustering needs at least two faces. This comes before the null check on grouping, so a space
  // with 0 or 1 faces gets a status even where no grouping is available.
  if (group->faces.size() < 2) return report("not_enough_faces", *method_name, group, started);

  if (grouping == nullptr) return fail("face identity grouping is not available");
  const FaceIdentityProfile profile{.identity_profile_id = group->identity_profile_id,
                                    .capability = std::string(kIdentityCapability),
                                    .profile_version = group->profile_version,
                                    .manifest = group->manifest,
                                    .face_profile_id = face_profile_id};
  auto checked = grouping->check_profile(profile);
  if (!checked) return fail(std::move(checked.error()));

  // Clustering a partly analysed library would build people from whichever faces happened to be
  // ready, so the run stops here until the analysis is done.
  auto complete = face_analysis_complete(pool, space_id, face_profile_id, group->identity_profile_id);
  if (!complete) return fail(complete.error());
  if (!*complete) return report("warming_up", *method_name, group, started);

  std::vector<FaceClusteringInput> inputs;
  inputs.reserve(group->faces.size());
  // Holds pointers to the faces in the group, used to turn member ids back into assets and indexes
  // after clustering.
  std::unordered_map<std::string, const FaceIdentityRow*> faces_by_id;
  for (const auto& face : group->faces) {
    // The query already selects visible rows only; this repeats the rule and adds the role rule,
    // and a single offending face fails the run.
    if ((face.seed_role != "core" && face.seed_role != "support") || !face.is_visible) {
      return fail("database returned an invalid face seed role");
    }
    std::string id = face_instance_id(face);
    // The map takes a copy of the id, because the next statement moves it into the input.
    faces_by_id.emplace(id, &face);
    inputs.push_back({.face_instance_id = std::move(id),
                      .source_blob_hash = face.source_blob_hash,
                      .aligned_input_sha256 = face.aligned_input_sha256,
                      .vector = face.vector,
                      .space_id = space_id,
                      .identity_profile_id = group->identity_profile_id});
  }

  auto similarity = read_face_similarity_threshold("AMBRISA_FACE_TEV_SIMILARITY");
  if (!similarity) return fail(std::move(similarity.error()));
  auto border = read_face_similarity_threshold("AMBRISA_FACE_TEV_BORDER_SIMILARITY");
  if (!border) return fail(std::move(border.error()));
  const FaceClusteringPolicy policy{.similarity_threshold = *similarity, .border_similarity = *border};
  auto clusters = grouping->cluster(profile, inputs, policy);
  if (!clusters) return fail(std::move(clusters.error()));

  // Member ids go back to faces; an id the rebuild did not hand out is
  // dropped, and so is a cluster left without members.
  std::vector<PeopleProjectionGroup> projected;
  for (const auto& cluster : *clusters) {
    PeopleProjectionGroup people_group{.identity_profile_id = group->identity_profile_id, .members = {}};
    for (const auto& member : cluster) {
      const auto found = faces_by_id.find(member);
      if (found == faces_by_id.end()) continue;
      // The cast to unsigned keeps the value, since read_face_row has refused negative indexes.
      people_group.members.push_back({.confidence = kSuggestedConfidence,
                                      .asset_id = found->second->asset_id,
                                      .face_profile_id = face_profile_id,
                                      .face_index = static_cast<std::uint16_t>(found->second->face_index)});
    }
    if (!people_group.members.empty()) projected.push_back(std::move(people_group));
  }
  // Called even when projected is empty, so the projection also learns of a run that found no
  // clusters.
  auto summary = rebuild_people_projection(pool, space_id, group->identity_profile_id, projected);
  if (!summary) return fail(summary.error());

  // The status follows the cluster count from the projection, not the number of groups passed in,
  // so a run whose groups all come to nothing there is still not_enough_faces.
  PeopleSuggestionReport out =
      report(summary->clusters > 0 ? "ready" : "not_enough_faces", *method_name, group, started);
  out.clusters = summary->clusters;
  out.suggested_memberships_inserted = summary->suggested_memberships_inserted;
  out.suggested_memberships_updated = summary->suggested_memberships_updated;
  out.suggested_memberships_removed = summary->suggested_memberships_removed;
  out.manual_conflicts_skipped = summary->manual_conflicts_skipped;
  out.duration_ms = elapsed_ms(started);
  return out;
}

}  // namespace ambrisa::db::catalog
