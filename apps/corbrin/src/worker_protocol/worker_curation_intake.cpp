/*
 * Takes a remote worker's curation result from the request body to a parked row. The body is
 * decoded and its bundle checked before any catalog work; the rest runs as one step on the
 * blocking executor. There the job is fetched under the worker's lease, its payload is matched
 * against the result, and the bundle goes to park_remote_result with a callback. That callback
 * runs store_refusal on the connection it is given and leaves its reason in a shared string, so a
 * bundle that cannot be stored is answered differently from one that was not accepted.
 */
#include "worker_protocol/worker_curation_intake.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrisa/db/catalog/remote_result_parking.hpp"
#include "http/json_body.hpp"
#include "http/server_error.hpp"
#include "worker_protocol/worker_catalog.hpp"
#include "worker_protocol/worker_curation_records.hpp"
#include "worker_protocol/worker_pet_intake.hpp"
#include "worker_protocol/worker_records.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
namespace db = ambrisa::db;

// The by-value parameter puts the step and its captures in this coroutine's own frame, so they
// live as long as the coroutine that runs them.
template <class F>
asio::awaitable<HttpResponse> run_step(F step) {
  co_return step();
}

HttpResponse catalog_failure(const db::DbError& error) {
  return server_error_response(server_errors::Catalog{error.message()});
}

// Each output's profile with the capability its member serves, in bundle order.
std::vector<std::pair<const ModelProfileDescriptor*, const char*>> bundle_descriptors(const CurationSignalBundle& b) {
  // The pointers lead into the bundle, so the list must not outlive it. A bundle with only quality
  // and face gives two entries, "zevir_quality" and then "face_curation".
  std::vector<std::pair<const ModelProfileDescriptor*, const char*>> out;
  if (b.copy_fingerprint) out.emplace_back(&b.copy_fingerprint->profile, "copy_fingerprint");
  if (b.visual_embedding) out.emplace_back(&b.visual_embedding->profile, "visual_embedding");
  if (b.quality) out.emplace_back(&b.quality->profile, "zevir_quality");
  if (b.face) out.emplace_back(&b.face->profile, "face_curation");
  if (b.face_identity) out.emplace_back(&b.face_identity->profile, "face_identity_embedding");
  return out;
}

// What the inbox loop needs to store the bundle: every signal's profile is a
// profile of the space with that capability (the signal tables reference it),
// and the identity profile describes the vectors it will be given for the
// bundle's face profile. Empty when storable, else the reason.
std::expected<std::string, db::DbError> store_refusal(db::Connection& conn, const Uuid& space,
                                                      const CurationSignalBundle& b) {
  for (const auto& [descriptor, capability] : bundle_descriptors(b)) {
    // The answer has three levels, tested from the outside in: an error is a failed lookup, an
    // empty optional means no matching profile, and false means the profile exists with other
    // provenance.
    auto same = db::catalog::model_profile_provenance_matches(conn, descriptor->model_profile_id, space,
                                                              std::string(capability), descriptor->profile_version,
                                                              db::Json{descriptor->manifest.dump()});
    if (!same) return std::unexpected(same.error());
    if (!*same) {
      return "model profile " + descriptor->model_profile_id.to_string() + " is not a " + capability +
             " profile of this space";
    }
    // The stored profile is kept as it is; a bundle naming it with another
    // version or manifest could never be stored.
    if (!**same) return std::string("a model profile id cannot be reused with different provenance");
  }
  // The fit relates one profile to the other, so it is asked only when the bundle carries both
  // signals.
  if (b.face && b.face_identity) {
    auto fits = db::catalog::face_identity_profile_fits(conn, b.face_identity->profile.model_profile_id, space,
                                                        b.face->profile.model_profile_id);
    if (!fits) return std::unexpected(fits.error());
    if (!*fits) return std::string("face identity profile does not describe 512 float32 unit vectors for this face profile");
  }
  // Each embedding carries a space id of its own, which the profile checks above do not look at.
  if (b.face_identity) {
    for (const auto& e : b.face_identity->value) {
      if (e.space_id != space) return std::string("face identity embedding names another space");
    }
  }
  // The empty string is the success value; the error side is kept for database failures.
  return std::string();
}

}  // namespace

asio::awaitable<HttpResponse> worker_curation_result(RouteContext& context) {
  auto body = read_json_record<WorkerCurationResultRequest>(context.request);
  if (!body) co_return std::move(body.error());
  // This check needs no database, so a malformed bundle is refused before the blocking executor is
  // involved.
  if (auto refusal = curation_bundle_refusal(body->result)) {
    co_return server_error_response(server_errors::InvalidRequest{*refusal});
  }
  auto catalog = context.state.catalog;
  const Uuid space = context.state.space;
  // The request is moved into the step, so body must not be read after this point.
  auto step = [catalog, space, request = std::move(*body)]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    auto job =
        fetch_leased_job(catalog->pool(), db::JobKind::AnalyzeCurationAsset, request.job_id, space, request.worker_id);
    // A failed lookup and an absent lease are separate outcomes: the first is a catalog error, the
    // second an empty optional answered as a conflict.
    if (!job) return catalog_failure(job.error());
    if (!*job) return server_error_response(server_errors::Conflict{"worker curation lease expired or was replaced"});
    // With exceptions turned off, unparsable text yields a discarded value, which is not an object
    // either, so the one test below covers both cases.
    const auto payload = nlohmann::json::parse((*job)->payload.text, nullptr, false);
    if (!payload.is_object()) {
      return catalog_failure(db::DbError(db::DbErrorCode::InvalidCurationValue, "remote result"));
    }
    std::vector<Uuid> profiles;
    // The bundle may use fewer profiles than the payload lists, but none outside that list.
    for (const auto& profile : curation_bundle_profiles(request.result)) profiles.push_back(profile.id);
    if (!payload_binds(payload, request.asset_id, request.source_blob) || !payload_lists_profiles(payload, profiles)) {
      return catalog_failure(db::DbError(db::DbErrorCode::InvalidCurationValue, "remote result binding"));
    }
    // The callback can only return a bool or a database error, so the reason for a refusal leaves
    // through this string, shared by the callback and the step.
    auto refusal = std::make_shared<std::string>();
    const CurationSignalBundle& bundle = request.result;
    // The two empty optionals stand where the pet route passes its detector and identity profile
    // ids. The callback holds the bundle by reference, which is valid because the request belongs
    // to the running step and the park is used only within it.
    db::catalog::RemoteResultPark park{
        request.asset_id, request.source_blob, std::nullopt, std::nullopt,
        db::Json{ambrisa::json::write_value(bundle).dump()},
        [refusal, space, &bundle](db::Connection& conn) -> std::expected<bool, db::DbError> {
          auto reason = store_refusal(conn, space, bundle);
          if (!reason) return std::unexpected(reason.error());
          *refusal = std::move(*reason);
          return refusal->empty();
        }};
    auto parked = db::catalog::park_remote_result(catalog->pool(), **job, request.worker_id, park);
    if (!parked) return catalog_failure(parked.error());
    // The reason is tested before the parked flag: a refused bundle makes the callback return
    // false, and reading the flag first would report it as a conflict.
    if (!refusal->empty()) return server_error_response(server_errors::InvalidRequest{*refusal});
    if (!*parked) return server_error_response(server_errors::Conflict{"worker curation result was not accepted"});
    return json_response(200, ambrisa::json::to_text(ambrisa::json::write_value(WorkerResultCommitted{})));
  };
  co_return co_await asio::co_spawn(context.blocking, run_step(std::move(step)), asio::use_awaitable);
}

}  // namespace corbrin
