/*
 * Binds the server's URLs to their handlers and answers the probes and the capabilities route
 * itself. server_routes builds the table that gives each route its method, path, name, token guard
 * and handler; the media, worker and command handlers are declared elsewhere. The health probe
 * only builds its record, while the readiness probe pings the catalog on the blocking pool under a
 * limit shared by all such probes.
 */
#include "http/handlers.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrisa/json/worker_protocol.hpp"
#include "http/bearer.hpp"
#include "http/command_route.hpp"
#include "http/json_body.hpp"
#include "media/media_routes.hpp"
#include "http/server_error.hpp"
#include "http/server_records.hpp"
#include "worker_protocol/worker_curation_intake.hpp"
#include "worker_protocol/worker_pet_intake.hpp"
#include "worker_protocol/worker_routes.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ambrisa::json::WorkerClaimRequest;
using ambrisa::json::WorkerHeartbeatRequest;
using ambrisa::json::WorkerRegistrationRequest;

// At most this many readiness statements run at once, so probes cannot take
// every catalog connection or blocking thread; the others are answered at once.
constexpr int kReadinessProbesInFlight = 4;
// Counts the probes between their entry and the end of their ping; atomic, so that probes on
// different threads can share it.
std::atomic<int> readiness_in_flight{0};

awaitable<HttpResponse> healthz(RouteContext&) { co_return json_response(200, health_status_json("ok")); }

awaitable<HttpResponse> readyz(RouteContext& context) {
  // fetch_add returns the count before the addition, so four probes see 0 to 3 and go on, while a
  // fifth sees 4, takes its own addition back and is turned away. Adding first and testing the
  // returned value leaves no gap in which two probes could both claim the last place.
  if (readiness_in_flight.fetch_add(1) >= kReadinessProbesInFlight) {
    readiness_in_flight.fetch_sub(1);
    co_return server_error_response(server_errors::Catalog{"too many readiness probes are waiting for the catalog"});
  }
  // The task is a named object handed over with std::move: g++ 12 destroys a
  // function object passed as a temporary to co_spawn(..., use_awaitable)
  // inside a co_await twice, which released the catalog's reference twice
  // per probe.
  auto ping = [catalog = context.state.catalog]() -> awaitable<std::expected<void, CatalogError>> {
    // A missing catalog is reported through the same error result as a failed ping, so both leave
    // by the path that gives the place back.
    if (!catalog) co_return std::unexpected(CatalogError{"the catalog is not open"});
    co_return catalog->ping();
  };
  auto outcome = co_await asio::co_spawn(context.blocking, std::move(ping), asio::use_awaitable);
  // The place is freed before the outcome is looked at, so a failed ping releases it as well.
  readiness_in_flight.fetch_sub(1);
  if (!outcome) co_return server_error_response(server_errors::Catalog{outcome.error().message});
  co_return json_response(200, health_status_json("ready"));
}

awaitable<HttpResponse> system_capabilities(RouteContext& context) {
  co_return json_response(200, system_capabilities_json(context.state));
}

HttpResponse worker_protocol_unavailable() {
  return server_error_response(server_errors::Catalog{"the worker protocol is not available in this build"});
}

// A worker route whose body is the record T.
template <class T>
awaitable<HttpResponse> worker_record_route(RouteContext& context) {
  auto body = read_json_record<T>(context.request);
  if (!body) co_return std::move(body.error());
  co_return worker_protocol_unavailable();
}

}  // namespace

std::string health_status_json(std::string_view status) {
  // The values are given by position, so their order must follow the record's declaration.
  return ambrisa::json::write_text(HealthStatus{std::string(status), "corbrin", catalog_schema_version()});
}

std::string system_capabilities_json(const ServerState& state) {
  SystemCapabilities record;
  record.backend_id = state.space;
  record.space_id = state.space;
  record.compute_placement = std::string(placement_wire_name(state.compute_placement));
  // The two flags report what the state holds, a sync host and a backup root, not whether either
  // of them works.
  record.mobile_pairing = state.sync_host != nullptr;
  record.backend_catalog_backup = state.backup_root.has_value();
  return ambrisa::json::write_text(record);
}

std::vector<Route> server_routes() {
  using enum RouteGuard;
  // A name in braces is a path parameter that the handler looks up by that exact name:
  // execute_command_route asks for "operation", and renaming the placeholder would leave it with
  // an empty name. The two probes are open, so a monitor needs no token; the other rows name the
  // API token or the worker token.
  return {
      {"GET", "/healthz", "healthz", open, healthz},
      {"GET", "/readyz", "readyz", open, readyz},
      {"GET", "/ambrisa-api/v1/system/capabilities", "system_capabilities", api_token, system_capabilities},
      {"POST", "/ambrisa-api/v1/commands/{operation}", "execute_command", api_token, execute_command_route},
      {"GET", "/ambrisa-api/v1/media/thumbnail/{asset_id}/{tier}", "media_thumbnail", api_token, media_thumbnail},
      {"GET", "/ambrisa-api/v1/media/original/{asset_id}", "media_original", api_token, media_original},
      {"POST", "/tessit/v1/register", "worker_register", worker_token, worker_register},
      {"POST", "/tessit/v1/heartbeat", "worker_heartbeat", worker_token, worker_heartbeat},
      {"POST", "/tessit/v1/jobs/claim", "worker_claim", worker_token, worker_claim},
      {"POST", "/tessit/v1/jobs/pet/claim", "worker_pet_claim", worker_token, worker_pet_claim},
      {"POST", "/tessit/v1/jobs/curation/claim", "worker_curation_claim", worker_token, worker_curation_claim},
      {"GET", "/tessit/v1/jobs/{job_id}/preview/{worker_id}", "worker_job_preview", worker_token, worker_job_preview},
      {"POST", "/tessit/v1/jobs/semantic-result", "worker_semantic_result", worker_token, worker_semantic_result},
      {"POST", "/tessit/v1/jobs/pet-result", "worker_pet_result", worker_token, worker_pet_result},
      {"POST", "/tessit/v1/jobs/curation-result", "worker_curation_result", worker_token, worker_curation_result},
  };
}

}  // namespace corbrin
