/*
 * Creates and verifies backups of the catalog database by driving the PostgreSQL command line
 * tools. A folder backup is built under a hidden staging name, holding a custom-format dump and a
 * JSON manifest, then renamed into place and put through the same verification that an existing
 * backup gets. A plain SQL backup follows a similar path with a single temporary file. Both read
 * the migration version before and after the dump and give up if it moved, and both refuse
 * destinations inside the live data directory.
 */
#include "ambrisa/runtime/catalog_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "file_digest.hpp"
#include "text.hpp"

namespace ambrisa::runtime {

namespace fs = std::filesystem;
using Kind = DatabaseBackupError::Kind;

namespace {

std::unexpected<DatabaseBackupError> fail(Kind kind) { return std::unexpected(DatabaseBackupError::of(kind)); }
std::unexpected<DatabaseBackupError> io_fail(const std::error_code& error) {
  return std::unexpected(DatabaseBackupError::io_error(error.message()));
}

// True when `path` is `folder` or lies below it, component by component.
bool lies_within(const fs::path& path, const fs::path& folder) {
  // The folder counts as a prefix only if the comparison used up all of its components. With
  // folder /srv/db, the path /srv/db/x matches, but /srv/db2 stops at the last component and does
  // not, which a plain string prefix test would get wrong. Callers pass canonical paths so that
  // links and ".." cannot hide the real location.
  const auto [folder_end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // Gives a sortable name without separators that file systems dislike, such as 20300102T030405Z,
  // which is 16 characters and fits the buffer.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Writes all bytes to a new file and flushes it to the storage device.
std::expected<void, DatabaseBackupError> write_flushed(const fs::path& path, const std::string& bytes) {
  // O_EXCL makes the call fail if the name already exists, so an existing file is never
  // overwritten or followed through a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(DatabaseBackupError::io_error(std::system_category().message(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may accept fewer bytes than asked, so the loop resumes after the part already
    // written. An interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is saved first because close may change errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(DatabaseBackupError::io_error(std::system_category().message(code)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(DatabaseBackupError::flush_failed(path, std::system_category().message(code)));
  }
  ::close(fd);
  return {};
}

// Learns the major version of a tool by parsing what it prints for --version. No server is
// contacted, so the password is left empty and no connection arguments are added.
std::expected<std::uint16_t, DatabaseBackupError> tool_major(const fs::path& program) {
  auto command = new_postgres_tool_command(program, "");
  command.args.emplace_back("--version");
  auto result = platform::run_process(command);
  if (!result) return std::unexpected(DatabaseBackupError::io_error(result.error().message));
  if (result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    return std::unexpected(DatabaseBackupError::command_failed(
        command.program, exit_status_of(*result), tool_diagnostic(result->stderr_bytes)));
  }
  return parse_postgres_major(result->stdout_bytes);
}

}  // namespace

std::expected<std::string, DatabaseBackupError> encode_backup_manifest(const DatabaseBackupManifest& manifest) {
  return json::indent_text(json::write_text(manifest));
}

std::expected<std::string, DatabaseBackupError> backup_file_sha256(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(DatabaseBackupError::io_error(digest.error().message()));
  return std::move(digest->sha256);
}

// Asks pg_restore to list the archive's table of contents, which reads the dump's structure
// without needing a database. The contents are not restored, so a pass says nothing about whether
// the SQL would run.
std::expected<void, DatabaseBackupError> validate_dump_archive(const fs::path& bin_folder, const fs::path& dump) {
  auto command = new_postgres_tool_command(postgres_tool_path(bin_folder, "pg_restore"), "");
  command.args = {"--list", dump.string()};
  command.stdout_cap = 0;
  auto result = platform::run_process(command);
  // A tool that cannot be started, is stopped or exits nonzero gives the same archive_invalid
  // error, so its own diagnostic is not passed on.
  if (!result || result->end != platform::ProcessEnd::exited || result->exit_code != 0) return fail(Kind::archive_invalid);
  return {};
}

std::expected<void, DatabaseBackupError> dump_catalog(const PostgresServer& server, const fs::path& dump) {
  auto command = new_postgres_tool_command(postgres_tool_path(server.bin_folder, "pg_dump"), server.password);
  add_connection_arguments(command, server);
  // The custom format is what pg_restore can list and restore. Leaving out owners and privileges
  // lets the dump be restored under a different role. The dump goes to the file named by --file,
  // so no standard output needs to be kept.
  for (const std::string& argument : {std::string("-d"), server.database, std::string("--format=custom"),
                                      std::string("--compress=6"), std::string("--no-owner"), std::string("--no-privileges"),
                                      std::string("--file"), dump.string()}) {
    command.args.push_back(argument);
  }
  command.stdout_cap = 0;
  return run_postgres_tool(command);
}

// Goes from the tool folder to its parent, because verification takes the runtime folder and
// appends "bin" itself: /opt/rt/bin becomes /opt/rt. A path without a usable parent, such as the
// root, is returned unchanged.
fs::path runtime_folder_of(const fs::path& bin_folder) {
  const fs::path parent = bin_folder.parent_path();
  return parent.empty() || parent == bin_folder ? bin_folder : parent;
}

// Checks the destination and the server's versions before anything is created, so these refusals
// leave no trace on disk. The destination must already exist, and the backup becomes a new folder
// inside it.
std::expected<VerifiedBackup, DatabaseBackupError> create_database_backup(const PostgresServer& server,
                                                                          const fs::path& destination,
                                                                          std::int64_t highest_supported_version) {
  std::error_code error;
  if (!destination.is_absolute() || !fs::is_directory(destination, error)) return fail(Kind::invalid_backup_path);
  // Both paths are resolved before the containment test; otherwise a link outside the data
  // directory could point back into it.
  const fs::path canonical_destination = fs::canonical(destination, error);
  if (error) return io_fail(error);
  const fs::path canonical_data = fs::canonical(server.data_folder, error);
  if (error) return io_fail(error);
  if (lies_within(canonical_destination, canonical_data)) return fail(Kind::invalid_backup_path);

  // This reading is the reference that the later one is compared with, so it has to happen before
  // the dump starts.
  auto migration = catalog_migration_version(server);
  if (!migration) return std::unexpected(std::move(migration.error()));
  if (*migration > highest_supported_version) {
    return std::unexpected(DatabaseBackupError::migration_too_new(*migration, highest_supported_version));
  }
  auto version = psql_scalar_query(server, "SHOW server_version");
  if (!version) return std::unexpected(std::move(version.error()));
  // The major number is parsed here, while the text is still intact; the string is moved into the
  // writer further down.
  auto major = parse_postgres_major(*version);
  if (!major) return std::unexpected(std::move(major.error()));

  const std::string uuid = platform::Uuid::random_v4().to_string();
  // Staging sits in the same parent as the final folder so that the closing rename normally stays
  // within one file system. The leading dot and the .partial ending mark an unfinished backup, and
  // the random id keeps concurrent runs apart.
  const fs::path staging = canonical_destination / (".ambrisa-backup-" + uuid + ".partial");
  const fs::path final_folder =
      canonical_destination / ("ambrisa-backup-" + utc_stamp(std::chrono::system_clock::now()) + "-" + uuid);
  // create_directory returns false without an error when the directory already exists, so that
  // case is given an explicit file_exists error instead of reusing the folder.
  if (!fs::create_directory(staging, error) || error) {
    return error ? io_fail(error) : io_fail(std::make_error_code(std::errc::file_exists));
  }
  auto backup = write_backup_dump_and_manifest(std::move(*version), staging, server, *migration, *major, final_folder,
                                               highest_supported_version);
  if (!backup) {
    std::error_code ignored;
    // Cleanup is best effort and keeps the original error. It concerns failures before the rename,
    // since afterwards the staging name no longer exists.
    if (lies_within(staging, canonical_destination) && fs::exists(staging, ignored)) fs::remove_all(staging, ignored);
  }
  return backup;
}

// Fills the staging folder, renames it and verifies the result. The caller must have created
// staging, and migration_version must have been read before this call. On failure this function
// removes nothing itself; the caller does that.
std::expected<VerifiedBackup, DatabaseBackupError> write_backup_dump_and_manifest(
    std::string server_version, const fs::path& staging, const PostgresServer& server, std::int64_t migration_version,
    std::uint16_t major, const fs::path& final_folder, std::int64_t highest_supported_version) {
  const fs::path dump = staging / kCatalogDumpFile;
  if (auto dumped = dump_catalog(server, dump); !dumped) return std::unexpected(std::move(dumped.error()));
  // pg_dump wrote this file in another process, so it is reopened and flushed here before the
  // folder gets its final name.
  if (auto flushed = flush_file(dump); !flushed) {
    return std::unexpected(DatabaseBackupError::flush_failed(dump, flushed.error()));
  }
  auto after = catalog_migration_version(server);
  if (!after) return std::unexpected(std::move(after.error()));
  // The manifest may name only one migration version. If the reading was 41 before the dump and 42
  // after it, the dump could hold either state, so the backup is abandoned.
  if (*after != migration_version) return fail(Kind::migration_changed);
  if (auto valid = validate_dump_archive(server.bin_folder, dump); !valid) return std::unexpected(std::move(valid.error()));

  std::error_code error;
  // Size and hash are taken once the dump is complete, as the manifest records both for later
  // comparison.
  const std::uint64_t size = fs::file_size(dump, error);
  if (error) return io_fail(error);
  auto sha = backup_file_sha256(dump);
  if (!sha) return std::unexpected(std::move(sha.error()));

  const DatabaseBackupManifest manifest{
      .format = kCatalogBackupFormat,
      .created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .database_name = kCatalogDatabaseName,
      .postgres_version = std::move(server_version),
      .postgres_major = major,
      .migration_version = migration_version,
      .dump_file = kCatalogDumpFile,
      .dump_byte_length = size,
      .dump_sha256 = std::move(*sha),
  };
  auto encoded = encode_backup_manifest(manifest);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The manifest is written last, after the dump has passed its checks, and is flushed before the
  // rename.
  if (auto written = write_flushed(staging / kCatalogManifestFile, *encoded); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The rename gives the folder its final name in one step, so a reader sees that name only with
  // both files already in it.
  fs::rename(staging, final_folder, error);
  if (error) return io_fail(error);
  // The finished folder is read back from disk like any other backup, so a caller receives a
  // result only if verification accepts it.
  return verify_catalog_backup(runtime_folder_of(server.bin_folder), final_folder, server.data_folder,
                               highest_supported_version);
}

// Accepts a backup only after its location, folder contents, manifest, versions, hash and archive
// structure have passed, in that order. The cheap checks come first, and the dump is hashed before
// pg_restore parses it. The returned folder is the canonical path.
std::expected<VerifiedBackup, DatabaseBackupError> verify_catalog_backup(const fs::path& runtime_folder,
                                                                         const fs::path& backup_folder,
                                                                         const fs::path& data_folder,
                                                                         std::int64_t highest_supported_version) {
  if (!runtime_folder.is_absolute() || !backup_folder.is_absolute() || !data_folder.is_absolute()) {
    return fail(Kind::invalid_backup_path);
  }
  std::error_code error;
  const fs::path folder = fs::canonical(backup_folder, error);
  if (error) return io_fail(error);
  const fs::path data = fs::canonical(data_folder, error);
  if (error) return io_fail(error);
  if (lies_within(folder, data)) return fail(Kind::invalid_backup_path);

  // Exactly the two files, regular and not links.
  int seen = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // symlink_status looks at the entry itself, so a link to a regular file is rejected as well.
    const auto status = it->symlink_status(error);
    if (error) return io_fail(error);
    const std::string name = it->path().filename().string();
    if (!fs::is_regular_file(status) || (name != kCatalogDumpFile && name != kCatalogManifestFile)) {
      return fail(Kind::directory_shape);
    }
    ++seen;
  }
  // A failed increment ends the loop just as the last entry does, so the error has to be examined
  // before the count is trusted.
  if (error) return io_fail(error);
  // Names within a directory are unique and only two are accepted above, so a count of two means
  // that both files are present.
  if (seen != 2) return fail(Kind::directory_shape);

  const fs::path manifest_path = folder / kCatalogManifestFile;
  const fs::path dump = folder / kCatalogDumpFile;
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return std::unexpected(DatabaseBackupError::io_error("cannot open " + manifest_path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto manifest = json::read_text<DatabaseBackupManifest>(text.str());
  if (!manifest) return std::unexpected(DatabaseBackupError::json_error(manifest.error().text()));

  // The dump name must equal the fixed name, so text from the manifest never chooses which file
  // gets opened. Hashes must be lowercase because the comparison below is an exact string match.
  if (manifest->format != kCatalogBackupFormat || manifest->database_name != kCatalogDatabaseName ||
      manifest->dump_file != kCatalogDumpFile || manifest->migration_version < 0 ||
      !is_lower_hex_sha256(manifest->dump_sha256)) {
    return fail(Kind::unsupported_manifest);
  }
  auto named_major = parse_postgres_major(manifest->postgres_version);
  if (!named_major) return std::unexpected(std::move(named_major.error()));
  auto bundled = tool_major(postgres_tool_path(runtime_folder / "bin", "pg_restore"));
  if (!bundled) return std::unexpected(std::move(bundled.error()));
  // Three numbers must agree: the manifest's major field, the major in its version text and that
  // of the bundled pg_restore. With 15, "15.4" and a tool reporting 15.6 the check passes, as
  // minor versions are ignored.
  if (manifest->postgres_major != *bundled || *named_major != *bundled) {
    return std::unexpected(DatabaseBackupError::major_mismatch(manifest->postgres_major, *bundled));
  }
  if (manifest->migration_version > highest_supported_version) {
    return std::unexpected(DatabaseBackupError::migration_too_new(manifest->migration_version, highest_supported_version));
  }
  // Length and hash come from one call, so both describe the same read of the dump.
  auto digest = platform::sha256_file(dump);
  if (!digest) return std::unexpected(DatabaseBackupError::io_error(digest.error().message()));
  if (digest->size != manifest->dump_byte_length || digest->sha256 != manifest->dump_sha256) {
    return fail(Kind::integrity_mismatch);
  }
  if (auto valid = validate_dump_archive(runtime_folder / "bin", dump); !valid) return std::unexpected(std::move(valid.error()));
  return VerifiedBackup{folder, std::move(*manifest)};
}

// Validates the destination, then prepares a pg_dump command that writes to a temporary file
// beside it. An existing regular file at the destination is accepted and gets replaced only by the
// final rename, so a failed dump leaves it untouched.
std::expected<SqlBackup, DatabaseBackupError> create_sql_backup(const PostgresServer& server, const std::string& destination,
                                                                std::int64_t highest_supported_version) {
  const fs::path target(destination);
  std::error_code error;
  // The extension test is case sensitive, and a file named just ".sql" is refused because the
  // library treats it as a name without an extension.
  if (!target.is_absolute() || target.extension() != ".sql" || !target.has_filename()) return fail(Kind::invalid_sql_path);
  // The target is inspected without following links, so a link is refused even when it leads to a
  // regular file. A missing target is fine.
  const auto status = fs::symlink_status(target, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) return fail(Kind::invalid_sql_path);
  // The parent is resolved rather than the target, because the target need not exist yet. The real
  // parent then decides whether the file would land in the data directory.
  const fs::path parent = fs::canonical(target.parent_path(), error);
  if (error || !fs::is_directory(parent, error)) return fail(Kind::invalid_sql_path);
  const fs::path data = fs::canonical(server.data_folder, error);
  if (error) return io_fail(error);
  if (lies_within(parent, data)) return fail(Kind::invalid_sql_path);

  auto migration = catalog_migration_version(server);
  if (!migration) return std::unexpected(std::move(migration.error()));
  if (*migration > highest_supported_version) {
    return std::unexpected(DatabaseBackupError::migration_too_new(*migration, highest_supported_version));
  }
  const fs::path final_path = parent / target.filename();
  // For a target named out.sql this gives .out.sql.<id>.partial in the same folder, which lets the
  // rename stay on one file system.
  const fs::path temporary =
      parent / ("." + target.filename().string() + "." + platform::Uuid::random_v4().to_string() + ".partial");
  auto command = new_postgres_tool_command(postgres_tool_path(server.bin_folder, "pg_dump"), server.password);
  add_connection_arguments(command, server);
  for (const std::string& argument : {std::string("-d"), server.database, std::string("--format=plain"),
                                      std::string("--no-owner"), std::string("--no-privileges"), std::string("--file"),
                                      temporary.string()}) {
    command.args.push_back(argument);
  }
  command.stdout_cap = 0;
  auto finished = finish_sql_backup(command, server, *migration, temporary, final_path);
  if (!finished) {
    std::error_code ignored;
    // Once the rename has succeeded this name is gone and the call does nothing; its error is
    // dropped so that the first failure is the one returned.
    fs::remove(temporary, ignored);
  }
  return finished;
}

// Runs the prepared dump and puts its file in place. The command must already write to the
// temporary path, and migration_version must have been read before the call.
std::expected<SqlBackup, DatabaseBackupError> finish_sql_backup(const platform::ProcessRequest& command,
                                                                const PostgresServer& server, std::int64_t migration_version,
                                                                const fs::path& temporary, const fs::path& final_path) {
  if (auto ran = run_postgres_tool(command); !ran) return std::unexpected(std::move(ran.error()));
  auto after = catalog_migration_version(server);
  if (!after) return std::unexpected(std::move(after.error()));
  // As with folder backups, a version that moved during the dump makes the file's state uncertain.
  if (*after != migration_version) return fail(Kind::migration_changed);
  if (auto flushed = flush_file(temporary); !flushed) {
    return std::unexpected(DatabaseBackupError::flush_failed(temporary, flushed.error()));
  }
  std::error_code error;
  const std::uint64_t size = fs::file_size(temporary, error);
  if (error) return io_fail(error);
  // Plain SQL has no archive structure for pg_restore to list, so here the content test is only
  // that the file is not empty.
  if (size == 0) return fail(Kind::archive_invalid);
  fs::rename(temporary, final_path, error);
  if (error) return io_fail(error);
  auto sha = backup_file_sha256(final_path);
  if (!sha) return std::unexpected(std::move(sha.error()));
  return SqlBackup{final_path, size, std::move(*sha)};
}

}  // namespace ambrisa::runtime
