/*
 * Checks unit-length float vectors against a model profile's manifest, stores them as asset or
 * video moment embeddings, and ranks assets by cosine distance to a query vector. Both stores
 * insert by selecting from the asset row, so an absent asset or a different blob hash selects
 * nothing and ends in the same refusal as a bad vector. Ranking depends on planner and HNSW
 * settings that live only as long as a transaction, so the settings and the ranking statement must
 * run in the same one.
 */
#include "ambrisa/db/catalog/semantic_embeddings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ambrisa::db::catalog {
namespace {

constexpr std::size_t kMaxDimensions = 4096;

// One code covers a missing profile, an unfit manifest, a bad vector and an asset that does not
// match, so a caller cannot tell them apart. Failures of the database itself are passed on with
// their own error instead.
DbError refusal() { return DbError(DbErrorCode::InvalidSemanticEmbedding); }

// Writes the PostgreSQL array form, such as {0.5,-0.25}. Without a precision, to_chars gives the
// shortest text that reads back as the same float, whatever the locale, and that fits easily in 32
// bytes.
std::string real_array_literal(std::span<const float> values) {
  std::string out = "{";
  char buffer[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
    out.append(buffer, ec == std::errc{} ? end : buffer);
  }
  out.push_back('}');
  return out;
}

// For this transaction only: the HNSW search keeps the whole candidate list
// in view and scans on, in order, while filtered-out rows leave it short. Sorts
// are priced out as well: the planner has no statistics on the index's
// dimension predicate, guesses that a few hundred rows match it, and would
// read and sort every stored vector (a full scan at 100k vectors) instead of
// walking the index in distance order.
std::expected<void, DbError> prepare_index_search(Connection& conn, std::size_t candidates) {
  // 10 candidates are raised to 40 and 5000 are cut to 1000, the largest value pgvector accepts
  // for hnsw.ef_search; 200 stays 200.
  const std::string ef = std::to_string(std::clamp<std::size_t>(candidates, 40, 1000));
  // The third argument, true, makes each setting local to the transaction. Outside an explicit
  // transaction they would end with this statement and the ranking query would run without them.
  auto set = conn.query("SELECT set_config('hnsw.ef_search', $1, true), "
                        "set_config('hnsw.iterative_scan', 'strict_order', true), "
                        "set_config('enable_sort', 'off', true)",
                        {ef});
  if (!set) return std::unexpected(set.error());
  return {};
}

}  // namespace

// Accepts 1 to 4096 finite values whose Euclidean length is within 0.001 of 1. {0.6, 0.8} has
// length 1 and passes; {0.6, 0.6} has length about 0.849 and fails. Summing in double keeps the
// rounding error of thousands of float squares far below the tolerance.
bool is_unit_embedding(std::span<const float> values) {
  if (values.empty() || values.size() > kMaxDimensions) return false;
  double sum = 0;
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  const double norm = std::sqrt(sum);
  return std::isfinite(norm) && std::fabs(norm - 1.0) <= 0.001;
}

bool semantic_manifest_fits(const Json& manifest_text, std::size_t dimensions) {
  // With exceptions switched off, malformed text comes back as a discarded value, so it counts as
  // an unfit manifest and does not throw.
  const auto manifest = nlohmann::json::parse(manifest_text.text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return false;
  const auto dims = manifest.find("dimensions");
  if (dims == manifest.end()) return false;
  // A fractional or floating-point number such as 1024.0 is refused, and so is a negative one. The
  // sign has to be tested before the unsigned read below, where -1 would wrap to a huge value.
  const bool whole = dims->is_number_unsigned() || (dims->is_number_integer() && dims->get<std::int64_t>() >= 0);
  if (!whole || dims->get<std::uint64_t>() != dimensions) return false;
  // The type test must come before get_ref, which throws when the value is not a string.
  const auto is_text = [&](const char* key, std::string_view expected) {
    const auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!is_text("elementType", "float32") || !is_text("normalization", "l2") || !is_text("distance", "cosine")) {
    return false;
  }
  const auto aligned = manifest.find("textImageAligned");
  return aligned != manifest.end() && aligned->is_boolean() && aligned->get<bool>();
}

// pgvector's text form differs from the array form only in its brackets, so {0.6,0.8} becomes
// [0.6,0.8]. The array literal is at least "{}", so both ends exist even for an empty span.
std::string vector_literal(std::span<const float> values) {
  std::string out = real_array_literal(values);
  out.front() = '[';
  out.back() = ']';
  return out;
}

// The space's semantic_embedding profile exists and its manifest fits vectors
// of `dimensions` values; else the store's refusal.
static std::expected<void, DbError> profile_fits(Connection& conn, const Uuid& model_profile_id, const Uuid& space_id,
                                                 std::size_t dimensions) {
  // Matching on space_id as well makes a profile that belongs to another space look the same as
  // one that does not exist.
  auto profile = conn.query_optional(
      "SELECT manifest FROM model_profiles WHERE model_profile_id = $1 AND space_id = $2 "
      "AND capability = 'semantic_embedding'",
      {model_profile_id, space_id});
  if (!profile) return std::unexpected(profile.error());
  // The outer result tells whether the query ran, the inner one whether a row was found; only the
  // second case is a refusal.
  if (!*profile) return std::unexpected(refusal());
  auto manifest = (**profile).get<Json>("manifest");
  if (!manifest) return std::unexpected(manifest.error());
  if (!semantic_manifest_fits(*manifest, dimensions)) return std::unexpected(refusal());
  return {};
}

std::expected<void, DbError> store_semantic_embedding(Connection& conn, const Uuid& asset_id, const Uuid& space_id,
                                                      const Uuid& model_profile_id, const std::string& source_blob,
                                                      std::span<const float> embedding) {
  if (auto fits = profile_fits(conn, model_profile_id, space_id, embedding.size()); !fits) return fits;
  if (!is_unit_embedding(embedding)) return std::unexpected(refusal());
  // The SELECT yields a row only if the asset is in the space and its original blob is still
  // source_blob. RETURNING gives a row for an insert and for an update alike, so an empty result
  // means that nothing was stored. The conflict key holds one vector per asset and profile:
  // storing again replaces the vector and its hash.
  auto stored = conn.query_optional(
      "INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
      "SELECT asset_id, space_id, $3, original_blob_hash, ($5::real[])::vector FROM assets "
      "WHERE asset_id = $1 AND space_id = $2 AND original_blob_hash = $4 "
      "ON CONFLICT (asset_id, model_profile_id) DO UPDATE SET source_blob_hash = EXCLUDED.source_blob_hash, "
      "embedding = EXCLUDED.embedding, computed_at = now() RETURNING asset_id",
      {asset_id, space_id, model_profile_id, source_blob, real_array_literal(embedding)});
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(refusal());
  return {};
}

std::expected<void, DbError> store_video_moment_embedding(Connection& conn, const VideoMomentRecord& moment) {
  // Requires 0 <= start <= representative <= end with start strictly before end, all finite. Start
  // 4, end 6, representative 5 passes; start 4, end 4 does not, as the moment would have no
  // length.
  const bool times_fit = std::isfinite(moment.start_seconds) && std::isfinite(moment.end_seconds) &&
                         moment.start_seconds < moment.end_seconds && moment.start_seconds >= 0 &&
                         std::isfinite(moment.representative_seconds) &&
                         moment.start_seconds <= moment.representative_seconds &&
                         moment.representative_seconds <= moment.end_seconds;
  if (moment.chunk_ordinal < 0 || !times_fit || !is_unit_embedding(moment.embedding)) return std::unexpected(refusal());
  if (auto fits = profile_fits(conn, moment.model_profile_id, moment.space_id, moment.embedding.size()); !fits) {
    return fits;
  }
  // Here the blob hash is part of the conflict key, unlike for asset embeddings, so moments of an
  // earlier blob are kept beside the new ones. Storing the same chunk and sample of the same blob
  // again overwrites the times and the vector.
  auto stored = conn.query_optional(
      "INSERT INTO video_moment_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, chunk_ordinal, "
      "sample_ordinal, start_seconds, end_seconds, representative_seconds, embedding) "
      "SELECT asset_id, space_id, $3, original_blob_hash, $5, $6, $7, $8, $9, ($10::real[])::vector FROM assets "
      "WHERE asset_id = $1 AND space_id = $2 AND original_blob_hash = $4 AND media_kind = 'video' "
      "ON CONFLICT (asset_id, model_profile_id, source_blob_hash, chunk_ordinal, sample_ordinal) DO UPDATE SET "
      "start_seconds = EXCLUDED.start_seconds, end_seconds = EXCLUDED.end_seconds, "
      "representative_seconds = EXCLUDED.representative_seconds, embedding = EXCLUDED.embedding, "
      "computed_at = now() RETURNING asset_id",
      {moment.asset_id, moment.space_id, moment.model_profile_id, moment.source_blob, moment.chunk_ordinal,
       moment.sample_ordinal, moment.start_seconds, moment.end_seconds, moment.representative_seconds,
       real_array_literal(moment.embedding)});
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(refusal());
  return {};
}

// Applies the settings rank_semantic_assets uses, for a caller that runs the ranking statement
// itself. The caller must already be in a transaction and run the statement before it ends.
std::expected<void, DbError> prepare_semantic_ranking(Connection& conn, std::size_t candidates) {
  return prepare_index_search(conn, candidates);
}

std::string semantic_asset_ranking_statement(std::size_t dimensions) {
  // The vector expression and the dimension predicate are written exactly as
  // the partial HNSW indexes declare them, so the planner can order by them.
  // The index orders by distance alone; equal distances are put in asset
  // order by the final sort.
  const std::string d = std::to_string(dimensions);
  // A type modifier such as vector(768) cannot be a bound parameter, so the dimension is written
  // into the SQL text itself.
  const std::string distance = "(e.embedding::vector(" + d + ")) <=> $3::vector(" + d + ")";
  // The inner query takes the $4 nearest visible assets, and only then does the outer one drop
  // those below similarity $5 and cut to $6, so a strict threshold can leave fewer than $6 hits.
  // Similarity is 1 - distance held to 0..1: distance 0.3 gives 0.7, distance 1.4 gives 0. The
  // join on the blob hash passes over vectors computed from an earlier original, and a null $7
  // means any library.
  return "WITH candidates AS MATERIALIZED (SELECT e.asset_id, " + distance +
         " AS distance FROM asset_visual_embeddings e JOIN library_presentation_assets a ON a.asset_id = e.asset_id "
         "AND a.space_id = e.space_id AND a.original_blob_hash = e.source_blob_hash WHERE e.space_id = $1 AND "
         "e.model_profile_id = $2 AND vector_dims(e.embedding) = " + d +
         " AND a.trashed_at IS NULL AND a.is_archived = false AND EXISTS (SELECT 1 FROM asset_sources source JOIN "
         "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
         "WHERE source.asset_id = a.asset_id AND file.state <> 'missing' AND ($7::uuid IS NULL OR EXISTS (SELECT 1 "
         "FROM library_source_bindings binding WHERE binding.source_id = source.library_id AND binding.library_id = "
         "$7::uuid))) ORDER BY " + distance + " LIMIT $4) SELECT asset_id, LEAST(GREATEST(1 - distance, "
         "0), 1)::float8 AS similarity FROM candidates WHERE LEAST(GREATEST(1 - distance, 0), 1) >= $5 ORDER BY "
         "distance, asset_id LIMIT $6";
}

std::expected<std::vector<SemanticAssetHit>, DbError> rank_semantic_assets(Connection& conn,
                                                                           const SemanticRankingRequest& request) {
  if (!is_unit_embedding(request.query) || request.limit == 0 || request.candidates == 0 ||
      !std::isfinite(request.minimum_similarity)) {
    return std::unexpected(DbError(DbErrorCode::InvalidSemanticSearch));
  }
  // set_config needs a transaction to last into the next query, so one is begun here unless the
  // caller has one open. In that case the settings stay in force until the caller's transaction
  // ends.
  std::optional<Transaction> own;
  if (!conn.in_transaction()) {
    auto begun = Transaction::begin(conn);
    if (!begun) return std::unexpected(begun.error());
    own.emplace(std::move(*begun));
  }
  if (auto widened = prepare_index_search(conn, request.candidates); !widened) {
    return std::unexpected(widened.error());
  }
  auto rows = conn.query(semantic_asset_ranking_statement(request.query.size()),
                         {request.space_id, request.model_profile_id, vector_literal(request.query),
                          static_cast<std::int64_t>(request.candidates), request.minimum_similarity,
                          static_cast<std::int64_t>(request.limit), request.library_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<SemanticAssetHit> hits;
  hits.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    auto similarity = row.get<double>("similarity");
    if (!similarity) return std::unexpected(similarity.error());
    hits.push_back({*id, *similarity});
  }
  // Only a transaction begun here is committed; the caller's stays open for the caller to finish.
  if (own) {
    if (auto done = own->commit(); !done) return std::unexpected(done.error());
  }
  return hits;
}

}  // namespace ambrisa::db::catalog
