#pragma once

// The catalog side of the worker protocol: the compute worker rows and their
// leases, the lookup of a job leased to a worker, and the semantic result of
// a remote worker. Every function blocks on the catalog.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

using platform::Uuid;

// A worker's row as its registration gives it, already checked.
struct ComputeWorkerRow {
  Uuid worker_id;
  std::string display_name;
  std::string platform;
  std::string architecture;
  std::vector<std::string> capabilities;
  std::vector<Uuid> model_profile_ids;
};

// Upserts the worker's row with a lease of `lease_seconds` (15 to 300, else
// InvalidComputeWorker) from now.
std::expected<void, DbError> upsert_compute_worker(const Pool& pool, const Uuid& space, const ComputeWorkerRow& worker,
                                                   std::int64_t lease_seconds);

// Renews the worker's lease; false when the worker has no row in the space.
std::expected<bool, DbError> renew_compute_worker(const Pool& pool, const Uuid& space,
                                                               const Uuid& worker, std::int64_t lease_seconds);

// The running job of `kind` leased to `worker` within its lease and without a
// pause request; nothing otherwise. Reads only.
std::expected<std::optional<Job>, DbError> fetch_leased_job(Connection& conn,
                                                                                       JobKind kind,
                                                                                       const Uuid& job, const Uuid& space,
                                                                                       const Uuid& worker);
std::expected<std::optional<Job>, DbError> fetch_leased_job(const Pool& pool,
                                                                                       JobKind kind,
                                                                                       const Uuid& job, const Uuid& space,
                                                                                       const Uuid& worker);

struct SemanticResult {
  Uuid asset_id;
  Uuid model_profile_id;
  std::string source_blob;
  std::vector<float> embedding;
};

// Stores the embedding and finishes the job in one transaction while the job
// is still leased to its owner. False: the lease was lost; nothing changed.
std::expected<bool, DbError> record_remote_semantic_result(const Pool& pool,
                                                                        const Job& job, const Uuid& space,
                                                                        const SemanticResult& result);

}  // namespace ambrisa::db::catalog
