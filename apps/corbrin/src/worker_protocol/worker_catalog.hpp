#pragma once

// The catalog side of the worker protocol: the compute worker rows, the lookup
// of a job leased to a worker, the preview thumbnail and the semantic result.
// Every function blocks on the catalog; callers run them off the event loop.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/json/worker_protocol.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

using ambrisa::platform::Uuid;

// Checks the registration's fields and upserts the worker's row with a lease of
// `lease_seconds` from now. Any field out of bounds: InvalidComputeWorker.
std::expected<void, ambrisa::db::DbError> register_compute_worker(const ambrisa::db::Pool& pool, const Uuid& space,
                                                                  const ambrisa::json::WorkerRegistrationRequest& request,
                                                                  std::int64_t lease_seconds);

// Renews the worker's lease; false when the worker has no row in the space.
std::expected<bool, ambrisa::db::DbError> renew_compute_worker(const ambrisa::db::Pool& pool, const Uuid& space,
                                                               const Uuid& worker, std::int64_t lease_seconds);

// The running job of `kind` leased to `worker` within its lease and without a
// pause request; nothing otherwise. Reads only.
std::expected<std::optional<ambrisa::db::Job>, ambrisa::db::DbError> fetch_leased_job(ambrisa::db::Connection& conn,
                                                                                       ambrisa::db::JobKind kind,
                                                                                       const Uuid& job, const Uuid& space,
                                                                                       const Uuid& worker);
std::expected<std::optional<ambrisa::db::Job>, ambrisa::db::DbError> fetch_leased_job(const ambrisa::db::Pool& pool,
                                                                                       ambrisa::db::JobKind kind,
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
std::expected<bool, ambrisa::db::DbError> record_remote_semantic_result(const ambrisa::db::Pool& pool,
                                                                        const ambrisa::db::Job& job, const Uuid& space,
                                                                        const SemanticResult& result);

// True when the vector holds 1 to 4096 finite values of Euclidean norm within 0.001 of 1.
bool is_unit_embedding(const std::vector<float>& values);

}  // namespace corbrin
