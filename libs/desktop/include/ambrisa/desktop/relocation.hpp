#pragma once

// Where the local back end's data lies, and moving the whole data root to a
// new, empty folder: everything that writes into the root is stopped, the
// root is copied into a staging folder beside the target, the copy is checked,
// swapped into place, and the back-end location file is pointed at it. The old
// data root is left untouched. Every road that stopped the back end ends in a
// restart of the program.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop {

// The reply of `backend_storage_location`.
struct BackendStorageLocation {
  std::string data_dir;
  std::string settings_file;
  std::optional<std::string> cache_root;  // the stored choice, not the effective cache root
  bool env_override = false;              // AMBRISA_DATA_ROOT is present
};

inline const auto& describe(json::Tag<BackendStorageLocation>) {
  using R = BackendStorageLocation;
  static const auto d = json::record<R>("BackendStorageLocation", json::lenient, json::field("dataDir", &R::data_dir),
                                        json::field("settingsFile", &R::settings_file),
                                        json::field("cacheRoot", &R::cache_root),
                                        json::field("envOverride", &R::env_override));
  return d;
}

std::expected<BackendStorageLocation, std::string> backend_storage_location(const std::filesystem::path& data_root,
                                                                           const std::filesystem::path& settings_file,
                                                                           const EnvironmentLookup& env);

// Copies a folder tree; a symbolic link anywhere fails with "backend data
// contains unsupported symlink: {path}" (what was copied so far stays).
std::expected<void, std::string> copy_backend_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

struct RelocationRequest {
  std::filesystem::path current_data_root;  // the root the running local back end uses
  std::filesystem::path location_file;
  std::optional<std::filesystem::path> library_root;
  std::string target_root;
};

// What the application stops before the copy: the phone sync host and the
// server child, then the worker supervisor and background tasks; then the
// private cluster (its failure text).
struct RelocationStops {
  std::function<void()> stop_services;
  std::function<std::expected<void, std::string>()> stop_database;
};

// The program must restart: with the new data root (relocated) or, after a
// failure once the back end was stopped, with the old one (`failure` says why).
struct RelocationRestart {
  bool relocated = false;
  std::string failure;
};

// A failure text means: nothing to restart for, reply with it.
std::expected<RelocationRestart, std::string> relocate_backend_data(const RelocationRequest& request,
                                                                    const RelocationStops& stops,
                                                                    const EnvironmentLookup& env);

}  // namespace ambrisa::desktop
