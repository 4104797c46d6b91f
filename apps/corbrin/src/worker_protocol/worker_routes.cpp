/*
 * Serves the worker protocol's registration, heartbeat, claim, preview and semantic result routes.
 * Each handler decodes its input on the calling coroutine, copies what it needs from the context,
 * and packs the catalog work into a step that off_loop runs on the blocking executor. A worker
 * registers first, since a heartbeat for an unknown worker is answered as not found; it then
 * claims a job, may fetch that job's preview, and posts the result. Preview and semantic result
 * both look the job up again under the worker's lease, so holding a job id alone is not enough.
 */
#include "worker_protocol/worker_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrisa/json/worker_protocol.hpp"
#include "http/json_body.hpp"
#include "ambrisa/commands/media/thumbnail_loader.hpp"
#include "http/server_error.hpp"
#include "http/server_records.hpp"
#include "worker_protocol/worker_catalog.hpp"
#include "worker_protocol/worker_records.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
namespace db = ambrisa::db;
using asio::awaitable;
using ambrisa::json::WorkerClaimRequest;
using ambrisa::json::WorkerHeartbeatRequest;
using ambrisa::json::WorkerRegistrationRequest;

HttpResponse catalog_failure(const db::DbError& error) {
  return server_error_response(server_errors::Catalog{error.message()});
}

// The step travels as a coroutine parameter (kept in the frame), not as a capture.
template <class F>
awaitable<HttpResponse> run_step(F step) {
  co_return step();
}

// Runs a blocking catalog step on the blocking pool and hands its answer back.
template <class F>
awaitable<HttpResponse> off_loop(RouteContext& context, F step) {
  // The caller is suspended until the step has finished, so the context reference must stay valid
  // for that long.
  co_return co_await asio::co_spawn(context.blocking, run_step(std::move(step)), asio::use_awaitable);
}

template <class T>
HttpResponse record_response(const T& value) {
  return json_response(200, ambrisa::json::to_text(ambrisa::json::write_value(value)));
}

// Returned by value, so a step that captures it shares ownership of the catalog for as long as it
// runs.
std::shared_ptr<Catalog> catalog_of(const RouteContext& context) { return context.state.catalog; }

// The one claim procedure; the kinds differ only in the statement's tests.
awaitable<HttpResponse> claim_of_kind(RouteContext& context, db::JobKind kind) {
  auto body = read_json_record<WorkerClaimRequest>(context.request);
  if (!body) co_return std::move(body.error());
  // A claim without a lease length gets 120 seconds. Both limits are inclusive: 15 and 300 pass,
  // 14 and 301 are refused before a connection is taken.
  const std::int64_t lease = body->lease_seconds.value_or(120);
  if (lease < 15 || lease > 300) co_return catalog_failure(db::DbError(db::DbErrorCode::InvalidComputeWorker));
  auto catalog = catalog_of(context);
  const Uuid space = context.state.space;
  const Uuid worker = body->worker_id;
  auto step = [catalog, space, worker, kind, lease]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    auto conn = catalog->pool().acquire();
    if (!conn) return catalog_failure(conn.error());
    // The connection stays held by this step until it returns, so the claimed job is turned into
    // its record while conn is still alive.
    auto job = db::claim_remote_job(**conn, space, worker, kind, lease);
    if (!job) return catalog_failure(job.error());
    RemoteClaimEnvelope envelope;
    // Having nothing to claim is not a failure: the envelope goes out with its job left unset and
    // the response is still a 200.
    if (*job) envelope.job = job_record(**job);
    return record_response(envelope);
  };
  co_return co_await off_loop(context, std::move(step));
}

}  // namespace

awaitable<HttpResponse> worker_register(RouteContext& context) {
  auto body = read_json_record<WorkerRegistrationRequest>(context.request);
  if (!body) co_return std::move(body.error());
  // The default here is 60 seconds, half that of a claim. This lease belongs to the worker's row,
  // while the claim's belongs to a job.
  const std::int64_t lease = body->lease_seconds.value_or(60);
  auto catalog = catalog_of(context);
  const Uuid space = context.state.space;
  auto step = [catalog, space, request = std::move(*body), lease]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    // The request is only read here; checking its fields is left to register_compute_worker, whose
    // error becomes the response.
    if (auto done = register_compute_worker(catalog->pool(), space, request, lease); !done) {
      return catalog_failure(done.error());
    }
    WorkerRegistrationResponse answer;
    // The answer is built only after the registration has succeeded, from the same lease that was
    // passed to it, so the heartbeat interval follows the lease in force.
    answer.heartbeat_seconds = heartbeat_seconds_for(static_cast<std::uint16_t>(lease));
    return json_response(200, ambrisa::json::write_text(answer));
  };
  co_return co_await off_loop(context, std::move(step));
}

awaitable<HttpResponse> worker_heartbeat(RouteContext& context) {
  auto body = read_json_record<WorkerHeartbeatRequest>(context.request);
  if (!body) co_return std::move(body.error());
  // The worker's earlier lease length is not looked up: a heartbeat that omits it asks for 60
  // seconds, even if registration asked for more.
  const std::int64_t lease = body->lease_seconds.value_or(60);
  auto catalog = catalog_of(context);
  const Uuid space = context.state.space;
  const Uuid worker = body->worker_id;
  auto step = [catalog, space, worker, lease]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    auto renewed = renew_compute_worker(catalog->pool(), space, worker, lease);
    if (!renewed) return catalog_failure(renewed.error());
    // False means there was no row to renew, which the worker can tell apart from a catalog
    // failure and answer by registering again.
    if (!*renewed) return server_error_response(server_errors::NotFound{"compute worker is not registered"});
    return record_response(WorkerHeartbeatResponse{});
  };
  co_return co_await off_loop(context, std::move(step));
}

awaitable<HttpResponse> worker_claim(RouteContext& context) {
  co_return co_await claim_of_kind(context, db::JobKind::AnalyzeSemanticAsset);
}
awaitable<HttpResponse> worker_pet_claim(RouteContext& context) {
  co_return co_await claim_of_kind(context, db::JobKind::AnalyzePetAsset);
}
awaitable<HttpResponse> worker_curation_claim(RouteContext& context) {
  co_return co_await claim_of_kind(context, db::JobKind::AnalyzeCurationAsset);
}

awaitable<HttpResponse> worker_job_preview(RouteContext& context) {
  const std::string job_text = context.params.at("job_id");
  const std::string worker_text = context.params.at("worker_id");
  // Both ids arrive as text and are parsed before the step is built, so a malformed one is
  // reported by name without touching the catalog.
  const auto job_id = Uuid::parse(job_text);
  if (!job_id) co_return server_error_response(server_errors::InvalidRequest{"jobId must be a UUID"});
  const auto worker = Uuid::parse(worker_text);
  if (!worker) co_return server_error_response(server_errors::InvalidRequest{"workerId must be a UUID"});
  auto catalog = catalog_of(context);
  auto library = context.state.library_context;
  const Uuid space = context.state.space;
  auto step = [catalog, library, space, job_id = *job_id, worker = *worker]() -> HttpResponse {
    if (!catalog || !library) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    std::optional<db::Job> job;
    // The request does not say which kind of job it means and fetch_leased_job takes one kind at a
    // time, so the three kinds are tried in turn.
    for (const auto kind :
         {db::JobKind::AnalyzeSemanticAsset, db::JobKind::AnalyzePetAsset, db::JobKind::AnalyzeCurationAsset}) {
      auto found = fetch_leased_job(catalog->pool(), kind, job_id, space, worker);
      if (!found) return catalog_failure(found.error());
      // The first job found is kept. The loop does not stop there, so an error in a later lookup
      // still ends the request.
      if (*found && !job) job = std::move(*found);
    }
    if (!job) return server_error_response(server_errors::NotFound{"active worker job lease not found"});
    const auto payload = nlohmann::json::parse(job->payload.text, nullptr, false);
    // Text that does not parse gives a value that is not an object, so it ends in the same
    // conflict as a payload without the member.
    const auto asset = payload.is_object() ? payload.find("assetId") : payload.end();
    if (!payload.is_object() || asset == payload.end()) {
      return server_error_response(server_errors::Conflict{"semantic job has no assetId"});
    }
    // Both branches need the same type, so a member that is not a string is expressed as a failed
    // parse and shares the answer below.
    const auto asset_id = asset->is_string() ? Uuid::parse(asset->get_ref<const std::string&>())
                                             : std::expected<Uuid, std::string>(std::unexpected(std::string()));
    if (!asset_id) return server_error_response(server_errors::Conflict{"semantic job assetId is invalid"});
    auto bytes = ambrisa::commands::load_current_thumbnail(*library, space, *asset_id, "preview");
    // A load error and an absent thumbnail are kept apart: the first is a library failure, the
    // second an empty optional answered as not found.
    if (!bytes) return server_error_response(server_errors::Library{bytes.error().message()});
    if (!*bytes) return server_error_response(server_errors::NotFound{"semantic preview not found"});
    HttpResponse response;
    response.status = 200;
    // The thumbnail cache keeps WebP files; name the bytes for what they are.
    const bool webp = (*bytes)->size() >= 12 && (*bytes)->compare(0, 4, "RIFF") == 0 && (*bytes)->compare(8, 4, "WEBP") == 0;
    // The test needs 12 bytes because "RIFF" fills bytes 0 to 3 and "WEBP" bytes 8 to 11, with the
    // chunk size between them. Whatever does not match is labelled JPEG.
    response.headers.push_back({"content-type", webp ? "image/webp" : "image/jpeg"});
    response.headers.push_back({"cache-control", "private, no-store"});
    // The bytes are moved out last, since the content type above is worked out from them.
    response.body = std::move(**bytes);
    return response;
  };
  co_return co_await off_loop(context, std::move(step));
}

awaitable<HttpResponse> worker_semantic_result(RouteContext& context) {
  auto body = read_json_record<WorkerSemanticResultRequest>(context.request);
  if (!body) co_return std::move(body.error());
  auto catalog = catalog_of(context);
  const Uuid space = context.state.space;
  auto step = [catalog, space, request = std::move(*body)]() -> HttpResponse {
    if (!catalog) return server_error_response(server_errors::Catalog{"the catalog is not open"});
    // Fetching the job first gives the recording step a job held by this worker; an empty result
    // is answered before the embedding is used.
    auto job = fetch_leased_job(catalog->pool(), db::JobKind::AnalyzeSemanticAsset, request.job_id, space,
                                request.worker_id);
    if (!job) return catalog_failure(job.error());
    if (!*job) return server_error_response(server_errors::Conflict{"worker job lease expired or was replaced"});
    const SemanticResult result{request.asset_id, request.model_profile_id, request.source_blob, request.embedding};
    auto recorded = record_remote_semantic_result(catalog->pool(), **job, space, result);
    if (!recorded) return catalog_failure(recorded.error());
    // The lease can end between the lookup and the write, so false here gets its own conflict
    // message, distinct from the one for a lease already gone at the lookup.
    if (!*recorded) return server_error_response(server_errors::Conflict{"worker job lease expired before commit"});
    return record_response(WorkerResultCommitted{});
  };
  co_return co_await off_loop(context, std::move(step));
}

}  // namespace corbrin
