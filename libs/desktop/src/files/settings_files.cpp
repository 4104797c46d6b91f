/*
 * Reads and writes the two JSON files of the desktop program, the backend location and the
 * settings. Both writers indent the text and hand it to replace_file with a temporary path derived
 * from the file. Loading may itself write, since outdated thumbnail sizes are replaced and saved
 * on the spot.
 */
#include "ambrisa/desktop/settings_files.hpp"

#include <algorithm>
#include <array>

#include "files/text_files.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

std::string serialize_backend_location_config(const BackendLocationConfig& config) {
  return json::indent_text(json::write_text(config));
}

std::string pretty_settings_text(const TevDesktopSettings& settings) {
  return json::indent_text(serialize_tev_desktop_settings(settings));
}

std::string serialize_tev_desktop_settings(const TevDesktopSettings& settings) { return json::write_text(settings); }

std::expected<void, std::string> write_backend_location(const fs::path& file, const BackendLocationConfig& config) {
  return replace_file(file, json_temporary_path(file), serialize_backend_location_config(config));
}

std::expected<void, std::string> save_tev_desktop_settings(const fs::path& file, const TevDesktopSettings& settings) {
  return replace_file(file, json_temporary_path(file), pretty_settings_text(settings));
}

std::expected<TevDesktopSettings, std::string> load_tev_desktop_settings(const fs::path& file) {
  auto content = read_whole_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  // A missing file is not an error: it yields default settings, and nothing is written.
  if (!*content) return TevDesktopSettings{};
  auto settings = parse_settings_record<TevDesktopSettings>(**content);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Retired defaults: sizes the program no longer offers by default.
  if (settings->grid_thumbnail_size == 384) {
    settings->grid_thumbnail_size = kDefaultGridThumbnailSize;
    // Saved at once so the next load finds the new value; a failed save fails the whole load.
    if (auto saved = save_tev_desktop_settings(file, *settings); !saved) return std::unexpected(std::move(saved.error()));
  }
  if (settings->preview_thumbnail_size == 1920) {
    settings->preview_thumbnail_size = kDefaultPreviewThumbnailSize;
    if (auto saved = save_tev_desktop_settings(file, *settings); !saved) return std::unexpected(std::move(saved.error()));
  }
  return settings;
}

// Validates the list before touching the file, then loads, changes one field and saves, so the
// other settings survive. An empty list passes and is stored as a choice of no capabilities.
std::expected<TevDesktopSettings, std::string> store_analysis_capabilities(
    const fs::path& file, const std::vector<std::string>& capabilities) {
  static constexpr std::array<std::string_view, 3> kKnown{"ai", "pets", "video"};
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    const bool known = std::ranges::find(kKnown, capabilities[i]) != kKnown.end();
    // Searches only the entries before i. For ai, video, ai the third entry finds the first and
    // the list is refused; at i = 0 the range is empty.
    const bool repeated = std::find(capabilities.begin(), capabilities.begin() + static_cast<std::ptrdiff_t>(i),
                                    capabilities[i]) != capabilities.begin() + static_cast<std::ptrdiff_t>(i);
    if (!known || repeated) return std::unexpected("Choose each supported analysis capability once.");
  }
  auto settings = load_tev_desktop_settings(file);
  if (!settings) return settings;
  settings->analysis_capabilities = capabilities;
  if (auto saved = save_tev_desktop_settings(file, *settings); !saved) return std::unexpected(std::move(saved.error()));
  return settings;
}

}  // namespace ambrisa::desktop
