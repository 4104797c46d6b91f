#pragma once

// The checks of a worker's registration before its row is written; the
// statements of the worker protocol are the catalog's
// (ambrisa/db/catalog/compute_worker_leases.hpp).
#include <cstdint>
#include <expected>

#include "ambrisa/db/catalog/compute_worker_leases.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/json/worker_protocol.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

using ambrisa::platform::Uuid;
using ambrisa::db::catalog::fetch_leased_job;
using ambrisa::db::catalog::record_remote_semantic_result;
using ambrisa::db::catalog::renew_compute_worker;
using ambrisa::db::catalog::SemanticResult;

// Checks the registration's fields and upserts the worker's row with a lease of
// `lease_seconds` from now. Any field out of bounds: InvalidComputeWorker.
std::expected<void, ambrisa::db::DbError> register_compute_worker(const ambrisa::db::Pool& pool, const Uuid& space,
                                                                  const ambrisa::json::WorkerRegistrationRequest& request,
                                                                  std::int64_t lease_seconds);

}  // namespace corbrin
