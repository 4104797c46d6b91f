/*
 * Works out where the backend keeps its data and opens the credentials stored there. Environment
 * variables reach the code through a lookup function passed in by the caller; desktop_folders
 * turns them into per-user folders, and resolve_backend_location combines those with the overrides
 * and the saved location file. The data root comes from the environment first, then the location
 * file, then the default. What was resolved may be written back to the location file before the
 * data folder is created and the credentials file is migrated.
 */
#include "ambrisa/desktop/backend_location.hpp"

#include <system_error>

#include "ambrisa/desktop/install_selection.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/platform/environment.hpp"
#include "files/text_files.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

EnvironmentLookup process_environment() {
  return [](std::string_view name) { return platform::env(name); };
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME joined with the fallback.
std::expected<fs::path, std::string> xdg_folder(const EnvironmentLookup& env, std::string_view variable,
                                                const fs::path& fallback) {
  // A relative or empty variable is not absolute, so it counts as unset and HOME decides.
  if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = env("HOME");
  if (!home || !fs::path(*home).is_absolute()) {
    return std::unexpected("the per-user folders are unknown: HOME must be an absolute path");
  }
  return fs::path(*home) / fallback;
}

std::expected<BackendLocationConfig, std::string> read_location_file(const fs::path& file) {
  auto content = read_whole_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  // A missing file arrives as an empty optional rather than an error, so it is turned into the
  // system's ENOENT text here.
  if (!*content) return std::unexpected(std::system_category().message(ENOENT));
  return parse_settings_record<BackendLocationConfig>(**content);
}

}  // namespace

// The two folders are looked up independently, so one may come from its XDG variable and the other
// from HOME. With HOME=/home/u and neither variable set, the bases are /home/u/.config and
// /home/u/.local/share, each extended by the bundle identifier.
std::expected<DesktopFolders, std::string> desktop_folders(const EnvironmentLookup& env) {
  auto config = xdg_folder(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(std::move(config.error()));
  auto data = xdg_folder(env, "XDG_DATA_HOME", fs::path(".local") / "share");
  if (!data) return std::unexpected(std::move(data.error()));
  return DesktopFolders{*config / kBundleIdentifier, *data / kBundleIdentifier};
}

std::expected<BackendLocation, std::string> resolve_backend_location(const DesktopFolders& folders,
                                                                     const EnvironmentLookup& env,
                                                                     const fs::path& credentials_key_dir) {
  std::error_code error;
  fs::create_directories(folders.config_dir, error);
  if (error) return std::unexpected(error.message());
  const fs::path location_file = folders.config_dir / kBackendLocationFile;

  const std::optional<std::string> env_library = env("AMBRISA_LIBRARY_ROOT");
  if (env_library && !fs::path(*env_library).is_absolute()) {
    return std::unexpected("AMBRISA_LIBRARY_ROOT must be an absolute path");
  }
  const std::optional<std::string> env_data = env("AMBRISA_DATA_ROOT");
  std::optional<fs::path> library_root;
  if (env_library) library_root = fs::path(*env_library);
  fs::path data_root;
  bool from_location_file = false;
  if (env_data && platform::is_valid_utf8(*env_data)) {
    if (!fs::path(*env_data).is_absolute()) return std::unexpected("AMBRISA_DATA_ROOT must be an absolute path");
    data_root = fs::path(*env_data);
  } else if (!fs::exists(location_file, error)) {
    if (error) return std::unexpected(error.message());
    data_root = folders.default_data_root;
  } else {
    auto saved = read_location_file(location_file);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!fs::path(saved->data_root).is_absolute()) return std::unexpected("saved backend data root must be absolute");
    if (saved->library_root && !fs::path(*saved->library_root).is_absolute()) {
      return std::unexpected("saved managed library root must be absolute");
    }
    data_root = fs::path(saved->data_root);
    // A library root from the environment wins over the saved one, which only fills the gap.
    if (!library_root && saved->library_root) library_root = fs::path(*saved->library_root);
    from_location_file = true;
  }

  // Persist an environment data root the first time, and a library root the saved location lacks.
  if (env_data || library_root) {
    const bool exists = fs::exists(location_file, error);
    if (error) return std::unexpected(error.message());
    std::optional<BackendLocationConfig> to_write;
    if (!exists) {
      to_write = BackendLocationConfig{data_root.string(), library_root ? std::optional(library_root->string()) : std::nullopt};
    } else {
      auto saved = read_location_file(location_file);
      if (!saved) return std::unexpected(std::move(saved.error()));
      // The saved data root is written back unchanged, even if the environment names another for
      // this run. With /a saved without a library, AMBRISA_DATA_ROOT=/b and
      // AMBRISA_LIBRARY_ROOT=/c, the file becomes /a plus /c while this run uses /b.
      if (!saved->library_root && library_root) to_write = BackendLocationConfig{saved->data_root, library_root->string()};
    }
    if (to_write) {
      if (auto written = write_backend_location(location_file, *to_write); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  // A saved root that has vanished must be reported before create_directories, which would
  // otherwise put an empty folder in its place. Roots from the environment or the default may be
  // created.
  if (from_location_file && !fs::is_directory(data_root, error)) {
    return std::unexpected("configured backend data root is missing: " + data_root.string());
  }
  fs::create_directories(data_root, error);
  if (error) return std::unexpected(error.message());

  library::CredentialStore credentials(data_root / "credentials.json", credentials_key_dir);
  // Migration runs before the store is moved into the result, so a caller never receives a
  // location whose credentials failed to migrate.
  if (auto migrated = credentials.migrate_credentials_file(); !migrated) {
    return std::unexpected("credential migration failed: " + migrated.error().message());
  }
  return BackendLocation{
      .data_root = data_root,
      .settings_file = data_root / kDesktopSettingsFile,
      .location_file = location_file,
      .install_selection_file = folders.config_dir / kInstallSelectionFile,
      .library_root = std::move(library_root),
      .credentials = std::move(credentials),
      .data_root_from_location_file = from_location_file,
  };
}

}  // namespace ambrisa::desktop
