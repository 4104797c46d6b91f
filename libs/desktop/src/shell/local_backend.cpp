/*
 * Starts and stops what the desktop runs on this machine. start_local_backend() fills an AppState
 * step by step: settings, folders, space identifier, private PostgreSQL, catalog, library
 * recovery, server child and worker configuration. Later steps use the results of earlier ones,
 * and an error ends the start, except that a server child that fails to start is merely logged.
 * The other start functions work on the filled state and put running services into its guarded
 * slots. Stopping takes them out again, with the database last.
 */
#include "ambrisa/desktop/shell/local_backend.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/desktop/children/worker_executable.hpp"
#include "ambrisa/desktop/devices/gphoto_cameras.hpp"
#include "ambrisa/desktop/devices/v4l2_cameras.hpp"
#include "ambrisa/desktop/install_selection.hpp"
#include "ambrisa/desktop/maintenance/depth_correction_cleanup.hpp"
#include "ambrisa/desktop/maintenance/local_analysis_services.hpp"
#include "ambrisa/desktop/shell/backend_trace.hpp"
#include "ambrisa/library/file_operations.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// On failure the path is empty, as the error is not passed on.
fs::path desktop_executable() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error);
}

// Whether `inner` lies in `outer` (or is it), component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing slash gives the path an empty last component, which must not count as a
    // difference.
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The space identifier: AMBRISA_SPACE_ID, else the space-id file, else a new
// one written through space-id.tmp.
std::expected<platform::Uuid, std::string> fix_space_id(const fs::path& data_root) {
  // A variable that is set but malformed is an error and does not fall back to the file.
  if (auto variable = platform::env_unicode("AMBRISA_SPACE_ID")) return platform::Uuid::parse(*variable);
  const fs::path file = data_root / "space-id";
  std::error_code error;
  // An existing file that cannot be read or parsed is an error too. Replacing it with a new
  // identifier would make the catalog queries ask for a different space from the one used before.
  if (fs::exists(file, error)) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("the space identifier file " + file.string() + " cannot be read");
    std::string value = text.str();
    // Blanks and line ends around the identifier are dropped, so a file that ends in a newline
    // still parses.
    const auto start = value.find_first_not_of(" \t\r\n");
    const auto end = value.find_last_not_of(" \t\r\n");
    return platform::Uuid::parse(start == std::string::npos ? "" : value.substr(start, end - start + 1));
  }
  // exists() also returns false when the check itself fails. A new identifier may be made when the
  // file is absent, not when its state is unknown.
  if (error) return std::unexpected(error.message());
  const platform::Uuid id = platform::Uuid::random_v4();
  // The identifier is written beside the target and then renamed over it, so a crash during the
  // write does not leave a partial space-id file. The inner block closes the stream, and so
  // flushes it, before the rename.
  const fs::path temporary = data_root / "space-id.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << id.to_string();
    if (!out) return std::unexpected("the space identifier cannot be written to " + temporary.string());
  }
  fs::rename(temporary, file, error);
  if (error) return std::unexpected(error.message());
  return id;
}

// The variable wins and is taken unchecked. Otherwise, for a program /opt/app/bin/desktop, the
// folder /opt/app/bin/runtime/linux is used if it exists, else /opt/app/runtime/linux, which is
// returned without a test.
fs::path resolve_runtime_root() {
  if (auto variable = platform::env("AMBRISA_RUNTIME_ROOT")) return *variable;
  const fs::path folder = desktop_executable().parent_path();
  std::error_code error;
  if (fs::is_directory(folder / "runtime" / "linux", error)) return folder / "runtime" / "linux";
  return folder.parent_path() / "runtime" / "linux";
}

// An unset variable gives an empty optional, which is a success and differs from a malformed
// value.
std::expected<std::optional<std::uint16_t>, std::string> sync_port_variable() {
  auto value = platform::env_unicode("AMBRISA_SYNC_PORT");
  if (!value) return std::optional<std::uint16_t>{};
  std::string_view text = *value;
  // from_chars does not accept a plus sign, so one is removed first: "+8080" reads as 8080.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "80x" parses as 80 but stops before the end of the text, so it is refused here like "abc" or
  // "-1". "70000" does not fit in 16 bits and gets the second message.
  if (text.empty() || error == std::errc::invalid_argument || (error == std::errc() && end != text.data() + text.size()))
    return std::unexpected("AMBRISA_SYNC_PORT is invalid: invalid digit found in string");
  if (error == std::errc::result_out_of_range)
    return std::unexpected("AMBRISA_SYNC_PORT is invalid: number too large to fit in target type");
  return std::optional<std::uint16_t>(port);
}

}  // namespace

std::expected<std::shared_ptr<AppState>, std::string> start_local_backend(const BackendLocation& location) {
  // Each trace line below gives the time since this point, not since the stage before it.
  const auto started = std::chrono::steady_clock::now();
  auto state = std::make_shared<AppState>();
  state->settings_file = location.settings_file;
  state->data_root = location.data_root;

  auto settings = load_tev_desktop_settings(location.settings_file);
  if (!settings) return std::unexpected(settings.error());
  if (auto applied = apply_install_selection(location.install_selection_file, location.settings_file, *settings);
      !applied)
    return std::unexpected(applied.error());
  const std::vector<std::string> capabilities = settings->analysis_capabilities.value_or(std::vector<std::string>{});
  auto vlm = read_vlm_settings(process_environment());
  if (!vlm) return std::unexpected(vlm.error());
  state->vlm = std::move(*vlm);
  state->portable_devices = devices::gphoto_portable_devices();
  state->still_cameras = devices::still_cameras_with_video(devices::gphoto_still_cameras(), devices::v4l2_still_cameras());

  // The environment variable comes before the settings, and the settings before the default folder
  // under the data root.
  if (auto variable = platform::env("AMBRISA_CACHE_ROOT"))
    state->cache_root = *variable;
  else if (settings->thumbnail_cache_root)
    state->cache_root = *settings->thumbnail_cache_root;
  else
    state->cache_root = location.data_root / "cache";
  // A relative path would depend on the working directory, and the same path is handed to the
  // server child and the worker.
  if (!state->cache_root.is_absolute()) return std::unexpected("thumbnail cache directory must be an absolute path");

  std::error_code error;
  // PostgreSQL keeps a PG_VERSION file in every initialised data directory. When the data root was
  // named by a location file, the cluster must already be there; otherwise a mistyped or unmounted
  // folder would be set up below like a new one, with a new space identifier.
  if (location.data_root_from_location_file &&
      !fs::is_regular_file(location.data_root / "postgresql" / "data" / "PG_VERSION", error))
    return std::unexpected("configured backend data root is incomplete: " + location.data_root.string());
  fs::create_directories(state->cache_root, error);
  if (error) return std::unexpected(error.message());
  trace_startup_stage(started, "filesystem ready");

  auto space = fix_space_id(location.data_root);
  if (!space) return std::unexpected(space.error());
  state->space_id = *space;
  state->runtime_root = resolve_runtime_root();
  state->ffmpeg = media::installed_tool_or_name(state->runtime_root / "ffmpeg" / "bin" / "ffmpeg.exe", "ffmpeg");

  auto cluster = start_private_postgres(state->runtime_root, location.data_root / "postgresql");
  if (!cluster) return std::unexpected(cluster.error().message());
  trace_startup_stage(started, "private postgres ready");
  if (auto vector = enable_vector_extension(cluster->address()); !vector) return std::unexpected(vector.error().message());
  // The address is read now because the next line moves the cluster into the state, where the stop
  // function will find it. The URL is used for the catalog, the server child and the worker.
  const std::string database_url = private_postgres_url(*cluster);
  (void)state->private_postgres.with([&](std::optional<PrivatePostgres>& slot) { slot = std::move(*cluster); });

  auto pool = db::open_database(database_url);
  if (!pool) return std::unexpected(pool.error().message());
  if (auto ensured = db::ensure_space(*pool, state->space_id); !ensured) return std::unexpected(ensured.error().message());
  // The catalog is put into the state after ensure_space() has succeeded, as the library calls
  // below work within that space.
  state->catalog = *pool;
  trace_startup_stage(started, "catalog ready");

  state->library_context = std::make_shared<library::LibraryContext>(*pool, state->cache_root);
  auto places = library::load_configured_place_index([](std::string_view name) { return platform::env(name); });
  // An index that fails to load ends the start, while one that is not configured leaves
  // state->places empty.
  if (!places) return std::unexpected(places.error());
  if (*places) state->places = std::make_shared<const library::PlaceIndex>(std::move(**places));
  state->library_context->attach_credentials(std::make_shared<library::CredentialStore>(location.credentials));

  if (location.library_root) {
    // Links are resolved before comparing, so a linked folder cannot hide an overlap; a part of
    // the path that does not exist yet is allowed. Both directions are tested: with data in
    // /srv/a, a library in /srv/a/photos or in /srv is refused, and one in /srv/ab is accepted.
    const fs::path library_root = fs::weakly_canonical(*location.library_root, error);
    const fs::path data_root = fs::weakly_canonical(location.data_root, error);
    if (within(library_root, data_root) || within(data_root, library_root))
      return std::unexpected("managed library root must be separate from the backend data directory");
    auto libraries = db::catalog::list_managed_libraries(*pool, state->space_id);
    if (!libraries) return std::unexpected(libraries.error().message());
    // The folder is registered and its scan queued when the space has no managed library yet. On
    // later starts the catalog decides, even if library_root has changed since.
    if (libraries->empty()) {
      fs::create_directories(*location.library_root, error);
      if (error) return std::unexpected(error.message());
      auto library_id = db::catalog::upsert_managed_library(*pool, state->space_id, platform::Uuid::random_v4(),
                                                            location.library_root->string(), "local");
      if (!library_id) return std::unexpected(library_id.error().message());
      auto queued = library::enqueue_import_scan(*state->library_context, state->space_id, *library_id,
                                                 location.library_root->string());
      if (!queued) return std::unexpected(queued.error().message());
    }
  }
  // File operations a crash left half done are finished before anything else can start one.
  auto recovered = library::recover_interrupted_file_operations(*pool, state->space_id);
  if (!recovered) return std::unexpected(recovered.error().message());
  for (const std::string& line : library::file_operation_recovery_lines(*recovered)) {
    std::fprintf(stderr, "halvane %s\n", line.c_str());
  }
  trace_startup_stage(started, "library recovery ready");

  auto sync_port = sync_port_variable();
  if (!sync_port) return std::unexpected(sync_port.error());

  // settings and credentials are lent to the launch as pointers to local variables, which must
  // stay alive until launch_server_child() has returned.
  children::ServerLaunch launch;
  launch.runtime_root = state->runtime_root;
  launch.data_root = location.data_root;
  launch.database_url = database_url;
  launch.cache_root = state->cache_root;
  launch.space_id = state->space_id;
  launch.settings_file = location.settings_file;
  launch.settings = &*settings;
  library::CredentialStore credentials = location.credentials;
  launch.credentials = &credentials;
  // If the shared environment cannot be copied, the child is started with a default one.
  launch.environment = state->child_environment->copy().value_or(children::ChildEnvironment{});
  auto server = children::launch_server_child(launch);
  // The desktop can go on without the server child, so a failure is logged and state->server stays
  // empty; stop_local_services() tests for that.
  if (server)
    state->server = *server;
  else
    std::fprintf(stderr, "halvane: the local server did not start: %s\n", server.error().c_str());

  // The phone sync host is not part of this build: its status says so, and
  // the server child keeps running for the desktop's own use.
  state->sync_status = "the phone sync service is not available in this build";
  trace_startup_stage(started, "sync service ready");

  // The search needs runtime_root from above. Unlike the server child, a worker that cannot be
  // located ends the start.
  auto worker = children::locate_worker_executable(platform::env_unicode("TESSIT_EXECUTABLE"), desktop_executable(),
                                                   state->runtime_root);
  if (!worker) return std::unexpected(worker.error());
  children::WorkerConfiguration configuration;
  configuration.thumbnail_cache_limit = settings->thumbnail_cache_limit_bytes;
  configuration.executable = *worker;
  configuration.database_url = database_url;
  configuration.cache_root = state->cache_root;
  configuration.runtime_root = state->runtime_root;
  configuration.credentials_file = location.data_root / "credentials.json";
  configuration.capabilities = capabilities;
  configuration.space_id = state->space_id;
  configuration.grid_thumbnail_size = settings->grid_thumbnail_size;
  configuration.preview_thumbnail_size = settings->preview_thumbnail_size;
  // The configuration is shared and guarded because the supervisor receives this same object and
  // reads it from outside this function.
  state->worker_configuration = std::make_shared<Guarded<children::WorkerConfiguration>>(std::move(configuration));
  trace_startup_stage(started, "state complete");
  return state;
}

// Needs the worker configuration that start_local_backend() sets. The new supervisor is swapped
// into the slot, so one that was there before is destroyed when this function returns, after the
// lock has been released.
void start_worker_supervisor(AppState& state) {
  children::SupervisorShares shares{state.worker_configuration, state.worker_status, state.worker_restart,
                                    state.child_environment};
  auto supervisor = std::make_unique<children::WorkerSupervisor>(shares, children::process_world());
  (void)state.worker_supervisor.with([&](std::unique_ptr<children::WorkerSupervisor>& slot) { slot.swap(supervisor); });
}

// Needs library_context and space_id from start_local_backend(). The settings are moved into the
// services object, which is built before its slot is locked.
void start_local_analysis_services(AppState& state) {
  maintenance::LocalAnalysisSettings settings;
  settings.library = state.library_context;
  settings.space_id = state.space_id;
  settings.wake = state.maintenance_wake;
  settings.log_line = [](const std::string& line) { std::fprintf(stderr, "halvane %s\n", line.c_str()); };
  settings.local_ai = state.local_ai;
  settings.runtime_root = state.runtime_root;
  settings.ai_status_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto task = std::make_shared<maintenance::LocalAnalysisServices>(std::move(settings));
  (void)state.analysis_services.with([&](std::shared_ptr<maintenance::LocalAnalysisServices>& slot) { slot = task; });
}

void start_depth_correction_cleanup(const std::shared_ptr<AppState>& state) {
  // The thread below dereferences the catalog, so without one there is nothing to start.
  if (!state->catalog) return;
  // The thread keeps its own share of the state, so the pool outlives it.
  std::thread([state] {
    maintenance::reclaim_unreferenced_depth_corrections(state->data_root / "edit-assets" / "masks", *state->catalog,
                                                        std::cerr);
  }).detach();
}

// No account services are supplied, so each pass records the missing-service message in the
// process-wide slot. The loop's thread already runs when the object is put into the state.
void start_direct_connection_loop(AppState& state) {
  auto loop = std::make_unique<DirectConnectionLoop>(DirectConnectionCoordinator(
      absent_account_services(), thread_limited_run(), [] { return std::chrono::steady_clock::now(); },
      last_direct_connection_error()));
  (void)state.direct_connection_loop.with([&](std::unique_ptr<DirectConnectionLoop>& slot) { slot.swap(loop); });
}

// Each guarded service is swapped out under its lock and ended after the lock is released, so a
// slow stop does not block others that use the slot. A second call finds those slots empty. The
// detached cleanup thread is not waited for.
void stop_local_services(AppState& state) {
  std::unique_ptr<DirectConnectionLoop> loop;
  (void)state.direct_connection_loop.with([&](std::unique_ptr<DirectConnectionLoop>& slot) { slot.swap(loop); });
  // Joins the loop's thread, which may first have to finish a pass and its time-limited calls.
  loop.reset();
  std::shared_ptr<maintenance::LocalAnalysisServices> analysis;
  (void)state.analysis_services.with(
      [&](std::shared_ptr<maintenance::LocalAnalysisServices>& slot) { slot.swap(analysis); });
  // Gives up the share that was in the state; the services are destroyed here if no one else holds
  // one.
  analysis.reset();
  if (state.server) children::stop_server_child(*state.server);
  std::unique_ptr<children::WorkerSupervisor> supervisor;
  (void)state.worker_supervisor.with([&](std::unique_ptr<children::WorkerSupervisor>& slot) { slot.swap(supervisor); });
  // The supervisor is given two seconds for the stop.
  if (supervisor) supervisor->stop(2000ms);
}

// The services go first because the server child and the worker were given the database URL;
// stopping PostgreSQL before them would cut their connections in the middle of their work.
void stop_local_backend(AppState& state) {
  stop_local_services(state);
  std::optional<PrivatePostgres> cluster;
  (void)state.private_postgres.with([&](std::optional<PrivatePostgres>& slot) { slot.swap(cluster); });
  // The slot is empty if the database was not started or has already been stopped. The result is
  // dropped, since shutdown continues either way.
  if (cluster) (void)stop_private_postgres(*cluster);
}

}  // namespace ambrisa::desktop::shell
