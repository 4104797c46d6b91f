// The thumbnail render settings: edge lengths of the grid and preview
// thumbnails, the cache folder and its size limit. They are saved in the
// desktop settings file and applied at once to the desktop's own thumbnail
// lookups and to the worker, which restarts with them.
#include <array>
#include <fstream>
#include <system_error>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/library/errors.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using shell::AppState;

constexpr std::array<std::uint32_t, 4> kGridSizes{256, 384, 500, 512};
constexpr std::array<std::uint32_t, 4> kPreviewSizes{1080, 1440, 1920, 2160};
constexpr std::uint64_t kMinimumCacheLimit = 134217728;  // 128 MiB

bool allowed(const std::array<std::uint32_t, 4>& sizes, std::uint32_t size) {
  for (std::uint32_t s : sizes) {
    if (s == size) return true;
  }
  return false;
}

// Creates the folder and proves it writable with a probe file that is removed at once.
std::expected<void, std::string> prove_writable_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  const fs::path probe = folder / (".ambrisa-write-probe-" + platform::Uuid::random_v4().to_string());
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    out << "ambrisa";
    out.close();
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  if (!fs::remove(probe, error) || error) return std::unexpected(error ? error.message() : "the probe file vanished");
  return {};
}

// The desktop's own thumbnail lookups use the root from now on; it is created first.
std::expected<void, std::string> set_thumbnail_cache_root(library::LibraryContext* context, const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error || context == nullptr) {
    return std::unexpected(library::format_library_error(
        library::LibraryError::catalog("thumbnail cache root is unavailable")));
  }
  context->set_cache_root(root);
  return {};
}

CommandResult set_thumbnail_render_settings(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto grid = call.arg<std::uint32_t>("gridThumbnailSize");
  if (!grid) return std::unexpected(grid.error());
  auto preview = call.arg<std::uint32_t>("previewThumbnailSize");
  if (!preview) return std::unexpected(preview.error());
  auto root = call.optional_arg<std::string>("thumbnailCacheRoot");
  if (!root) return std::unexpected(root.error());
  auto limit = call.optional_arg<std::uint64_t>("thumbnailCacheLimitBytes");
  if (!limit) return std::unexpected(limit.error());
  AppState& app = **state;

  if (!allowed(kGridSizes, *grid)) return std::unexpected("grid thumbnail size must be 256, 384, 500, or 512");
  if (!allowed(kPreviewSizes, *preview)) {
    return std::unexpected("preview thumbnail size must be 1080, 1440, 1920, or 2160");
  }
  if (*limit && **limit < kMinimumCacheLimit) return std::unexpected("thumbnail cache limit must be at least 128 MiB");

  auto settings = load_tev_desktop_settings(app.settings_file);
  if (!settings) return std::unexpected(settings.error());
  if (*root) {
    const fs::path folder(**root);
    if (!folder.is_absolute()) return std::unexpected("thumbnail cache directory must be an absolute path");
    if (auto proved = prove_writable_folder(folder); !proved) return std::unexpected(proved.error());
  }
  settings->thumbnail_cache_root = *root;
  settings->grid_thumbnail_size = *grid;
  settings->preview_thumbnail_size = *preview;
  settings->thumbnail_cache_limit_bytes = *limit;
  if (auto saved = save_tev_desktop_settings(app.settings_file, *settings); !saved) return std::unexpected(saved.error());

  const fs::path effective = *root ? fs::path(**root) : app.cache_root;
  if (auto applied = set_thumbnail_cache_root(app.library_context.get(), effective); !applied) {
    return std::unexpected(applied.error());
  }
  // A broken lock (an earlier holder failed) leaves the worker's settings as
  // they were; the restart still happens.
  (void)app.worker_configuration->with([&](children::WorkerConfiguration& configuration) {
    configuration.grid_thumbnail_size = *grid;
    configuration.preview_thumbnail_size = *preview;
    configuration.cache_root = effective;
    configuration.thumbnail_cache_limit = *limit;
  });
  app.worker_restart->notify();
  return serialize_tev_desktop_settings(*settings);
}

}  // namespace

void add_browse_commands(HandlerSet& handlers) {
  handlers.add("set_thumbnail_render_settings", set_thumbnail_render_settings);
}

}  // namespace ambrisa::desktop::ipc
