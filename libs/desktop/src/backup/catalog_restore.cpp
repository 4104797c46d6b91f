/*
 * Replaces a running cluster's state with one rebuilt from a dump or an SQL file, and keeps the
 * previous state in a sibling folder. Both restores build and stop a candidate cluster beside the
 * live root while the live cluster keeps running. Only then does stop_and_swap stop the live
 * cluster and exchange the folders by renaming, after which activate starts the new state or
 * brings the previous one back. The caller's live handle is reassigned whenever a start in this
 * sequence succeeds, so it must be read again after a failed restore too.
 */
#include "ambrisa/desktop/catalog_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "backup/restore_into_cluster.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;
using Kind = DatabaseBackupError::Kind;

namespace {

std::unexpected<DatabaseBackupError> fail(Kind kind) { return std::unexpected(DatabaseBackupError::of(kind)); }
std::unexpected<DatabaseBackupError> io_fail(const std::error_code& error) {
  return std::unexpected(DatabaseBackupError::io_error(error.message()));
}
DatabaseBackupError runtime_error(const PrivatePostgresError& error) {
  return DatabaseBackupError::with_detail(Kind::runtime, error.message());
}

// Compares whole path components, so "/a/data2" is not within "/a/data", while "/a/data" is within
// itself. Nothing is resolved on disk, which is why the callers pass canonical paths.
bool lies_within(const fs::path& path, const fs::path& folder) {
  const auto [folder_end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// Something is at the path when its own attributes can be read.
bool something_at(const fs::path& path) {
  // lstat does not follow links, so a symbolic link with a missing target still counts as
  // occupying the path.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The random UUID keeps names from separate attempts apart, and sharing the parent lets a later
// rename move the folder without copying its contents.
fs::path sibling(const fs::path& parent, const std::string& prefix, const std::string& suffix) {
  return parent / (prefix + platform::Uuid::random_v4().to_string() + suffix);
}

// Cleanup is best effort: its error is dropped so that callers can report the failure that led to
// it.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Stops a cluster whose outcome no longer matters and lets its handle go.
void discard(PrivatePostgres& cluster) {
  (void)stop_private_postgres(cluster);
  // Assigning an empty handle releases the old one before callers delete or rename the cluster's
  // folder.
  cluster = PrivatePostgres();
}

// Produced only by check_live_state. Working folders are placed in parent, so they are siblings of
// cluster_root as swap_state_directories demands.
struct LiveState {
  fs::path cluster_root;  // canonical
  fs::path parent;
};

// The given cluster root must be the running cluster's, and its data folder its "data".
std::expected<LiveState, DatabaseBackupError> check_live_state(const PrivatePostgres& live, const fs::path& runtime_root,
                                                               const fs::path& cluster_root) {
  if (!runtime_root.is_absolute() || !cluster_root.is_absolute()) return fail(Kind::invalid_backup_path);
  std::error_code error;
  const fs::path root = fs::canonical(cluster_root, error);
  if (error) return io_fail(error);
  const fs::path handle_root = fs::canonical(live.cluster_root(), error);
  if (error) return io_fail(error);
  // Both sides are canonical, so two spellings of one folder, for instance through a symbolic
  // link, still compare equal.
  if (root != handle_root) return fail(Kind::invalid_backup_path);
  const fs::path data = fs::canonical(live.data_folder(), error);
  if (error) return io_fail(error);
  // A "data" entry that links elsewhere resolves to another path and is refused. Renaming the root
  // would move only the link and not the database files.
  if (data != root / "data") return fail(Kind::invalid_backup_path);
  const fs::path parent = root.parent_path();
  // The root directory is its own parent, so "/" is refused here; "/srv/db/cluster" yields
  // "/srv/db".
  if (parent.empty() || parent == root || !fs::is_directory(parent, error)) return fail(Kind::invalid_backup_path);
  return LiveState{root, parent};
}

// Moves the failed new state aside, puts the previous state back and starts it.
std::expected<PrivatePostgres, DatabaseBackupError> roll_back_activation(const fs::path& runtime_root,
                                                                        const fs::path& live_root,
                                                                        const fs::path& rollback,
                                                                        const DatabaseBackupError& activation_error,
                                                                        const ClusterTimings& timings) {
  std::error_code error;
  // The live path may still hold the state that failed to activate. It is renamed, not deleted,
  // which frees the name for the previous state.
  if (something_at(live_root)) {
    const fs::path parent = live_root.parent_path();
    if (parent.empty()) return fail(Kind::invalid_backup_path);
    fs::rename(live_root, sibling(parent, ".ambrisa-restore-", "-failed"), error);
    if (error) return io_fail(error);
  }
  // Keeps both causes: the activation error becomes the main detail and the rollback's own error
  // goes into second_detail.
  const auto rollback_failed = [&](const std::string& second) {
    DatabaseBackupError failed = DatabaseBackupError::with_detail(Kind::activation_and_rollback_failed, activation_error.message());
    failed.second_detail = second;
    return std::unexpected(std::move(failed));
  };
  fs::rename(rollback, live_root, error);
  if (error) return rollback_failed(error.message());
  auto restarted = start_private_postgres(runtime_root, live_root, timings);
  if (!restarted) return rollback_failed(restarted.error().message());
  // The previous state must also answer the health check before its handle is returned; otherwise
  // it is stopped and the rollback counts as failed.
  if (auto healthy = check_private_postgres_health(restarted->address()); !healthy) {
    (void)stop_private_postgres(*restarted);
    return rollback_failed(healthy.error().message());
  }
  return std::move(*restarted);
}

// Starts the cluster on the live root after a swap and, when asked, probes it;
// a failure moves the previous state back.
std::expected<fs::path, DatabaseBackupError> activate(PrivatePostgres& live, const fs::path& runtime_root,
                                                      const fs::path& live_root, const fs::path& rollback, bool probe,
                                                      const ClusterTimings& timings) {
  // Always returns an error, even when the rollback works. In that case live already holds the
  // restarted previous cluster and activation_failed_restored tells the caller so. If the rollback
  // fails, live keeps its stopped handle and the combined error is passed on.
  const auto rolled_back = [&](const PrivatePostgresError& cause, const char* text) -> std::expected<fs::path, DatabaseBackupError> {
    auto previous = roll_back_activation(runtime_root, live_root, rollback, runtime_error(cause), timings);
    if (!previous) return std::unexpected(std::move(previous.error()));
    live = std::move(*previous);
    return std::unexpected(DatabaseBackupError::with_detail(Kind::activation_failed_restored, text));
  };
  auto started = start_private_postgres(runtime_root, live_root, timings);
  if (!started) return rolled_back(started.error(), "replacement runtime failed to start");
  if (probe) {
    if (auto healthy = check_private_postgres_health(started->address()); !healthy) {
      // The replacement has to be stopped first, because the rollback renames its folder and
      // starts another server on the same path.
      discard(*started);
      return rolled_back(healthy.error(), "replacement runtime health check failed");
    }
  }
  // The caller's handle changes only after the start and the optional probe have succeeded.
  live = std::move(*started);
  // This folder still holds the complete previous state; nothing here deletes it.
  return rollback;
}

// Stops the live cluster and swaps the candidate in; a failed swap restarts the live cluster.
std::expected<void, DatabaseBackupError> stop_and_swap(PrivatePostgres& live, const fs::path& runtime_root,
                                                       const LiveState& state, const fs::path& candidate,
                                                       const fs::path& rollback, const ClusterTimings& timings) {
  // The server must be down before its folder is renamed. If it cannot be stopped, nothing has
  // been moved yet.
  if (auto stopped = stop_private_postgres(live); !stopped) return std::unexpected(runtime_error(stopped.error()));
  if (auto swapped = swap_state_directories(state.cluster_root, candidate, rollback); !swapped) {
    // The swap error is returned whether or not this restart works. If the restart fails, live
    // keeps the handle of the stopped cluster.
    if (auto restarted = start_private_postgres(runtime_root, state.cluster_root, timings)) live = std::move(*restarted);
    return swapped;
  }
  return {};
}

// Builds the cluster under a ".partial" name and renames it to the candidate path only once the
// dump is loaded and the server has stopped, so a half-loaded state never carries the candidate
// name. On success the candidate is running and the caller must stop it before swapping.
std::expected<PrivatePostgres, DatabaseBackupError> prepare_restore_candidate(const fs::path& runtime_root_in,
                                                                             const fs::path& candidate_in,
                                                                             const fs::path& backup_folder,
                                                                             const fs::path& live_data,
                                                                             std::int64_t highest_supported_version,
                                                                             const ClusterTimings& timings) {
  const fs::path runtime_root = strip_verbatim_prefix(runtime_root_in);
  const fs::path candidate = strip_verbatim_prefix(candidate_in);
  if (!runtime_root.is_absolute() || !candidate.is_absolute() || something_at(candidate)) {
    return fail(Kind::target_not_empty);
  }
  auto verified = runtime::verify_catalog_backup(runtime_root / "postgresql", backup_folder, live_data,
                                                 highest_supported_version);
  if (!verified) return std::unexpected(std::move(verified.error()));
  std::error_code error;
  const fs::path parent = candidate.parent_path();
  if (!fs::is_directory(parent, error)) return fail(Kind::invalid_backup_path);
  const fs::path canonical_parent = fs::canonical(parent, error);
  if (error) return io_fail(error);
  const fs::path canonical_data = fs::canonical(live_data, error);
  if (error) return io_fail(error);
  // A candidate inside the live data folder would put foreign files into the running database's
  // own directory.
  if (lies_within(canonical_parent, canonical_data)) return fail(Kind::invalid_backup_path);

  const fs::path staging = sibling(parent, ".ambrisa-restore-", ".partial");
  // mkdir fails if the name is already taken, so the staging folder is certain to be new, and mode
  // 0700 limits it to its owner.
  if (::mkdir(staging.c_str(), 0700) != 0) return io_fail(std::error_code(errno, std::system_category()));
  const fs::path copy = staging / "validated-catalog.dump";
  // The checks run on the private copy that is loaded below, so later changes in the backup folder
  // cannot affect what gets restored.
  if (auto proven = verify_dump_copy(verified->path, copy, verified->manifest, runtime_root); !proven) {
    remove_tree(staging);
    return std::unexpected(std::move(proven.error()));
  }
  auto staged = start_private_postgres(runtime_root, staging, timings);
  if (!staged) {
    remove_tree(staging);
    return std::unexpected(runtime_error(staged.error()));
  }
  // The major version and migration version come from the verified manifest. On failure the server
  // is stopped before its folder is removed.
  if (auto restored = restore_dump_into_cluster(*staged, copy, verified->manifest.postgres_major,
                                                verified->manifest.migration_version);
      !restored) {
    discard(*staged);
    remove_tree(staging);
    return std::unexpected(std::move(restored.error()));
  }
  // When the stop fails the staging folder is left in place, since a server may still be using it.
  if (auto stopped = stop_private_postgres(*staged); !stopped) return std::unexpected(runtime_error(stopped.error()));
  *staged = PrivatePostgres();
  // The dump copy lies inside the staging folder and would otherwise move along into the candidate
  // and then the live state.
  fs::remove(copy, error);
  if (error) return io_fail(error);
  fs::rename(staging, candidate, error);
  if (error) return io_fail(error);
  auto started = start_private_postgres(runtime_root, candidate, timings);
  if (!started) {
    // The unusable candidate is kept under a ".failed" name. The outcome of this rename is ignored
    // so that the start error is the one reported.
    fs::rename(candidate, sibling(parent, ".ambrisa-restore-", ".failed"), error);
    return std::unexpected(runtime_error(started.error()));
  }
  return std::move(*started);
}

}  // namespace

// Copies the dump, flushes it, then compares size and SHA-256 with the manifest before the archive
// itself is examined. On failure the copy stays where it is; prepare_restore_candidate removes it
// with the staging folder.
std::expected<void, DatabaseBackupError> verify_dump_copy(const fs::path& backup_folder, const fs::path& copy,
                                                          const runtime::DatabaseBackupManifest& manifest,
                                                          const fs::path& runtime_root) {
  std::error_code error;
  fs::copy_file(backup_folder / runtime::kCatalogDumpFile, copy, error);
  if (error) return io_fail(error);
  {
    // The inner scope closes the descriptor before the file is measured and hashed.
    platform::UniqueFd fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
      return std::unexpected(DatabaseBackupError::flush_failed(copy, std::system_category().message(errno)));
    }
  }
  const std::uint64_t size = fs::file_size(copy, error);
  if (error) return io_fail(error);
  // The cheap comparison comes first: if the manifest says 5000 bytes and the copy has 4096, it is
  // rejected without being hashed.
  if (size != manifest.dump_byte_length) return fail(Kind::integrity_mismatch);
  auto sha = runtime::backup_file_sha256(copy);
  if (!sha) return std::unexpected(std::move(sha.error()));
  if (*sha != manifest.dump_sha256) return fail(Kind::integrity_mismatch);
  return runtime::validate_dump_archive(find_postgres_bin_dir(runtime_root), copy);
}

// Exchanges folders with two renames: live "c" becomes "r", then candidate "n" becomes "c".
// Between the two nothing exists at the live path, so no server may be using either folder.
std::expected<void, DatabaseBackupError> swap_state_directories(const fs::path& live, const fs::path& candidate,
                                                                const fs::path& rollback) {
  std::error_code error;
  if (!fs::is_directory(live, error) || !fs::is_directory(candidate, error) || something_at(rollback)) {
    return fail(Kind::invalid_backup_path);
  }
  // Parents are compared as written, without resolving links. The restores satisfy this by
  // deriving all three paths from the canonical cluster root.
  if (live.parent_path() != candidate.parent_path() || live.parent_path() != rollback.parent_path()) {
    return fail(Kind::invalid_backup_path);
  }
  fs::rename(live, rollback, error);
  if (error) return io_fail(error);
  fs::rename(candidate, live, error);
  if (error) {
    std::error_code ignored;
    // Undoes the first rename so that the live path is filled again. The error returned is that of
    // the second rename, even if this undo fails.
    fs::rename(rollback, live, ignored);
    return io_fail(error);
  }
  return {};
}

// Restores from a backup folder. On success it returns the rollback folder; any error before
// stop_and_swap leaves the live cluster running and its handle unchanged.
std::expected<fs::path, DatabaseBackupError> restore_catalog_from_backup(PrivatePostgres& live, const fs::path& runtime_root,
                                                                         const fs::path& cluster_root,
                                                                         const fs::path& backup_folder,
                                                                         std::int64_t highest_supported_version,
                                                                         const ClusterTimings& timings) {
  auto state = check_live_state(live, runtime_root, cluster_root);
  if (!state) return std::unexpected(std::move(state.error()));
  const fs::path candidate = sibling(state->parent, ".ambrisa-restore-", "-candidate");
  const fs::path rollback = sibling(state->parent, ".ambrisa-state-", "-rollback");
  auto prepared = prepare_restore_candidate(runtime_root, candidate, backup_folder, live.data_folder(),
                                            highest_supported_version, timings);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The candidate is probed at its temporary location, so a bad one is found before the live
  // cluster has any downtime.
  if (auto healthy = check_private_postgres_health(prepared->address()); !healthy) {
    discard(*prepared);
    remove_tree(candidate);
    return std::unexpected(runtime_error(healthy.error()));
  }
  // The candidate was started only to prove that it works; it must be down before its folder takes
  // the live name.
  if (auto stopped = stop_private_postgres(*prepared); !stopped) return std::unexpected(runtime_error(stopped.error()));
  *prepared = PrivatePostgres();
  if (auto swapped = stop_and_swap(live, runtime_root, *state, candidate, rollback, timings); !swapped) {
    return std::unexpected(std::move(swapped.error()));
  }
  // The probe is repeated because the server now runs from a different path, and a failure still
  // leads back to the previous state.
  return activate(live, runtime_root, state->cluster_root, rollback, true, timings);
}

std::expected<fs::path, DatabaseBackupError> restore_catalog_from_sql(PrivatePostgres& live, const fs::path& runtime_root_in,
                                                                      const fs::path& cluster_root_in,
                                                                      const fs::path& sql_file_in,
                                                                      std::int64_t highest_supported_version,
                                                                      const ClusterTimings& timings) {
  const fs::path runtime_root = strip_verbatim_prefix(runtime_root_in);
  const fs::path cluster_root = strip_verbatim_prefix(cluster_root_in);
  const fs::path sql_file = strip_verbatim_prefix(sql_file_in);
  std::error_code error;
  // The extension test is case-sensitive, so "catalog.SQL" is refused. The regular-file test
  // follows links; the link itself is dealt with further down.
  if (!runtime_root.is_absolute() || !cluster_root.is_absolute() || !sql_file.is_absolute() ||
      !fs::is_regular_file(sql_file, error) || sql_file.extension() != ".sql") {
    return fail(Kind::invalid_sql_path);
  }
  auto state = check_live_state(live, runtime_root, cluster_root);
  if (!state) return std::unexpected(std::move(state.error()));
  const fs::path canonical_sql = fs::canonical(sql_file, error);
  if (error) return io_fail(error);
  const fs::path canonical_data = fs::canonical(live.data_folder(), error);
  if (error) return io_fail(error);
  // Refuses a file from inside the live data folder, even if the given path reaches it through a
  // linked directory.
  if (lies_within(canonical_sql, canonical_data)) return fail(Kind::invalid_sql_path);
  // Looks at the path as given, because canonical_sql has its links already resolved and could
  // never show that the file itself is a link.
  const auto own = fs::symlink_status(sql_file, error);
  if (error) return io_fail(error);
  if (fs::is_directory(own) || fs::is_symlink(own)) return fail(Kind::invalid_sql_path);
  // On failure file_size returns the largest possible value, not 0, so the error needs its own
  // test. An empty file is reported as invalid_sql_path and a failed query as an I/O error.
  if (fs::file_size(canonical_sql, error) == 0 || error) return error ? io_fail(error) : fail(Kind::invalid_sql_path);

  // A restored file must not make the server start programs on this computer.
  std::ifstream in(canonical_sql, std::ios::binary);
  // The whole file is held in memory for the scan. Inserting a buffer that yields no characters
  // sets the fail state, so the test on text also catches a file that opens but cannot be read.
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  if (!in.is_open() || !text) return std::unexpected(DatabaseBackupError::io_error("the SQL backup could not be read"));
  // The scan comes before any cluster is started, so a rejected file leaves nothing to clean up.
  if (auto line = server_program_statement_line(text.str())) {
    return std::unexpected(DatabaseBackupError::with_detail(
        Kind::runtime, "SQL backup was not restored: line " + std::to_string(*line) +
                           " makes the database server run a program (COPY ... PROGRAM)"));
  }
  const fs::path candidate = sibling(state->parent, ".ambrisa-sql-restore-", "-candidate");
  const fs::path rollback = sibling(state->parent, ".ambrisa-state-", "-rollback");
  auto loaded_cluster = start_private_postgres(runtime_root, candidate, timings);
  if (!loaded_cluster) return std::unexpected(runtime_error(loaded_cluster.error()));
  // The canonical path is loaded, the same one that was scanned. On failure the candidate is
  // stopped and deleted while the live cluster keeps running.
  if (auto loaded = restore_sql_into_cluster(*loaded_cluster, canonical_sql, highest_supported_version); !loaded) {
    discard(*loaded_cluster);
    remove_tree(candidate);
    return std::unexpected(std::move(loaded.error()));
  }
  // A candidate that will not stop is left on disk, and the live cluster has not been touched at
  // this point.
  if (auto stopped = stop_private_postgres(*loaded_cluster); !stopped) {
    return std::unexpected(runtime_error(stopped.error()));
  }
  *loaded_cluster = PrivatePostgres();
  if (auto swapped = stop_and_swap(live, runtime_root, *state, candidate, rollback, timings); !swapped) {
    return std::unexpected(std::move(swapped.error()));
  }
  // Unlike the dump restore, no health probe is requested: a successful start alone completes the
  // activation, and only a failed start triggers the rollback.
  return activate(live, runtime_root, state->cluster_root, rollback, false, timings);
}

}  // namespace ambrisa::desktop
