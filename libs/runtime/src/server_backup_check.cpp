/*
 * Checks a server catalog backup folder and returns its manifest if everything agrees. The folder
 * must hold just the dump and the manifest, and the manifest must be small, well formed and of the
 * known format. The dump is then hashed, listed with pg_restore and hashed again, so the listing
 * is framed by two matching reads. Failures are reported as conflicts, apart from a readable
 * manifest with unsupported contents, which is an invalid request.
 */
#include "ambrisa/runtime/server_backup_check.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "file_digest.hpp"

namespace ambrisa::runtime {

namespace fs = std::filesystem;

namespace {

// Size limit in bytes, tested before the manifest is loaded into memory.
constexpr std::uintmax_t kManifestLimit = 4096;
constexpr auto kListingDeadline = std::chrono::seconds(30);

std::unexpected<BackupCheckError> conflict(std::string message) {
  return std::unexpected(BackupCheckError{BackupCheckError::Kind::conflict, std::move(message)});
}

// The environment variable overrides the tool; otherwise the bare name is used, leaving the lookup
// to the process launcher.
std::string archive_program() {
  if (const char* program = std::getenv("AMBRISA_PG_RESTORE"); program != nullptr) return program;
  return "pg_restore";
}

// pg_restore --list of the dump, with its outputs discarded.
std::expected<void, BackupCheckError> list_archive(const fs::path& dump) {
  platform::ProcessRequest request;
  request.program = archive_program();
  request.args = {"--list", dump.string()};
  request.stdout_cap = 0;
  request.stderr_cap = 0;
  // The deadline is an absolute time on the steady clock, so it is computed just before the launch
  // and changes to the wall clock do not shift it.
  request.deadline = std::chrono::steady_clock::now() + kListingDeadline;
  auto result = platform::run_process(request);
  if (!result) return conflict("catalog archive validation tool unavailable: " + result.error().message);
  switch (result->end) {
    case platform::ProcessEnd::timed_out:
      return conflict("catalog archive validation timed out");
    case platform::ProcessEnd::exited:
      if (result->exit_code == 0) return {};
      return conflict("catalog backup is not a readable PostgreSQL archive");
    // Covers endings by signal or cancellation, which count as an unreadable archive just like a
    // nonzero exit.
    default:
      return conflict("catalog backup is not a readable PostgreSQL archive");
  }
}

}  // namespace

std::expected<DumpDigest, BackupCheckError> hash_catalog_dump(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return conflict(digest.error().message());
  return DumpDigest{std::move(digest->sha256), digest->size};
}

std::expected<ServerCatalogBackupManifest, BackupCheckError> verify_server_catalog_backup(const fs::path& directory) {
  std::error_code error;
  bool seen_dump = false;
  bool seen_manifest = false;
  fs::directory_iterator it(directory, error);
  if (error) return conflict(error.message());
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    // The entry itself is examined, so links are refused even if they lead to regular files.
    const auto status = it->symlink_status(error);
    if (error) return conflict(error.message());
    if (!fs::is_regular_file(status)) return conflict("catalog backup contains a non-regular file");
    const std::string name = it->path().filename().string();
    if (name == "catalog.dump") {
      seen_dump = true;
    } else if (name == "manifest.json") {
      seen_manifest = true;
    } else {
      return conflict("catalog backup contains an unexpected file");
    }
  }
  // A failed increment also ends the loop, so this check has to come before the missing-file test,
  // or a read error would be reported as an incomplete backup.
  if (error) return conflict(error.message());
  if (!seen_dump || !seen_manifest) return conflict("catalog backup is missing its manifest or dump");

  const fs::path manifest_path = directory / "manifest.json";
  const fs::path dump = directory / "catalog.dump";
  const std::uintmax_t size = fs::file_size(manifest_path, error);
  if (error) return conflict(error.message());
  if (size > kManifestLimit) return conflict("catalog backup manifest is too large");
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return conflict(std::system_category().message(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return conflict("failed to read " + manifest_path.string());

  auto manifest = json::read_text<ServerCatalogBackupManifest>(text.str());
  if (!manifest) return conflict("catalog backup manifest is invalid: " + manifest.error().text());
  // An empty dump is refused by its declared length. The hash must be in lowercase form because it
  // is compared as plain text below.
  if (manifest->format != "ambrisa.catalog-backup.v1" || manifest->dump_file != "catalog.dump" ||
      manifest->dump_byte_length == 0 || !is_lower_hex_sha256(manifest->dump_sha256)) {
    return std::unexpected(BackupCheckError{BackupCheckError::Kind::invalid_request, "catalog backup manifest is unsupported"});
  }
  const auto matches = [&](const DumpDigest& digest) {
    return digest.byte_length == manifest->dump_byte_length && digest.sha256 == manifest->dump_sha256;
  };
  auto first = hash_catalog_dump(dump);
  if (!first) return std::unexpected(std::move(first.error()));
  // Matching the manifest first means pg_restore is run only on the bytes the manifest describes.
  if (!matches(*first)) return conflict("catalog backup hash does not match manifest");
  if (auto listed = list_archive(dump); !listed) return std::unexpected(std::move(listed.error()));
  // The listing opens the file separately, so a second hash detects a dump that was altered while
  // the tool ran and still differs afterwards.
  auto second = hash_catalog_dump(dump);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!matches(*second)) return conflict("catalog backup changed during archive validation");
  return std::move(*manifest);
}

}  // namespace ambrisa::runtime
