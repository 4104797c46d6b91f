/*
 * Hands out a running preview render worker for the app, starting a new one when the stored one no
 * longer fits. A stored worker fits when it was started with the models now asked for and with the
 * same folders it may read. The state lives in the caches of `app.model_sessions`: the worker, two
 * flags telling which models it was started with, and the loaded engines, which outlast a worker
 * and are reused by the next. Cache state and folders are read first, then a GPU context and the
 * engines are obtained, and a new worker is stored once it has started.
 */
#include "ambrisa/desktop/preview_render_worker.hpp"

#include <system_error>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/desktop/restoration_sessions.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "ambrisa/ml/realplksr_upscaler.hpp"
#include "ambrisa/render/rapid_renderer.hpp"

namespace ambrisa::desktop {
namespace {

// A path that cannot be examined gives false instead of an exception, so an unreadable model
// counts as not installed.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The engine in a cache slot, loaded by `load` when the slot is empty and
// `installed` holds; a load that lost a race to another request takes the
// engine that request stored. Nothing (and no failure) when not installed.
template <class Engine, class Held, class Load>
std::expected<std::shared_ptr<Engine>, std::string> cached_engine(Guarded<std::shared_ptr<Held>>& slot,
                                                                  const char* broken, bool installed, Load load) {
  auto held = slot.copy();
  if (!held) return std::unexpected(std::string(broken));
  // The cast is unchecked: `Engine` must be the type the slot was filled with.
  if (*held) return std::static_pointer_cast<Engine>(*held);
  if (!installed) return std::shared_ptr<Engine>{};
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error().message());
  // The load ran outside the slot's access, so two requests may both load. The one arriving second
  // finds a value here, keeps it and lets its own engine go, so both share one engine.
  auto stored = slot.with([&](std::shared_ptr<Held>& value) {
    if (!value) value = *loaded;
    return std::static_pointer_cast<Engine>(value);
  });
  if (!stored) return std::unexpected(std::string(broken));
  return *stored;
}

}  // namespace

// The order is part of the result: the caller compares whole lists, so the same folders in another
// order count as a change and restart the worker.
std::expected<std::vector<std::filesystem::path>, std::string> preview_readable_roots(const shell::AppState& app) {
  std::vector<std::filesystem::path> roots{app.data_root, app.cache_root};
  if (app.catalog) {
    auto libraries = db::catalog::list_managed_libraries(*app.catalog, app.space_id);
    if (!libraries) return std::unexpected(libraries.error().message());
    for (const auto& library : *libraries) roots.emplace_back(library.root_path);
  }
  // A root that is not set is an empty path, which names no folder and is dropped.
  std::erase_if(roots, [](const std::filesystem::path& root) { return root.empty(); });
  return roots;
}

std::expected<render::RapidWorker, std::string> ensure_preview_render_worker(shell::AppState& app,
                                                                             PreviewModelsAsked asked) {
  shell::ModelSessionCaches& caches = app.model_sessions;
  auto running = caches.preview_worker.copy();
  if (!running) return std::unexpected(std::string("Rapid preview worker state is unavailable"));
  auto restoration = caches.preview_restoration.copy();
  if (!restoration) return std::unexpected(std::string("Rapid preview restoration state is unavailable"));
  auto raw_denoise = caches.preview_raw_denoise.copy();
  if (!raw_denoise) return std::unexpected(std::string("Rapid preview RAW denoise state is unavailable"));
  auto roots = preview_readable_roots(app);
  if (!roots) return std::unexpected(roots.error());
  // The flags are compared one way: a worker holding more models than asked is kept. With flags
  // upscaler true and denoiser false, a request for super resolution reuses the worker, while one
  // for RAW denoise restarts it.
  const bool restart = !*running || (asked.super_resolution && !*restoration) || (asked.raw_denoise && !*raw_denoise) ||
                       (*running)->readable_roots != *roots;

  std::shared_ptr<render::RapidGpuContext> gpu;
  if (restart) {
    auto made = render::RapidGpuContext::create();
    if (!made) return std::unexpected(made.error().message());
    gpu = std::move(*made);
  }

  // The runtime library the model sessions load, as the execution-provider
  // setting chooses it.
  const std::filesystem::path cpu_library = ml::cpu_runtime_library(app.runtime_root);
  const std::filesystem::path library =
      ml::choose_runtime_library(cpu_library, ml::read_execution_provider_variable());
  const ml::RealPlksrModelPaths upscaler_paths = ml::realplksr_model_paths(app.runtime_root);
  const bool upscaler_installed = is_file(upscaler_paths.x2_model) && is_file(upscaler_paths.x4_model) && is_file(library);
  auto upscaler = cached_engine<ml::RealPlksrEngine>(
      caches.real_plksr, "RealPLKSR provider state is unavailable", upscaler_installed,
      [&]() -> std::expected<std::shared_ptr<ml::RealPlksrEngine>, ml::MlError> {
        // The execution provider is resolved before the engine loads, and its failure ends the
        // load.
        if (auto loaded = ml::resolve_onnx_execution_provider(cpu_library); !loaded) return std::unexpected(loaded.error());
        return ml::RealPlksrEngine::load(upscaler_paths);
      });
  // When super resolution was not asked for, a failed load must not stop the preview. The empty
  // pointer makes a new worker start without the upscaler and leaves its flag false, so a later
  // request that needs it restarts.
  if (!upscaler) {
    if (asked.super_resolution) return std::unexpected(upscaler.error());
    upscaler = std::shared_ptr<ml::RealPlksrEngine>{};
  }
  if (asked.super_resolution && !*upscaler) return std::unexpected(std::string(super_resolution_not_installed));

  std::shared_ptr<ml::RawNindDenoiser> denoiser;
  // Unlike the upscaler, the denoiser is loaded on request alone, so here a failure or a missing
  // model ends the call.
  if (asked.raw_denoise) {
    const ml::RawNindModelPaths denoiser_paths = ml::rawnind_model_paths(app.runtime_root);
    const bool installed = is_file(denoiser_paths.bayer_model) && is_file(denoiser_paths.linear_model) && is_file(library);
    auto loaded = cached_engine<ml::RawNindDenoiser>(
        caches.raw_nind, "RawNIND provider state is unavailable", installed,
        [&]() -> std::expected<std::shared_ptr<ml::RawNindDenoiser>, ml::MlError> {
          if (auto runtime = ml::resolve_onnx_execution_provider(cpu_library); !runtime) {
            return std::unexpected(runtime.error());
          }
          return ml::RawNindDenoiser::open(denoiser_paths, true);
        });
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(std::string(raw_denoise_not_installed));
    denoiser = std::move(*loaded);
  }

  if (!restart) return (*running)->worker;
  // Read now because the denoiser pointer is moved away in the next statement.
  const bool with_upscaler = *upscaler != nullptr, with_denoiser = denoiser != nullptr;
  auto renderer = std::make_unique<render::RapidEngineRenderer>(gpu, *roots, nullptr,
                                                                restoration_models_of(std::move(denoiser), *upscaler));
  auto started = render::start_rapid_worker(2, std::move(renderer));
  if (!started) return std::unexpected(started.error().message());
  // The roots are stored with the worker because the next call compares them with the current
  // ones.
  if (!caches.preview_worker.with([&](std::optional<shell::ModelSessionCaches::PreviewWorker>& slot) {
        slot = shell::ModelSessionCaches::PreviewWorker{*started, *roots};
      })) {
    return std::unexpected(std::string("Rapid preview worker state is unavailable"));
  }
  if (!caches.preview_restoration.with([&](bool& flag) { flag = with_upscaler; })) {
    return std::unexpected(std::string("Rapid preview restoration state is unavailable"));
  }
  if (!caches.preview_raw_denoise.with([&](bool& flag) { flag = with_denoiser; })) {
    return std::unexpected(std::string("Rapid preview RAW denoise state is unavailable"));
  }
  return *started;
}

}  // namespace ambrisa::desktop
