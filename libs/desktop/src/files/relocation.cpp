/*
 * Moves the backend's data folder to a new place by copying it, then pointing the location file at
 * the copy. relocate_backend_data checks the paths first, stops the services and the database,
 * copies into a staging folder beside the target, renames that into place and writes the location
 * file last. The old folder is left untouched throughout, which is what makes falling back to it
 * possible.
 */
#include "ambrisa/desktop/relocation.hpp"

#include <algorithm>
#include <system_error>

#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "files/text_files.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: /srv/data2 does not start with /srv/data, while
// /srv/data/x does. Equal paths also match.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto [prefix_end, ignored] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  return prefix_end == prefix.end();
}

RelocationRestart unchanged(std::string why) { return {false, std::move(why)}; }

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

// Loads the settings for the thumbnail cache folder, and tells the caller whether the environment
// sets the data root, in which case relocate_backend_data refuses to run.
std::expected<BackendStorageLocation, std::string> backend_storage_location(const fs::path& data_root,
                                                                           const fs::path& settings_file,
                                                                           const EnvironmentLookup& env) {
  auto settings = load_tev_desktop_settings(settings_file);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return BackendStorageLocation{data_root.string(), settings_file.string(), settings->thumbnail_cache_root,
                                env("AMBRISA_DATA_ROOT").has_value()};
}

// Copies depth first and stops at the first failure, leaving a partial target for the caller to
// remove. copy_file is given no overwrite option, so an existing destination file is an error.
std::expected<void, std::string> copy_backend_tree(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return std::unexpected(error.message());
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    // symlink_status does not follow links, so a link to a folder is seen as a link and refused
    // instead of being descended into.
    const auto status = it->symlink_status(error);
    if (error) return std::unexpected(error.message());
    const fs::path destination = target / it->path().filename();
    if (fs::is_symlink(status)) return std::unexpected("backend data contains unsupported symlink: " + it->path().string());
    if (fs::is_directory(status)) {
      if (auto copied = copy_backend_tree(it->path(), destination); !copied) return copied;
      continue;
    }
    fs::copy_file(it->path(), destination, error);
    if (error) return std::unexpected(error.message());
  }
  // A failed open or increment ends the loop through its condition, so the error is picked up
  // here.
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<RelocationRestart, std::string> relocate_backend_data(const RelocationRequest& request,
                                                                    const RelocationStops& stops,
                                                                    const EnvironmentLookup& env) {
  // The variable takes precedence over the location file when the backend location is resolved, so
  // a move recorded there would have no effect.
  if (env("AMBRISA_DATA_ROOT")) {
    return std::unexpected("AMBRISA_DATA_ROOT is set; remove the environment override before relocating the backend");
  }
  std::error_code error;
  const fs::path current = fs::canonical(request.current_data_root, error);
  if (error) return std::unexpected(error.message());
  const fs::path given(request.target_root);
  if (!given.is_absolute()) return std::unexpected("backend data root must be an absolute path");
  // Both in one resolved form, so that a plain and a resolved spelling of one folder compare equal.
  const fs::path target = fs::weakly_canonical(given, error);
  if (error) return std::unexpected(error.message());
  // Checked both ways: from /srv/data, a target of /srv/data/new fails the first test and /srv
  // fails the second. A target inside the current folder would also put the staging copy inside
  // the tree being copied.
  if (starts_with_components(target, current) || starts_with_components(current, target)) {
    return std::unexpected("backend data root cannot be the current directory or one of its children/parents");
  }
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, error);
  if (error) return std::unexpected(error.message());
  const bool target_exists = fs::exists(target, error);
  if (target_exists) {
    fs::directory_iterator listing(target, error);
    if (error) return std::unexpected(error.message());
    if (listing != fs::directory_iterator()) return std::unexpected("target backend directory must be empty");
  }
  std::string name = target.filename().string();
  if (name.empty()) name = "backend";
  // Names a hidden entry in the target's own parent, so the later renames stay within one folder;
  // the random UUID keeps attempts from colliding.
  const auto sibling = [&](const std::string& infix, const std::string& suffix) {
    return parent / ("." + name + infix + platform::Uuid::random_v4().to_string() + suffix);
  };
  const fs::path staging = sibling(".ambrisa-relocation-", ".partial");

  // Everything is stopped before copying, so the files do not change underneath the copy. If the
  // database will not stop, nothing has been copied yet and the old location stays in force.
  stops.stop_services();
  if (auto stopped = stops.stop_database(); !stopped) return unchanged(stopped.error());

  if (auto copied = copy_backend_tree(current, staging); !copied) {
    remove_tree(staging);
    return unchanged(copied.error());
  }
  if (!fs::is_regular_file(staging / "postgresql" / "data" / "PG_VERSION", error)) {
    remove_tree(staging);
    return unchanged("the copied backend data holds no PostgreSQL data directory");
  }
  std::optional<fs::path> set_aside;
  if (target_exists) {
    // An empty target is moved aside rather than deleted, so put_back can restore it if a later
    // step fails.
    set_aside = sibling(".empty-target-", "");
    fs::rename(target, *set_aside, error);
    if (error) return std::unexpected(error.message());
  }
  const auto put_back = [&] {
    std::error_code ignored;
    if (set_aside) fs::rename(*set_aside, target, ignored);
  };
  fs::rename(staging, target, error);
  if (error) {
    put_back();
    return unchanged(error.message());
  }
  // The location file is replaced as a whole, so the library root has to come with the request to
  // be kept.
  const BackendLocationConfig config{target.string(),
                                     request.library_root ? std::optional(request.library_root->string()) : std::nullopt};
  fs::path temporary = request.location_file;
  // For a location file x.json this gives x.json.<uuid>.tmp in the same folder.
  temporary.replace_extension("json." + platform::Uuid::random_v4().to_string() + ".tmp");
  if (auto written = replace_file(request.location_file, temporary, serialize_backend_location_config(config)); !written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    // The target holds only the copy at this point, so removing it loses nothing; it must go
    // before put_back can rename the empty folder back.
    remove_tree(target);
    put_back();
    return unchanged(written.error());
  }
  return RelocationRestart{true, {}};
}

}  // namespace ambrisa::desktop
