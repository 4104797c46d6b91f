#include "status/space_status.hpp"
#include "common/families.hpp"

#include <string>
#include <vector>

#include "ambrisa/db/value.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::commands {

struct ComputeWorkerSummary {
  ambrisa::platform::Uuid worker_id;
  std::string display_name;
  std::string platform;
  std::string architecture;
  std::vector<std::string> capabilities;
  std::vector<ambrisa::platform::Uuid> model_profile_ids;
  bool online = false;
  ambrisa::db::Timestamp registered_at{};
  ambrisa::db::Timestamp last_seen_at{};
  ambrisa::db::Timestamp lease_expires_at{};
};

inline const auto& describe(ambrisa::json::Tag<ComputeWorkerSummary>) {
  namespace json = ambrisa::json;
  using W = ComputeWorkerSummary;
  static const auto d = json::record<W>(
      "ComputeWorkerSummary", json::lenient, json::field("workerId", &W::worker_id),
      json::field("displayName", &W::display_name), json::field("platform", &W::platform),
      json::field("architecture", &W::architecture), json::field("capabilities", &W::capabilities),
      json::field("modelProfileIds", &W::model_profile_ids), json::field("online", &W::online),
      json::field("registeredAt", &W::registered_at), json::field("lastSeenAt", &W::last_seen_at),
      json::field("leaseExpiresAt", &W::lease_expires_at));
  return d;
}

namespace {

using ambrisa::db::DbError;
using ambrisa::platform::Uuid;

// The built-in visual embedding profile whose index the status counts.
constexpr std::string_view kVisualEmbeddingProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";


std::expected<ambrisa::db::QueryResult, DbError> run(const ambrisa::db::Pool& pool, std::string_view sql,
                                                     const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query(std::string(sql), params);
}

template <class T>
std::expected<T, DbError> json_column(const ambrisa::db::Row& row, const char* column) {
  auto text = row.get<std::string>(column);
  if (!text) return std::unexpected(text.error());
  auto value = ambrisa::json::read_text<T>(*text);
  if (!value) return std::unexpected(DbError(ambrisa::db::JsonError{value.error().message}));
  return std::move(*value);
}

std::expected<ComputeWorkerSummary, DbError> decode_worker_row(const ambrisa::db::Row& row) {
  ComputeWorkerSummary w;
  auto id = row.get<Uuid>("worker_id");
  if (!id) return std::unexpected(id.error());
  w.worker_id = *id;
  for (auto [column, target] : {std::pair{"display_name", &w.display_name}, std::pair{"platform", &w.platform},
                                std::pair{"architecture", &w.architecture}}) {
    auto text = row.get<std::string>(column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto capabilities = json_column<std::vector<std::string>>(row, "capabilities");
  if (!capabilities) return std::unexpected(capabilities.error());
  w.capabilities = std::move(*capabilities);
  auto profiles = json_column<std::vector<Uuid>>(row, "model_profile_ids");
  if (!profiles) return std::unexpected(profiles.error());
  w.model_profile_ids = std::move(*profiles);
  auto online = row.get<bool>("online");
  if (!online) return std::unexpected(online.error());
  w.online = *online;
  for (auto [column, target] : {std::pair{"registered_at", &w.registered_at}, std::pair{"last_seen_at", &w.last_seen_at},
                                std::pair{"lease_expires_at", &w.lease_expires_at}}) {
    auto at = row.get<ambrisa::db::Timestamp>(column);
    if (!at) return std::unexpected(at.error());
    *target = *at;
  }
  return w;
}

}  // namespace

CommandResult people_authority_revision_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto rows = run(**pool, "SELECT revision FROM people_authorities WHERE space_id = $1", {call.context.space});
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  if (rows->empty()) return nlohmann::json(std::int64_t{0});
  auto revision = (*rows)[0].get<std::int64_t>("revision");
  if (!revision) return std::unexpected(catalog_failure(revision.error()));
  return nlohmann::json(*revision);
}

CommandResult compute_workers_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto rows = run(**pool,
                  "SELECT worker_id, display_name, platform, architecture, capabilities::text AS capabilities, "
                  "model_profile_ids::text AS model_profile_ids, registered_at, last_seen_at, lease_expires_at, "
                  "lease_expires_at > now() AS online FROM compute_workers WHERE space_id = $1 ORDER BY online DESC, "
                  "last_seen_at DESC, worker_id",
                  {call.context.space});
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : *rows) {
    auto worker = decode_worker_row(row);
    if (!worker) return std::unexpected(catalog_failure(worker.error()));
    out.push_back(ambrisa::json::write_value(*worker));
  }
  return out;
}

CommandResult semantic_index_status_command(const CommandCall& call) {
  static const auto kProfile = Uuid::parse(kVisualEmbeddingProfile);
  if (!kProfile) return std::unexpected(command_errors::InvalidRequest{"built-in profile ID is invalid"});
  COMMAND_TRY(pool, command_pool(call.context));
  auto rows = run(
      **pool,
      "WITH eligible AS MATERIALIZED (SELECT a.asset_id, a.original_blob_hash FROM library_presentation_assets a WHERE "
      "a.space_id = $1 AND a.trashed_at IS NULL AND a.is_archived = false AND a.media_kind IN ('image', 'raw_image', "
      "'live_zevir') AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = "
      "source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND "
      "file.state <> 'missing')), indexed AS MATERIALIZED (SELECT eligible.asset_id FROM eligible WHERE EXISTS "
      "(SELECT 1 FROM asset_visual_embeddings embedding WHERE embedding.asset_id = eligible.asset_id AND "
      "embedding.space_id = $1 AND embedding.model_profile_id = $2 AND embedding.source_blob_hash = "
      "eligible.original_blob_hash)) SELECT (SELECT count(*) FROM eligible) AS eligible_assets, (SELECT count(*) FROM "
      "indexed) AS indexed_assets, (SELECT count(*) FROM eligible WHERE asset_id NOT IN (SELECT asset_id FROM "
      "indexed)) AS pending_assets, (SELECT count(*) FROM jobs WHERE space_id = $1 AND kind = 'analyze_semantic_asset' "
      "AND state IN ('queued', 'running', 'paused')) AS active_jobs, (SELECT count(*) FROM jobs WHERE space_id = $1 "
      "AND kind = 'analyze_semantic_asset' AND state = 'failed') AS failed_jobs",
      {call.context.space, *kProfile});
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  if (rows->empty()) return std::unexpected(command_errors::Catalog{"semantic index status query returned no row"});
  nlohmann::json out = nlohmann::json::object();
  static constexpr std::pair<const char*, const char*> kCounts[] = {{"eligible_assets", "eligibleAssets"},
                                                                      {"indexed_assets", "indexedAssets"},
                                                                      {"pending_assets", "pendingAssets"},
                                                                      {"active_jobs", "activeJobs"},
                                                                      {"failed_jobs", "failedJobs"}};
  for (const auto& [column, key] : kCounts) {
    auto count = (*rows)[0].get<std::int64_t>(column);
    if (!count) return std::unexpected(catalog_failure(count.error()));
    out[key] = *count;
  }
  return out;
}

namespace {

constexpr Operation kStatusOperations[] = {
    {"people_authority_revision", kEveryProgram, people_authority_revision_command},
    {"compute_workers", kServerOnly, compute_workers_command},
    {"semantic_index_status", kEveryProgram, semantic_index_status_command},
};

}  // namespace

Family status_family() { return {"status", kStatusOperations}; }

}  // namespace ambrisa::commands
