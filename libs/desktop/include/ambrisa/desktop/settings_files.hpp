#pragma once

// The desktop's own JSON files in the back-end data root and the
// configuration folder: `backend-location.json` (where the back end keeps its
// data) and `tev-desktop-settings.json` (the desktop settings).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop {

inline constexpr const char* kBackendLocationFile = "backend-location.json";
inline constexpr const char* kDesktopSettingsFile = "tev-desktop-settings.json";
inline constexpr std::uint32_t kDefaultGridThumbnailSize = 500;
inline constexpr std::uint32_t kDefaultPreviewThumbnailSize = 1440;

// The whole content of `backend-location.json`.
struct BackendLocationConfig {
  std::string data_root;
  std::optional<std::string> library_root;

  bool operator==(const BackendLocationConfig&) const = default;
};

inline const auto& describe(json::Tag<BackendLocationConfig>) {
  using R = BackendLocationConfig;
  static const auto d = json::record<R>("BackendLocationConfig", json::lenient, json::field("dataRoot", &R::data_root),
                                        json::field("libraryRoot", &R::library_root));
  return d;
}

// One saved remote back end. The file never holds its token, only the
// credential-store key that does (`credentialRef`).
struct BackendProfileConfig {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> endpoint;
  std::optional<std::string> backend_id;
  std::optional<std::string> credential_ref;
  std::optional<std::string> certificate_der;

  bool operator==(const BackendProfileConfig&) const = default;
};

inline const auto& describe(json::Tag<BackendProfileConfig>) {
  using R = BackendProfileConfig;
  static const auto d = json::record<R>(
      "BackendProfileConfig", json::lenient, json::field("id", &R::id), json::field("name", &R::name),
      json::field("kind", &R::kind), json::field("endpoint", &R::endpoint), json::field("backendId", &R::backend_id),
      json::field("credentialRef", &R::credential_ref), json::field("certificateDer", &R::certificate_der));
  return d;
}

// The desktop settings. Every key may be absent and takes its default.
struct TevDesktopSettings {
  std::optional<std::vector<std::string>> analysis_capabilities;
  bool group_raw_jpeg_pairs = false;
  std::uint32_t grid_thumbnail_size = kDefaultGridThumbnailSize;
  std::uint32_t preview_thumbnail_size = kDefaultPreviewThumbnailSize;
  std::optional<std::string> thumbnail_cache_root;
  std::optional<std::uint64_t> thumbnail_cache_limit_bytes;
  std::vector<BackendProfileConfig> backend_profiles;
  std::optional<std::string> active_backend_id;
  std::optional<std::uint16_t> sync_port;
  std::optional<std::uint16_t> computer_api_port;

  bool operator==(const TevDesktopSettings&) const = default;
};

inline const auto& describe(json::Tag<TevDesktopSettings>) {
  using R = TevDesktopSettings;
  static const auto d = json::record<R>(
      "TevDesktopSettings", json::lenient, json::field("analysisCapabilities", &R::analysis_capabilities),
      json::field("groupRawJpegPairs", &R::group_raw_jpeg_pairs, json::defaults_to(false)),
      json::field("gridThumbnailSize", &R::grid_thumbnail_size, json::defaults_to(kDefaultGridThumbnailSize)),
      json::field("previewThumbnailSize", &R::preview_thumbnail_size, json::defaults_to(kDefaultPreviewThumbnailSize)),
      json::field("thumbnailCacheRoot", &R::thumbnail_cache_root),
      json::field("thumbnailCacheLimitBytes", &R::thumbnail_cache_limit_bytes),
      json::field("backendProfiles", &R::backend_profiles, json::defaults_to(std::vector<BackendProfileConfig>{})),
      json::field("activeBackendId", &R::active_backend_id), json::field("syncPort", &R::sync_port),
      json::field("computerApiPort", &R::computer_api_port));
  return d;
}

// Reads one settings record from a file's whole content: only white space may
// follow it. The error is the reader's message with its line and column.
template <class R>
std::expected<R, std::string> parse_settings_record(std::string_view content) {
  auto read = json::read_text<R>(content);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// The written form of both files: two-space indentation, one member per line,
// every key present (null for none), no line break after the last brace.
std::string serialize_backend_location_config(const BackendLocationConfig& config);
std::string pretty_settings_text(const TevDesktopSettings& settings);
// The compact form that IPC replies carry (same keys and order).
std::string serialize_tev_desktop_settings(const TevDesktopSettings& settings);

// Writes `backend-location.json` through `<name>.json.tmp` and a rename.
std::expected<void, std::string> write_backend_location(const std::filesystem::path& file,
                                                        const BackendLocationConfig& config);

// Loads the settings: a missing file gives the defaults (nothing written); a
// stored grid size of 384 becomes 500 and a preview size of 1920 becomes
// 1440, each saved at once. Errors are the system's or the reader's text.
std::expected<TevDesktopSettings, std::string> load_tev_desktop_settings(const std::filesystem::path& file);

// Writes the whole record through `tev-desktop-settings.json.tmp` and a rename.
std::expected<void, std::string> save_tev_desktop_settings(const std::filesystem::path& file,
                                                           const TevDesktopSettings& settings);

// Accepts only "ai", "pets" and "video", each at most once, in the caller's
// order; stores them and saves. The failure text of a bad list is
// "Choose each supported analysis capability once.".
std::expected<TevDesktopSettings, std::string> store_analysis_capabilities(const std::filesystem::path& file,
                                                                           const std::vector<std::string>& capabilities);

}  // namespace ambrisa::desktop
