#pragma once

// Where the local back end keeps its data: resolved once per start from the
// environment, `backend-location.json` in the configuration folder, or the
// default data folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/library/credential_store.hpp"

namespace ambrisa::desktop {

// The application's bundle identifier; both per-user folders are named by it.
inline constexpr const char* kBundleIdentifier = "com.kestorin.ambrisa";

// Reads one environment variable; none when unset. The value is the raw text.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvironmentLookup process_environment();

// The per-user folders: the configuration folder ($XDG_CONFIG_HOME, else
// ~/.config, joined with the bundle identifier) and the default data root
// ($XDG_DATA_HOME, else ~/.local/share, joined with it). Relative XDG values
// are ignored, as the XDG rules say.
struct DesktopFolders {
  std::filesystem::path config_dir;
  std::filesystem::path default_data_root;
};
std::expected<DesktopFolders, std::string> desktop_folders(const EnvironmentLookup& env);

struct BackendLocation {
  std::filesystem::path data_root;
  std::filesystem::path settings_file;           // <data root>/tev-desktop-settings.json
  std::filesystem::path location_file;           // <config dir>/backend-location.json
  std::filesystem::path install_selection_file;  // <config dir>/ambrisa-install-selection.json
  std::optional<std::filesystem::path> library_root;
  library::CredentialStore credentials;          // over <data root>/credentials.json; copies share it
  bool data_root_from_location_file = false;
};

// Resolves the back-end location: AMBRISA_DATA_ROOT, else the saved location,
// else the default; AMBRISA_LIBRARY_ROOT over the saved library root. Saves
// an environment data root seen for the first time and a library root the
// saved location lacked; refuses a saved data root that no longer exists;
// creates the data root and converts a plain credentials file to its
// protected form. Every failure is one message.
std::expected<BackendLocation, std::string> resolve_backend_location(
    const DesktopFolders& folders, const EnvironmentLookup& env,
    const std::filesystem::path& credentials_key_dir = library::default_credentials_key_dir());

}  // namespace ambrisa::desktop
