#pragma once

// The pet result route: a checked pet analysis is parked in the pet result
// inbox and its job finished, in one transaction under the job's lease.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "http/router.hpp"
#include "worker_protocol/worker_pet_records.hpp"

namespace corbrin {

// The checks every parked remote result shares. The payload's `assetId` and
// `sourceBlob` name the result's asset and original.
bool payload_binds(const nlohmann::json& payload, const ambrisa::platform::Uuid& asset, const std::string& source_blob);
// True when every id is among the payload's `analysisProfiles`.
bool payload_lists_profiles(const nlohmann::json& payload, const std::vector<ambrisa::platform::Uuid>& profiles);

// One remote result to park: the inbox insert (its parameters $1 job, $2 space
// and $3 worker are the job's; it must insert nothing when the asset's
// original is another) and checks that run under the job's row lock.
struct RemoteResultPark {
  std::string kind;
  std::string insert_sql;
  ambrisa::db::Params params;
  std::function<std::expected<bool, ambrisa::db::DbError>(ambrisa::db::Connection&)> store_check;
};

// In one transaction: locks the job while it is running of its kind under the
// worker's live lease with no pause request, runs the store check, inserts the
// inbox row and finishes the job, each touching exactly one row. False when a
// step found nothing to do; nothing is then changed.
std::expected<bool, ambrisa::db::DbError> park_remote_result(const ambrisa::db::Pool& pool, const ambrisa::db::Job& job,
                                                             const ambrisa::platform::Uuid& worker,
                                                             const RemoteResultPark& park);

struct PetResultBinding {
  ambrisa::platform::Uuid worker_id;
  ambrisa::platform::Uuid asset_id;
  std::string source_blob;
  ambrisa::platform::Uuid detector_profile_id;
  ambrisa::platform::Uuid identity_profile_id;
};

// True: the inbox row is stored and the job finished. False: the lease was
// lost, the asset's original is another, or the job already has a row.
std::expected<bool, ambrisa::db::DbError> accept_remote_pet_result(const ambrisa::db::Pool& pool,
                                                                   const ambrisa::db::Job& job,
                                                                   const PetResultBinding& binding,
                                                                   const nlohmann::json& result);

boost::asio::awaitable<HttpResponse> worker_pet_result(RouteContext& context);

}  // namespace corbrin
