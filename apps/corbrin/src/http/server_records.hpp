/*
 * Holds plain data types for the server's answers, each paired with a description that ties its
 * members to JSON keys. A handler fills a record, and the JSON library finds the description
 * through an overload chosen by the record's type. Member initializers supply the value that is
 * sent when nobody sets the field, so changing one changes the answer. A member reaches the JSON
 * only if it is also listed in the description near the end.
 */
#pragma once

// Records the server answers with: the job record and the worker protocol's
// answers, and the browsing and review answers of the command API. Each is
// described once; the JSON library's writer produces the exact text. Records
// built as in-memory values list their members in ascending byte order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/jobs_json.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

using ambrisa::json::Timestamp;
using ambrisa::platform::Uuid;

// The catalog's job kinds and states, named in JSON by their stored texts.
using ambrisa::db::JobKind;
using ambrisa::db::JobState;

// One row of the jobs queue; the JSON keys are the column names.
struct Job {
  Uuid job_id;
  Uuid space_id;
  // These two defaults are only starting values; job_record overwrites both from the row.
  JobKind kind = JobKind::ImportScan;
  JobState state = JobState::Queued;
  std::string deduplication_key;
  // Null when the row's payload text does not parse, so a reader cannot tell that case from a
  // stored JSON null.
  nlohmann::json payload;
  std::int32_t attempt_count = 0;
  // Empty when the row names no owner, which differs from an owner whose id is all zeros.
  std::optional<Uuid> lease_owner;
  std::int64_t progress_completed = 0;
  // Optional, unlike the completed count: an absent total is not the same as a total of zero, so
  // check it before working out a percentage.
  std::optional<std::int64_t> progress_total;
  std::optional<std::string> progress_detail;
  std::optional<std::string> last_error;
  bool pause_requested = false;
};

// The record of a job row as the catalog reads it (kind and state by their
// names, the jsonb payload as a JSON value).
Job job_record(const ambrisa::db::Job& row);

// The answer of the three claim routes: the claimed job, or null.
struct RemoteClaimEnvelope {
  // An empty optional is a normal answer that says there was no job to hand out, not an error.
  std::optional<Job> job;
};

// The answer of /tessit/v1/register, written in declared order.
struct WorkerRegistrationResponse {
  // Both flags start as true, so a default-built answer accepts the worker; a refusal has to set
  // them explicitly.
  bool accepted = true;
  bool claim_enabled = true;
  // The same 20 that heartbeat_seconds_for gives for an unset lease (60 / 3). Keep the two in step
  // if either changes.
  std::uint16_t heartbeat_seconds = 20;
};

// The heartbeat interval for a lease: a third of it, at least 5 s; 60 s when unset.
std::uint16_t heartbeat_seconds_for(std::optional<std::uint16_t> lease_seconds);

struct WorkerHeartbeatResponse {
  // Starts as true, so code that reports a lease that was not renewed must clear it.
  bool renewed = true;
};

struct AssetComment {
  Uuid comment_id;
  Uuid asset_id;
  std::string body;
  Timestamp created_at;
  Timestamp updated_at;
};

struct AssetRightsOverride {
  // Creator and rights are independent optionals: either may be absent while the other is set, and
  // an empty string is still a value that is present.
  std::optional<std::string> creator;
  std::optional<std::string> rights;
  Timestamp updated_at;
};

struct TimelineBucket {
  Timestamp start_at;
  Timestamp end_at;
  // The three counts are stored separately and nothing here checks that they add up, so whoever
  // fills the bucket must keep them consistent.
  std::int64_t asset_count = 0;
  std::int64_t zevir_count = 0;
  std::int64_t video_count = 0;
};

struct FolderEntry {
  std::string name;
  std::string relative_path;
  // False by default, so an entry for a folder must set it.
  bool is_folder = false;
  std::int64_t item_count = 0;
  bool is_favorite = false;
};

// `asset` members hold the asset view record as its own writer made it.
struct MapPoint {
  // Held as a ready JSON value, so this record neither checks nor reorders the asset's own
  // members.
  nlohmann::json asset;
  double latitude = 0;
  double longitude = 0;
  std::string location_source;
};

struct MapPointList {
  std::vector<MapPoint> points;
  // Sent beside the limit so that a client can tell a cut list from a complete one. Neither value
  // is derived from `points`; the code that fills the list must set both.
  bool truncated = false;
  std::uint16_t limit = 0;
};

// One hit, shared by the similar-assets answer and the semantic search answer, so a change to its
// keys alters both.
struct SimilarityResult {
  nlohmann::json asset;
  float similarity = 0;
  Uuid model_profile_id;
  std::string profile_version;
};

struct SimilarAssets {
  // Kept apart from `results` because an empty list alone does not say whether the seed was
  // analyzed.
  bool seed_analyzed = false;
  Uuid model_profile_id;
  // Optional here but required in SemanticSearchResults, so code that handles both must allow for
  // a missing version in this one.
  std::optional<std::string> profile_version;
  std::vector<SimilarityResult> results;
};

struct SemanticSearchResults {
  Uuid model_profile_id;
  std::string profile_version;
  std::vector<SimilarityResult> results;
};

struct AssetPage {
  std::vector<nlohmann::json> assets;
  // Absent when there is no cursor to hand on; an empty string would still count as a cursor that
  // is present.
  std::optional<std::string> next_cursor;
};

struct LibrarySummary {
  std::int64_t ready_assets = 0;
  // A separate number that this type does not compute from the queued and running counts, so all
  // of them must be filled.
  std::int64_t active_jobs = 0;
  std::int64_t queued_jobs = 0;
  std::int64_t running_jobs = 0;
  std::int64_t failed_jobs = 0;
};

// The get_bootstrap answer.
struct Bootstrap {
  Uuid space_id;
  LibrarySummary summary;
};

// The body of /healthz and /readyz, written in declared order.
struct HealthStatus {
  // Has no default text, unlike `service`, so the code that builds the answer must set it.
  std::string status;
  std::string service = "corbrin";
  std::int64_t schema_version = 0;
};

// The capabilities document, written in declared order.
struct SystemCapabilities {
  // Most of this document is fixed by the initializers in this struct. The two ids and the compute
  // placement have no initializer and need a value from the code that builds it.
  std::string manifest_version = "ambrisa-api.capabilities.v1";
  Uuid backend_id;
  bool pc_ai_authoritative = true;
  bool raw_vectors_exposed = false;
  std::string background_executor = "tessit";
  std::string frontend_transport = "result-command-api";
  Uuid space_id;
  std::string catalog_authority = "server";
  std::string compute_placement;
  std::string remote_worker_transport = "semantic_pet_jobs_v1";
  bool client_file_import = false;
  bool local_model_management = false;
  bool client_catalog_backup = false;
  bool mobile_pairing = false;
  bool backend_source_administration = true;
  bool backend_catalog_backup = false;
  bool backend_catalog_restore = false;
  bool sftp_source = false;
};

// Defines the `describe` overload for one record. `R` stands for the record inside the field list,
// and #Type turns the type's name into the description's name. The static local is built on first
// use and then shared by all callers. Because the return type is deduced, the definition must be
// seen before it is used, which is why nested records such as Job come before the records that
// hold them.
#define CORBRIN_RECORD(Type, ...)                                                      \
  inline const auto& describe(ambrisa::json::Tag<Type>) {                              \
    using R = Type;                                                                    \
    static const auto d = ambrisa::json::record<R>(#Type, ambrisa::json::lenient, __VA_ARGS__); \
    return d;                                                                          \
  }

using ambrisa::json::field;

// Job keeps snake_case keys, while the records below use camelCase for names of several words. The
// key strings are what clients see: renaming a C++ member leaves the JSON unchanged, but editing a
// string here changes it.
CORBRIN_RECORD(Job, field("job_id", &R::job_id), field("space_id", &R::space_id), field("kind", &R::kind),
               field("state", &R::state), field("deduplication_key", &R::deduplication_key),
               field("payload", &R::payload), field("attempt_count", &R::attempt_count),
               field("lease_owner", &R::lease_owner), field("progress_completed", &R::progress_completed),
               field("progress_total", &R::progress_total), field("progress_detail", &R::progress_detail),
               field("last_error", &R::last_error), field("pause_requested", &R::pause_requested))
CORBRIN_RECORD(RemoteClaimEnvelope, field("job", &R::job))
CORBRIN_RECORD(WorkerRegistrationResponse, field("accepted", &R::accepted), field("claimEnabled", &R::claim_enabled),
               field("heartbeatSeconds", &R::heartbeat_seconds))
CORBRIN_RECORD(WorkerHeartbeatResponse, field("renewed", &R::renewed))
CORBRIN_RECORD(AssetComment, field("commentId", &R::comment_id), field("assetId", &R::asset_id), field("body", &R::body),
               field("createdAt", &R::created_at), field("updatedAt", &R::updated_at))
CORBRIN_RECORD(AssetRightsOverride, field("creator", &R::creator), field("rights", &R::rights),
               field("updatedAt", &R::updated_at))
CORBRIN_RECORD(TimelineBucket, field("startAt", &R::start_at), field("endAt", &R::end_at),
               field("assetCount", &R::asset_count), field("zevirCount", &R::zevir_count),
               field("videoCount", &R::video_count))
CORBRIN_RECORD(FolderEntry, field("name", &R::name), field("relativePath", &R::relative_path),
               field("isFolder", &R::is_folder), field("itemCount", &R::item_count), field("isFavorite", &R::is_favorite))
CORBRIN_RECORD(MapPoint, field("asset", &R::asset), field("latitude", &R::latitude), field("longitude", &R::longitude),
               field("locationSource", &R::location_source))
CORBRIN_RECORD(MapPointList, field("points", &R::points), field("truncated", &R::truncated), field("limit", &R::limit))
CORBRIN_RECORD(SimilarityResult, field("asset", &R::asset), field("similarity", &R::similarity),
               field("modelProfileId", &R::model_profile_id), field("profileVersion", &R::profile_version))
CORBRIN_RECORD(SimilarAssets, field("seedAnalyzed", &R::seed_analyzed), field("modelProfileId", &R::model_profile_id),
               field("profileVersion", &R::profile_version), field("results", &R::results))
CORBRIN_RECORD(SemanticSearchResults, field("modelProfileId", &R::model_profile_id),
               field("profileVersion", &R::profile_version), field("results", &R::results))
CORBRIN_RECORD(AssetPage, field("assets", &R::assets), field("nextCursor", &R::next_cursor))
CORBRIN_RECORD(LibrarySummary, field("readyAssets", &R::ready_assets), field("activeJobs", &R::active_jobs),
               field("queuedJobs", &R::queued_jobs), field("runningJobs", &R::running_jobs),
               field("failedJobs", &R::failed_jobs))
CORBRIN_RECORD(Bootstrap, field("spaceId", &R::space_id), field("summary", &R::summary))

CORBRIN_RECORD(HealthStatus, field("status", &R::status), field("service", &R::service),
               field("schemaVersion", &R::schema_version))
CORBRIN_RECORD(SystemCapabilities, field("manifestVersion", &R::manifest_version), field("backendId", &R::backend_id),
               field("pcAiAuthoritative", &R::pc_ai_authoritative), field("rawVectorsExposed", &R::raw_vectors_exposed),
               field("backgroundExecutor", &R::background_executor),
               field("frontendTransport", &R::frontend_transport), field("spaceId", &R::space_id),
               field("catalogAuthority", &R::catalog_authority), field("computePlacement", &R::compute_placement),
               field("remoteWorkerTransport", &R::remote_worker_transport),
               field("clientFileImport", &R::client_file_import),
               field("localModelManagement", &R::local_model_management),
               field("clientCatalogBackup", &R::client_catalog_backup), field("mobilePairing", &R::mobile_pairing),
               field("backendSourceAdministration", &R::backend_source_administration),
               field("backendCatalogBackup", &R::backend_catalog_backup),
               field("backendCatalogRestore", &R::backend_catalog_restore), field("sftpSource", &R::sftp_source))

#undef CORBRIN_RECORD

}  // namespace corbrin
