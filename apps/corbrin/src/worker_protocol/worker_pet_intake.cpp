/*
 * Takes a remote worker's pet analysis from the request body to a parked row, and supplies the
 * payload checks that the curation route uses too. The route validates the decoded analysis first,
 * then on the blocking executor fetches the leased job and builds a binding from the request.
 * accept_remote_pet_result compares that binding with the job and its payload, then parks the
 * result with a callback that confirms both profiles on the connection it receives. Errors, a
 * false answer and success each become a different response.
 */
#include "worker_protocol/worker_pet_intake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrisa/db/catalog/remote_result_parking.hpp"
#include "http/json_body.hpp"
#include "http/server_error.hpp"
#include "worker_protocol/worker_catalog.hpp"
#include "worker_protocol/worker_records.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
namespace db = ambrisa::db;

// Both refusals in accept_remote_pet_result use this error, so a binding mismatch and a missing
// profile carry the same code.
db::DbError pet_refusal() { return db::DbError(db::DbErrorCode::InvalidPetDetection); }

// The type is tested before get_ref, which throws on a value that is not a string. A missing key
// or a number therefore just compares as false.
bool string_member_is(const nlohmann::json& object, const char* key, const std::string& expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

template <class F>
asio::awaitable<HttpResponse> run_step(F step) {
  co_return step();
}

}  // namespace

// The comparison is on text, so the payload must spell the asset id exactly as to_string does.
bool payload_binds(const nlohmann::json& payload, const Uuid& asset, const std::string& source_blob) {
  return payload.is_object() && string_member_is(payload, "assetId", asset.to_string()) &&
         string_member_is(payload, "sourceBlob", source_blob);
}

bool payload_lists_profiles(const nlohmann::json& payload, const std::vector<Uuid>& profiles) {
  // For a payload that is not an object, end() stands in for a list that was not found.
  const auto it = payload.is_object() ? payload.find("analysisProfiles") : payload.end();
  // Without a usable list the check passes only when there is nothing to look for.
  if (it == payload.end() || !it->is_array()) return profiles.empty();
  for (const auto& profile : profiles) {
    const std::string text = profile.to_string();
    bool listed = false;
    // Elements that are not strings are passed over. With a list of A, B and C, the ids A and C
    // pass, while A and D fail on D.
    for (const auto& element : *it) listed = listed || (element.is_string() && element.get_ref<const std::string&>() == text);
    if (!listed) return false;
  }
  return true;
}

std::expected<bool, db::DbError> accept_remote_pet_result(const db::Pool& pool, const db::Job& job,
                                                          const PetResultBinding& binding,
                                                          const nlohmann::json& result) {
  const auto payload = nlohmann::json::parse(job.payload.text, nullptr, false);
  // The job is tested here as well as in the route's lookup, since this function accepts any job
  // it is handed. lease_owner is checked for presence before it is dereferenced, and an unparsable
  // payload fails inside payload_binds.
  if (job.kind != db::JobKind::AnalyzePetAsset || job.state != db::JobState::Running || !job.lease_owner ||
      *job.lease_owner != binding.worker_id || !payload_binds(payload, binding.asset_id, binding.source_blob) ||
      !payload_lists_profiles(payload, {binding.detector_profile_id, binding.identity_profile_id})) {
    return std::unexpected(pet_refusal());
  }
  // The callback holds its own copies of the space and the binding, so it depends on no local of
  // this function.
  const db::catalog::RemoteResultPark park{
      binding.asset_id, binding.source_blob, binding.detector_profile_id, binding.identity_profile_id,
      db::Json{result.dump()},
      [space = job.space_id, binding](db::Connection& conn) -> std::expected<bool, db::DbError> {
        // What the inbox loop will need to store it: the two are the space's
        // detection and identity profiles.
        auto present =
            db::catalog::pet_result_profiles_present(conn, space, binding.detector_profile_id, binding.identity_profile_id);
        if (!present) return std::unexpected(present.error());
        // A missing profile leaves as an error rather than as false, so a false from
        // park_remote_result never stems from this callback; the curation route's callback does
        // return false.
        if (!*present) return std::unexpected(pet_refusal());
        return true;
      }};
  return db::catalog::park_remote_result(pool, job, binding.worker_id, park);
}

asio::awaitable<HttpResponse> worker_pet_result(RouteContext& context) {
  auto body = read_json_record<WorkerPetResultRequest>(context.request);
  if (!body) co_return std::move(body.error());
  // Validation comes before the lease lookup, so an invalid analysis is refused whatever the state
  // of the job.
  if (!pet_analysis_is_valid(body->result)) {
    co_return server_error_response(server_errors::InvalidRequest{kPetDetectionMessage});
  }
  auto catalog = context.state.catalog;
  const Uuid space = context.state.space;
  auto step = [catalog, space, request = std::move(*body)]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    auto job = fetch_leased_job(catalog->pool(), db::JobKind::AnalyzePetAsset, request.job_id, space, request.worker_id);
    if (!job) return server_error_response(server_errors::Catalog{job.error().message()});
    if (!*job) return server_error_response(server_errors::Conflict{"worker pet job lease expired or was replaced"});
    // The parked JSON is written from the decoded record, not copied from the request text.
    const nlohmann::json result = ambrisa::json::write_value(request.result);
    // The profile ids come from the posted result itself, which is why they are later held against
    // the payload's list and the space's profiles.
    const PetResultBinding binding{request.worker_id, request.asset_id, request.source_blob,
                                   request.result.detector_profile.model_profile_id,
                                   request.result.identity_profile.model_profile_id};
    auto accepted = accept_remote_pet_result(catalog->pool(), **job, binding, result);
    if (!accepted) return server_error_response(server_errors::Catalog{accepted.error().message()});
    if (!*accepted) return server_error_response(server_errors::Conflict{"worker pet result was not accepted"});
    return json_response(200, ambrisa::json::to_text(ambrisa::json::write_value(WorkerResultCommitted{})));
  };
  co_return co_await asio::co_spawn(context.blocking, run_step(std::move(step)), asio::use_awaitable);
}

}  // namespace corbrin
