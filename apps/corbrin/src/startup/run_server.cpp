#include "startup/run_server.hpp"

#include "startup/server_semantic_runtime.hpp"

#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/file_operations.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/commands/face_identity_grouping.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"
#include "http/http_server.hpp"
#include "startup/root_kind.hpp"
#include "startup/log.hpp"
#include "startup/mdns_advertisement.hpp"
#include "projectors/analysis_scheduler.hpp"
#include "projectors/projector_loops.hpp"
#include "startup/server_state.hpp"
#include "http/service.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;

// The built-in model profiles that start-up hands to the analysis runtimes.
constexpr const char* kLocalAiProfiles[] = {"d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72", "13000ff7-e66b-441f-ab49-b66375df7ebe",
                                            "8e63731c-25b2-42cd-9fb9-c623fa540191", "e844e780-8079-46b1-999d-2e3a27078a50"};
constexpr const char* kSemanticProfile = "85e36577-709f-4be5-9d44-6eb3a36f86bc";

std::expected<void, StartupError> parse_profiles(std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    if (auto parsed = ambrisa::platform::Uuid::parse(id); !parsed) return std::unexpected(StartupError::configuration(parsed.error()));
  }
  return {};
}

// Registers the default library source when the Space has none yet, and queues its import scan.
std::expected<void, StartupError> default_library_source(const Catalog& catalog,
                                                         const ambrisa::library::LibraryContext& context,
                                                         const ambrisa::platform::Uuid& space, const fs::path& root) {
  const auto refuse = [](const std::string& message) {
    return std::unexpected(StartupError::configuration("default library source: " + message));
  };
  auto existing = ambrisa::db::catalog::list_managed_libraries(catalog.pool(), space);
  if (!existing) return refuse(existing.error().message());
  if (!existing->empty()) return {};
  const fs::path normalised = root.lexically_normal();
  std::error_code error;
  if (!fs::is_directory(normalised, error)) return refuse("managed library root is not a directory: " + normalised.string());
  if (!ambrisa::platform::is_valid_utf8(normalised.string())) {
    return refuse("managed library path cannot be represented as Unicode: " + normalised.string());
  }
  auto library = ambrisa::db::catalog::upsert_managed_library(catalog.pool(), space, ambrisa::platform::Uuid::random_v4(),
                                                              normalised.string(), classify_root_kind(normalised));
  if (!library) return refuse(library.error().message());
  auto scan = ambrisa::library::rescan_library_source(context, space, *library);
  if (!scan) return refuse(scan.error().message());
  return {};
}

// Completes once standard input has ended or failed to read; what is read is discarded.
void wait_for_stdin_end() {
  char byte;
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::expected<void, StartupError> run_server(const EnvLookup& env, Runtime& runtime, const RunHooks& hooks) {
  // 1. Database URL, API-only switch, tokens, cache root, Space, bind address.
  auto core = read_core_config(env);
  if (!core) return std::unexpected(core.error());

  // 2-3. The catalog and the Space.
  auto catalog = Catalog::open(core->database_url);
  if (!catalog) return std::unexpected(StartupError::catalog(catalog.error().message));
  if (auto space = (*catalog)->ensure_space(core->space); !space) return std::unexpected(StartupError::catalog(space.error().message));

  // 4-5. Runtime and backup roots, compute placement.
  auto roots = read_roots_config(env);
  if (!roots) return std::unexpected(roots.error());
  auto placement = read_compute_placement(env);
  if (!placement) return std::unexpected(placement.error());

  // 6-8. Analysis runtimes: the curation runtime for remote workers' curation
  // jobs (absent when its model files are not installed), then the OCR
  // runtime of any placement, absent with its one line when the OCR model
  // pack is missing or fails its check.
  std::shared_ptr<const ambrisa::tessit::CurationRuntime> curation_runtime;
  std::shared_ptr<const ambrisa::tessit::OcrRuntime> ocr_runtime;
  if (!core->api_only) {
    if (*placement == ComputePlacement::workstation) {
      if (auto ids = parse_profiles({kLocalAiProfiles[0], kLocalAiProfiles[1], kLocalAiProfiles[2], kLocalAiProfiles[3]}); !ids) {
        return std::unexpected(ids.error());
      }
      auto started = ambrisa::tessit::start_curation_job_runtime(
          roots->runtime_root, ambrisa::tessit::tool_paths(roots->runtime_root).vips);
      if (!started) return std::unexpected(StartupError::configuration(started.error()));
      curation_runtime = std::move(*started);
    }
    if (auto ids = parse_profiles({kSemanticProfile}); !ids) return std::unexpected(ids.error());
    ocr_runtime = ambrisa::tessit::start_ocr_runtime_or_report((*catalog)->pool(), roots->runtime_root, "corbrin", log_line);
  }

  // 9. Library context.
  auto library_context = std::make_shared<ambrisa::library::LibraryContext>((*catalog)->pool(), core->cache_root);

  // File operations a crash left half done are finished before requests can start one.
  auto recovered = ambrisa::library::recover_interrupted_file_operations((*catalog)->pool(), core->space);
  if (!recovered) return std::unexpected(StartupError::catalog("file operation recovery: " + recovered.error().message()));
  for (const std::string& line : ambrisa::library::file_operation_recovery_lines(*recovered)) {
    log_line("corbrin " + line);
  }

  // 10. Default library source.
  auto library_root = read_library_root(env);
  if (!library_root) return std::unexpected(library_root.error());
  if (*library_root) {
    if (auto made = default_library_source(**catalog, *library_context, core->space, **library_root); !made) {
      return std::unexpected(made.error());
    }
  }

  // 11. Phone sync host.
  std::optional<std::string> sync_unavailable;
  auto sync = read_sync_config(env, core->cache_root);
  if (!sync) return std::unexpected(sync.error());
  if (*sync) {
    sync_unavailable = "mobile synchronization is unavailable: the phone sync host is not available in this build";
    // Configured but not serving: say so once, as the other absent runtimes do.
    log_line("corbrin " + *sync_unavailable);
  }

  // 12-13. Credential store and the state.
  auto credentials = std::make_shared<ambrisa::library::CredentialStore>(read_credentials_file(env, core->cache_root));
  // A plain credentials file of an older install is rewritten in the protected form before anything reads it.
  // Its failure is a storage-provider error, reported in its developer form.
  if (auto migrated = credentials->migrate_credentials_file(); !migrated) {
    return std::unexpected(StartupError::io("credential migration failed: " + migrated.error().diagnostic()));
  }
  // Library operations on remote sources find their secrets through the context.
  library_context->attach_credentials(credentials);
  ServerState state;
  state.database_url = core->database_url;
  state.api_token = core->api_token;
  state.worker_token = core->worker_token;
  state.runtime_root = roots->runtime_root;
  state.backup_root = roots->backup_root;
  state.sync_unavailable_message = sync_unavailable;
  state.catalog = *catalog;
  state.library_context = library_context;
  state.credential_store = credentials;
  state.space = core->space;
  state.compute_placement = *placement;
  state.local_ai_services = curation_runtime;
  state.semantic_runtime = start_server_semantic_runtime(roots->runtime_root, log_line);
  state.ocr_runtime = ocr_runtime;
  if (ocr_runtime) state.ocr_model = ambrisa::commands::describe_ocr_model(ocr_runtime->provider().profile());
  state.face_identity_grouping = ambrisa::commands::make_face_identity_grouping();

  // 14. The service with its layers.
  auto origins = read_allowed_origins(env);
  if (!origins) return std::unexpected(origins.error());
  // 15. Background loops: the analysis scheduler for remote workers
  // (placement workstation), the result projectors outside API-only mode.
  if (*placement == ComputePlacement::workstation) start_analysis_scheduler(runtime.executor(), runtime.blocking(), state);
  if (!core->api_only) start_result_projectors(runtime.executor(), runtime.blocking(), state);
  auto service = std::make_shared<const Service>(std::move(*origins), std::move(state), runtime.blocking());

  // 16. Bind, then plain HTTP or HTTPS, then serve.
  HttpServer server(runtime.io(), service);
  auto port = server.bind(core->api_bind);
  if (!port) return std::unexpected(StartupError::io(port.error()));
  // Announced on the local network while serving; a failure only leaves it unannounced.
  auto advertisement = advertise_mdns(core->space, *port, env);
  auto tls = read_tls_config(env);
  if (!tls) return std::unexpected(tls.error());
  if (*tls) {
    auto material = load_or_create_tls_material((*tls)->storage_root, (*tls)->advertised_host);
    if (!material) return std::unexpected(StartupError::configuration(material.error().message));
    if (auto enabled = server.enable_tls(*material); !enabled) return std::unexpected(StartupError::configuration(enabled.error()));
    log_line("corbrin HTTPS ready at https://" + (*tls)->advertised_host + ":" + std::to_string(server.port()) +
             " (SPKI " + encode_spki_pin(material->spki_sha256) + ")");
  }
  if (hooks.on_listening) hooks.on_listening(*port);

  // Whichever ends first, serving or standard input (host-lifetime mode), decides.
  struct Ending {
    std::promise<std::optional<std::string>> promise;
    std::once_flag once;
  };
  auto ending = std::make_shared<Ending>();
  auto finish = [ending](std::optional<std::string> outcome) {
    std::call_once(ending->once, [&] { ending->promise.set_value(std::move(outcome)); });
  };
  auto outcome = ending->promise.get_future();
  server.start(finish);
  if (read_host_lifetime_stdin(env)) {
    std::thread([finish] {
      wait_for_stdin_end();
      finish(std::nullopt);
    }).detach();
  }
  auto result = outcome.get();
  server.close();
  if (result) return std::unexpected(StartupError::io(*result));
  return {};
}

}  // namespace corbrin
