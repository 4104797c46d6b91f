/*
 * Puts the originals of a finished backup back on disk and points the libraries at them. The
 * manifest is read and must be complete; then each entry's archived file is verified and placed
 * under "sources/<source id>" in the restore root. Library roots are rebound only after all
 * entries have succeeded, so a failure among the files leaves the catalog's roots as they were.
 * Files already restored stay in place, and a repeated run checks them instead of copying them
 * again.
 */
#include "ambrisa/library/original_media_restore.hpp"
#include "ambrisa/library/source_imports.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "ambrisa/db/catalog/library_roots.hpp"
#include "ambrisa/library/original_media_manifest.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/private_file.hpp"

namespace ambrisa::library {

namespace fs = std::filesystem;

namespace {

std::string escaped(std::string_view path) { return "discovered path escaped its managed-library root: " + std::string(path); }
std::string incomplete(const fs::path& manifest) { return "original-media backup is incomplete: " + manifest.string(); }
std::string failed_verification(const fs::path& file) {
  return "original-media backup bytes failed verification: " + file.string();
}

// The file's SHA-256 and size equal the entry's.
std::expected<bool, std::string> holds(const fs::path& file, const OriginalMediaBackupEntry& entry) {
  // Hash and size are read in two separate steps, and a failure of either is an error, not a
  // mismatch.
  auto hash = library::ingest_file_sha256(file);
  if (!hash) return std::unexpected(hash.error().message);
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  if (error) return std::unexpected(error.message());
  return *hash == entry.blob_hash && size == entry.byte_length;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  // mismatch stops at the first differing element or at the end of the shorter path. The folder
  // contains the path only if all its elements were used up, so "/r/s" does not contain "/r/sx",
  // nor does it contain its own parent "/r".
  const auto [folder_end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// Copies the archived file beside the target, proves the copy and renames it into place.
std::expected<void, std::string> restore_file(const fs::path& archived, const fs::path& target,
                                              const OriginalMediaBackupEntry& entry) {
  std::error_code error;
  std::string name = target.filename().string();
  if (name.empty()) name = "file";
  // The partial file sits in the target's own folder, so the rename below normally stays within
  // one file system.
  const fs::path partial = target.parent_path() / (name + ".partial");
  // A leftover partial file would make copy_file fail, as it does not overwrite by default.
  fs::remove(partial, error);
  fs::copy_file(archived, partial, error);
  if (error) return std::unexpected(error.message());
  auto proven = holds(partial, entry);
  if (!proven) return std::unexpected(std::move(proven.error()));
  // The copy is hashed again although the archive was checked before, which catches damage done
  // while copying. The target name is not taken until this passes.
  if (!*proven) {
    fs::remove(partial, error);
    return std::unexpected(failed_verification(partial));
  }
  fs::rename(partial, target, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace

// Strips slashes at both ends and returns the rest unchanged, so "/a/b/" gives "a/b". Empty, "."
// and ".." components are refused rather than resolved: "a//b" and "a/../b" both fail, and so does
// a path made of slashes alone. The error quotes the path as it was passed in.
std::expected<std::string, std::string> normalize_relative_path(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('\\') != std::string_view::npos) return std::unexpected(escaped(path));
  std::string_view components = rest;
  while (true) {
    const auto slash = components.find('/');
    const std::string_view part = components.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::unexpected(escaped(path));
    if (slash == std::string_view::npos) break;
    components.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::expected<OriginalMediaRestoreReport, std::string> restore_original_media(const LibraryContext& context,
                                                                             const platform::Uuid& space_id,
                                                                             const std::string& backup_directory,
                                                                             const std::string& restore_root) {
  const fs::path backup(backup_directory);
  const fs::path root(restore_root);
  if (!backup.is_absolute()) return std::unexpected("folder import root must be an absolute path: " + backup_directory);
  if (!root.is_absolute()) return std::unexpected("folder import root must be an absolute path: " + restore_root);
  const fs::path manifest_file = backup / kOriginalMediaManifestFile;
  auto text = platform::read_whole_file(manifest_file);
  if (!text) return std::unexpected(std::system_category().message(text.error()));
  // A read that succeeds but yields no content object is reported as a file that does not exist.
  if (!*text) return std::unexpected(std::system_category().message(ENOENT));
  auto manifest = read_original_media_manifest(**text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // A backup with missing originals is refused as a whole, before a folder is created or a file
  // copied.
  if (manifest->schema_version != 1 || !manifest->complete) return std::unexpected(incomplete(manifest_file));

  std::error_code error;
  fs::create_directories(root / "sources", error);
  if (error) return std::unexpected(error.message());
  std::map<platform::Uuid, fs::path> sources;
  std::set<std::string> hashes;
  OriginalMediaRestoreReport report;
  report.space_id = space_id;
  report.destination = restore_root;
  for (const auto& entry : manifest->entries) {
    // Checked again per entry, because the complete flag is just a value in the file and the
    // source id is dereferenced below.
    if (!entry.source_id || entry.state != "verified") return std::unexpected(incomplete(manifest_file));
    // Entries are handled in order, so an unsupported provider further down stops the run after
    // earlier files have been restored.
    if (entry.provider_kind != "filesystem") {
      return std::unexpected("source provider is not supported by the local import executor: " + entry.provider_kind);
    }
    auto relative = normalize_relative_path(entry.relative_path);
    if (!relative) return std::unexpected(std::move(relative.error()));
    if (!entry.archive_path) return std::unexpected(incomplete(manifest_file));
    // The archive path comes from the manifest too, so it gets the same treatment and cannot climb
    // out of the backup folder through "..".
    auto archive = normalize_relative_path(*entry.archive_path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    const fs::path archived = backup / *archive;
    auto archived_holds = holds(archived, entry);
    if (!archived_holds) return std::unexpected(std::move(archived_holds.error()));
    if (!*archived_holds) return std::unexpected(failed_verification(archived));

    // One folder per source keeps equal relative paths from different libraries apart.
    const fs::path source_root = root / "sources" / entry.source_id->to_string();
    const fs::path target = source_root / *relative;
    // Compares path text only and does not resolve symbolic links.
    if (!lies_within(target.lexically_normal(), source_root.lexically_normal())) return std::unexpected(escaped(target.string()));
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error.message());
    if (fs::is_regular_file(target, error)) {
      // A file already at the target is accepted if its bytes match. Otherwise the restore stops
      // and leaves that file untouched.
      auto present = holds(target, entry);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) return std::unexpected(failed_verification(target));
    } else if (auto restored = restore_file(archived, target, entry); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
    // Entries of one source share one map slot, so each source is rebound once, however many files
    // it has.
    sources[*entry.source_id] = source_root;
    ++report.restored_asset_count;
    // Assets are counted per entry but bytes once per distinct hash: two entries sharing a blob of
    // 10 bytes count as 2 assets and 10 bytes. The sum stops at the maximum instead of wrapping.
    if (hashes.insert(entry.blob_hash).second) {
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - report.restored_bytes;
      report.restored_bytes += std::min(room, entry.byte_length);
    }
  }
  // Roots are rebound one after another, so a failure here leaves the earlier ones pointing at the
  // restored folders.
  for (const auto& [source_id, source_root] : sources) {
    if (auto rebound = rebind_library_root(context, space_id, source_id, source_root); !rebound) {
      return std::unexpected(format_library_error(rebound.error()));
    }
  }
  report.source_count = sources.size();
  return report;
}

}  // namespace ambrisa::library
