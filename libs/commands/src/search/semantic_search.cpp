/*
 * Turns a text query into a vector, ranks assets or video moments against it in the database and
 * joins each hit with its asset's summary. The query is normalized and encoded before a connection
 * is taken, so a slow model run does not hold one. The ranking fills two lists in step, ids and
 * hits, and the summary lookup joins them again by position. Failures leave as one of two kinds, a
 * readable refusal or a database error, and the caller picks its answer by that kind.
 */
#include "search/semantic_search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/db/catalog/semantic_search_rows.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"

namespace ambrisa::commands {
namespace {

using ambrisa::db::DbError;
using ambrisa::platform::Uuid;

// Shared by several causes: a bad limit or similarity, a vector that is not of unit length, a
// profile not found for the space, and a manifest that does not fit the vector. The message alone
// does not tell which one applied.
constexpr std::string_view kInvalidSearch =
    "semantic search requires a normalized query vector, valid similarity, and result size from 1 through 100";
constexpr std::string_view kUnresolved = "similar-zevir result could not be resolved in the requested Space";

SemanticError refusal(std::string_view message) { return SemanticRefusal{std::string(message)}; }

// A statement failure carries the database's text; the fixed catalog sentences are readable refusals.
SemanticError from_db(const DbError& error) {
  if (error.client()) return error;
  return SemanticRefusal{error.message()};
}

}  // namespace

std::expected<std::string, std::string> normalize_search_query(std::string_view query) {
  auto text = ambrisa::ml::normalize_semantic_query(query);
  if (!text) return std::unexpected(*text.error().text());
  return std::move(*text);
}

std::expected<SemanticSearchResult, SemanticError> semantic_search(const ambrisa::db::Pool& pool,
                                                            const SemanticRuntime& runtime, const Uuid& space_id,
                                                            SemanticTarget target, const std::string& query,
                                                            float minimum_similarity, std::uint16_t limit,
                                                            const std::optional<Uuid>& library_id) {
  auto text = normalize_search_query(query);
  if (!text) return std::unexpected(refusal("semantic query is invalid: " + text.error()));
  // Encodes the normalized text, so queries that differ only in their spacing reach the model
  // layer as the same text.
  auto embedding = runtime.encode_text(*text);
  if (!embedding) return std::unexpected(refusal(embedding.error()));
  const Uuid profile = runtime.model_profile_id();
  // The bounds are inclusive: limits 1 and 100 and similarities 0 and 1 pass. The finite test is
  // needed for NaN, for which both comparisons with 0 and 1 are false. These checks follow the
  // encoding, so an encoder failure is reported ahead of a bad limit.
  if (limit < 1 || limit > 100 || !std::isfinite(minimum_similarity) || minimum_similarity < 0 ||
      minimum_similarity > 1 || !ambrisa::db::catalog::is_unit_embedding(*embedding)) {
    return std::unexpected(refusal(kInvalidSearch));
  }
  // Entry i of ids belongs to entry i of hits. Each push to one needs a push to the other.
  std::vector<Uuid> ids;
  std::vector<SemanticSearchHit> hits;
  std::string profile_version;
  // The ranking holds one pooled connection, returned before the cards are read.
  auto ranked = [&]() -> std::expected<void, SemanticError> {
  // The connection lives in this lambda and ends with it. The summary lookup takes the pool
  // itself, and would otherwise ask for a second connection while this one is still held.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(from_db(conn.error()));
  auto profile_row = ambrisa::db::catalog::fetch_semantic_profile_version(**conn, profile, space_id);
  if (!profile_row) return std::unexpected(from_db(profile_row.error()));
  if (!*profile_row) return std::unexpected(refusal(kInvalidSearch));
  // Compares the profile's manifest with the length of the vector before the vector is sent to a
  // ranking statement.
  if (!ambrisa::db::catalog::semantic_manifest_fits((*profile_row)->manifest, embedding->size())) {
    return std::unexpected(refusal(kInvalidSearch));
  }
  profile_version = std::move((*profile_row)->profile_version);
  if (target == SemanticTarget::assets) {
    // Two sizes go down, five times the limit and the limit itself: a limit of 20 sends 100 and
    // 20, and the largest limit sends 500 and 100.
    auto ranked_assets = ambrisa::db::catalog::rank_semantic_assets(
        **conn, {space_id, profile, *embedding, static_cast<std::size_t>(limit) * 5,
                 static_cast<double>(minimum_similarity), limit, library_id});
    if (!ranked_assets) return std::unexpected(from_db(ranked_assets.error()));
    for (const auto& hit : *ranked_assets) {
      ids.push_back(hit.asset_id);
      // The summary stays empty until the join below, and the three times stay zero because an
      // asset hit has none.
      hits.push_back({{}, static_cast<float>(hit.similarity), 0, 0, 0});
    }
    return {};
  }
  auto moments = ambrisa::db::catalog::rank_semantic_moments(
      **conn, {space_id, profile, *embedding, static_cast<std::size_t>(limit) * 5,
               static_cast<double>(minimum_similarity), limit, library_id});
  if (!moments) return std::unexpected(from_db(moments.error()));
  for (const auto& moment : *moments) {
    // An identifier may occur more than once here, when several moments come from one asset.
    ids.push_back(moment.asset_id);
    hits.push_back({{}, static_cast<float>(moment.similarity), moment.start_seconds, moment.end_seconds,
                    moment.representative_seconds});
  }
  return {};
  }();
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  auto cards = ambrisa::db::catalog::fetch_asset_details(pool, space_id, ids);
  if (!cards) return std::unexpected(from_db(cards.error()));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Looked up by identifier because the cards need not match the hits in order or number. Two
    // moments of one asset both find the same card.
    auto found = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.asset_id == ids[i]; });
    // One hit without a summary refuses the whole search, where ocr_search_command leaves such a
    // hit out.
    if (found == cards->end()) return std::unexpected(refusal(kUnresolved));
    hits[i].asset = *found;
  }
  return SemanticSearchResult{profile, std::move(profile_version), std::move(hits)};
}

}  // namespace ambrisa::commands
