/*
 * The library's thin layer over the job queue in the catalog database. The enqueue functions take
 * the job kind as text, parse it, and call the database function of the same name, turning its
 * errors into catalog errors. The payload functions touch no database: one pulls two revision
 * strings out of a job's JSON, the other compares such a pair with an older one to tell whether
 * the source or profile has moved on.
 */
#include "ambrisa/library/jobs.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"

namespace ambrisa::library::jobs {

namespace {

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

}  // namespace

PayloadRevisions job_payload_revisions(const std::string& payload_json) {
  PayloadRevisions out;
  // The false argument turns off exceptions: malformed JSON gives a discarded value, which fails
  // the is_object test and yields empty revisions.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return out;
  auto take = [&](const char* key, std::optional<std::string>& field) {
    auto it = payload.find(key);
    // A key that is missing or holds something other than a string leaves the field unset instead
    // of failing.
    if (it != payload.end() && it->is_string()) field = it->get<std::string>();
  };
  take("sourceRevision", out.source_revision);
  take("profileRevision", out.profile_revision);
  return out;
}

bool payload_revisions_differ(const PayloadRevisions& fresh, const PayloadRevisions& old) {
  auto differs = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // The comparison is one-sided. A fresh revision differs when the old one is missing or
    // unequal, but a missing fresh revision says nothing and never counts as a difference.
    return a && (!b || *a != *b);
  };
  return differs(fresh.source_revision, old.source_revision) || differs(fresh.profile_revision, old.profile_revision);
}

std::expected<platform::Uuid, LibraryError> enqueue_job(const db::Pool& pool, const platform::Uuid& space_id,
                                                        const std::string& kind, const std::string& key,
                                                        const std::string& payload_json) {
  // An unknown kind is refused here, before the database is asked to store anything.
  auto job_kind = db::parse_job_kind(kind);
  if (!job_kind) return std::unexpected(catalog_error(job_kind.error()));
  auto id = db::enqueue_job(pool, space_id, *job_kind, key, db::Json{payload_json});
  if (!id) return std::unexpected(catalog_error(id.error()));
  return *id;
}

std::expected<PolicyResult, LibraryError> enqueue_job_with_policy(const db::Pool& pool, const platform::Uuid& space_id,
                                                                  const std::string& kind, const std::string& key,
                                                                  const std::string& payload_json,
                                                                  bool skip_inactive_step) {
  auto job_kind = db::parse_job_kind(kind);
  if (!job_kind) return std::unexpected(catalog_error(job_kind.error()));
  auto result = db::enqueue_job_with_policy(pool, space_id, *job_kind, key, db::Json{payload_json}, skip_inactive_step);
  if (!result) return std::unexpected(catalog_error(result.error()));
  PolicyOutcome outcome = PolicyOutcome::Inserted;
  // The id in result->second is returned for all four outcomes, so a caller must read the outcome
  // to learn whether its payload made a new job or met an existing one.
  switch (result->first) {
    case db::EnqueueOutcome::Inserted: outcome = PolicyOutcome::Inserted; break;
    case db::EnqueueOutcome::Existing: outcome = PolicyOutcome::Existing; break;
    case db::EnqueueOutcome::ExistingFailed: outcome = PolicyOutcome::Failed; break;
    case db::EnqueueOutcome::ExistingStopped: outcome = PolicyOutcome::PausedOrCanceled; break;
  }
  return PolicyResult{result->second, outcome};
}

std::expected<bool, LibraryError> import_scan_running(const db::Pool& pool, const platform::Uuid& space_id,
                                                      const platform::Uuid& library_id) {
  auto running = db::catalog::import_scan_running(pool, space_id, library_id);
  if (!running) return std::unexpected(catalog_error(running.error()));
  return *running;
}

}  // namespace ambrisa::library::jobs
