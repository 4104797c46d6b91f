#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library::jobs {

// The library layer's enqueues into the catalog's job queue (over the
// catalog's own queue functions). Failures are the LibraryError Catalog
// variant with the catalog's message.

struct PayloadRevisions {
  std::optional<std::string> source_revision;
  std::optional<std::string> profile_revision;
};

// sourceRevision and profileRevision, each when the payload holds a string there.
PayloadRevisions job_payload_revisions(const std::string& payload_json);

// True when the new payload has a revision that the old lacks or that differs.
bool payload_revisions_differ(const PayloadRevisions& fresh, const PayloadRevisions& old);

// Inserts a job unless one with the key is queued or running; yields the id
// of the job that stands for the key.
std::expected<platform::Uuid, LibraryError> enqueue_job(const db::Pool& pool, const platform::Uuid& space_id,
                                                        const std::string& kind, const std::string& key,
                                                        const std::string& payload_json);

enum class PolicyOutcome { Inserted, Existing, Failed, PausedOrCanceled };

struct PolicyResult {
  platform::Uuid job_id;
  PolicyOutcome outcome = PolicyOutcome::Inserted;
};

// The job that stands for a request: an active job with the key; else a
// succeeded one (unless forceRegenerate or the revisions differ); else, unless
// skipped, a failed, paused or canceled one with the same revisions; else a new job.
std::expected<PolicyResult, LibraryError> enqueue_job_with_policy(const db::Pool& pool, const platform::Uuid& space_id,
                                                                  const std::string& kind, const std::string& key,
                                                                  const std::string& payload_json,
                                                                  bool skip_inactive_step);

// Whether an import scan of the source is queued, running or paused.
std::expected<bool, LibraryError> import_scan_running(const db::Pool& pool, const platform::Uuid& space_id,
                                                      const platform::Uuid& library_id);

}  // namespace ambrisa::library::jobs
