#pragma once

// The pet result route: a checked pet analysis is parked in the pet result
// inbox and its job finished, in one transaction under the job's lease.
#include <expected>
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
