// The status family: read-only reports on the space.
#include "status/space_status.hpp"

#include "ambrisa/db/catalog/space_status.hpp"
#include "ambrisa/json/json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"

namespace ambrisa::db::catalog {

// Maps the worker record to its camelCase reply keys for the write_value call in
// compute_workers_command. It sits in the record's namespace so that argument-dependent lookup can
// find it through the Tag's template argument.
inline const auto& describe(ambrisa::json::Tag<ComputeWorkerSummary>) {
  namespace json = ambrisa::json;
  using W = ComputeWorkerSummary;
  // Built once, on the first call, and kept for the life of the program, which is what makes
  // returning a reference valid.
  static const auto d = json::record<W>(
      "ComputeWorkerSummary", json::lenient, json::field("workerId", &W::worker_id),
      json::field("displayName", &W::display_name), json::field("platform", &W::platform),
      json::field("architecture", &W::architecture), json::field("capabilities", &W::capabilities),
      json::field("modelProfileIds", &W::model_profile_ids), json::field("online", &W::online),
      json::field("registeredAt", &W::registered_at), json::field("lastSeenAt", &W::last_seen_at),
      json::field("leaseExpiresAt", &W::lease_expires_at));
  return d;
}

}  // namespace ambrisa::db::catalog

namespace ambrisa::commands {
namespace {

// The built-in visual embedding profile whose index the status counts.
constexpr std::string_view kVisualEmbeddingProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";

}  // namespace

// Replies with the bare revision value, not wrapped in an object. A failed query becomes a catalog
// error through catalog_failure.
CommandResult people_authority_revision_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto revision = people_authority_revision(**pool, call.context.space);
  if (!revision) return std::unexpected(catalog_failure(revision.error()));
  return nlohmann::json(*revision);
}

// Lists the workers of the context's space and writes each one through the describe function
// above.
CommandResult compute_workers_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto workers = list_compute_workers(**pool, call.context.space);
  if (!workers) return std::unexpected(catalog_failure(workers.error()));
  // Starting from an explicit array makes a space without workers answer []; a default-constructed
  // JSON value would be null.
  nlohmann::json out = nlohmann::json::array();
  for (const ComputeWorkerSummary& worker : *workers) out.push_back(ambrisa::json::write_value(worker));
  return out;
}

// Counts assets and jobs for one fixed profile, so the caller passes no argument. The reply is
// built only after the profile, the pool, the query and its row have each been checked.
CommandResult semantic_index_status_command(const CommandCall& call) {
  // Parsed on the first call and reused afterwards. The result is tested before use, so an
  // unparsable constant would give an error reply, not a bad dereference.
  static const auto kProfile = Uuid::parse(kVisualEmbeddingProfile);
  if (!kProfile) return std::unexpected(command_errors::InvalidRequest{"built-in profile ID is invalid"});
  COMMAND_TRY(pool, command_pool(call.context));
  // The result has two levels: the outer one tells whether the query worked, the inner one whether
  // it gave a row. That is why the fields below are reached through (*status)->.
  auto status = semantic_index_status(**pool, call.context.space, *kProfile);
  if (!status) return std::unexpected(catalog_failure(status.error()));
  // An empty row is reported as an error, so it cannot be mistaken for an index with zero assets.
  if (!*status) return std::unexpected(command_errors::Catalog{"semantic index status query returned no row"});
  return nlohmann::json{{"eligibleAssets", (*status)->eligible_assets},
                        {"indexedAssets", (*status)->indexed_assets},
                        {"pendingAssets", (*status)->pending_assets},
                        {"activeJobs", (*status)->active_jobs},
                        {"failedJobs", (*status)->failed_jobs}};
}

// The asset id is read first, so a malformed one fails before the pool is touched.
CommandResult video_moment_asset_status_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto status = video_moment_asset_status(**pool, call.context.space, *asset_id);
  if (!status) return std::unexpected(catalog_failure(status.error()));
  // Turns an empty optional into JSON null, which keeps the key in the reply. Both branches name
  // nlohmann::json so that the conditional has a single type.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json out;
  // The state is derived from the whole status record, not read from one of its fields.
  out["state"] = video_moment_state(*status);
  out["sampleCount"] = status->sample_count;
  out["segmentCount"] = status->segment_count;
  out["profileVersion"] = text_or_null(status->profile_version);
  out["lastError"] = text_or_null(status->last_error);
  return out;
}

namespace {

// compute_workers is the one report here limited to the server; the other three are offered to
// every program.
constexpr Operation kStatusOperations[] = {
    {"people_authority_revision", kEveryProgram, people_authority_revision_command},
    {"compute_workers", kServerOnly, compute_workers_command},
    {"semantic_index_status", kEveryProgram, semantic_index_status_command},
    {"video_moment_asset_status", kEveryProgram, video_moment_asset_status_command},
};

}  // namespace

Family status_family() { return {"status", kStatusOperations}; }

}  // namespace ambrisa::commands
