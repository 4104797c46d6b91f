// The original-media backup: every original the catalog reaches, copied once
// per content hash into one folder and listed in a manifest written last.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "ambrisa/db/catalog/original_media_backup.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/library/original_media_manifest.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {

namespace fs = std::filesystem;

namespace {

// A page with fewer rows than this ends the asset listing.
constexpr std::uint16_t kPage = 500;

LibraryError io_failure(const std::error_code& error) { return LibraryError::from_io(IoError{error, error.message()}); }

LibraryError changed(const fs::path& path) { return LibraryError::make(LibraryError::Kind::CandidateChanged, path.string()); }

// Whether the file holds exactly the bytes of the blob.
std::expected<bool, LibraryError> holds_blob(const fs::path& file, const std::string& blob_hash,
                                             std::uint64_t byte_length) {
  // The digest and the size come from one call, and both must match before a file counts as the
  // blob.
  auto digest = platform::sha256_file(file);
  if (!digest) return std::unexpected(io_failure(digest.error()));
  return digest->sha256 == blob_hash && digest->size == byte_length;
}

// Copies through "<root>/.<hash>.partial", proves the copy and renames it into originals/.
std::expected<void, LibraryError> copy_original(const fs::path& root, const ResolvedOriginal& original,
                                                const fs::path& target) {
  const fs::path partial = root / ("." + original.original_blob_hash + ".partial");
  std::error_code error;
  // copy_file refuses an existing destination, so a partial file left by an interrupted run must
  // go first. A failed removal is not reported here, since the copy below overwrites error with
  // its own result.
  fs::remove(partial, error);
  fs::copy_file(original.path, partial, error);
  if (error) return std::unexpected(io_failure(error));
  auto proven = holds_blob(partial, original.original_blob_hash, original.byte_length);
  if (!proven) return std::unexpected(proven.error());
  if (!*proven) {
    // The copy is dropped and the source path is reported, because the bytes no longer match the
    // hash the catalog holds.
    fs::remove(partial, error);
    return std::unexpected(changed(original.path));
  }
  // The target name appears only after the copy is proven, so an interrupted copy leaves a partial
  // file and not a half-written original.
  fs::rename(partial, target, error);
  if (error) return std::unexpected(io_failure(error));
  return {};
}

}  // namespace

// Lists the assets first, then archives them one by one, and writes the manifest at the end. A
// source that cannot be reached becomes a "missing" entry and the run goes on; an error, including
// a source that changed, ends the run before this run's manifest is written. Files already
// archived stay, and a later run checks and reuses them.
std::expected<OriginalMediaBackupManifest, LibraryError> backup_original_media(const LibraryContext& context,
                                                                               const platform::Uuid& space_id,
                                                                               const fs::path& destination) {
  if (!destination.is_absolute()) {
    return std::unexpected(LibraryError::from_io(
        IoError::other("folder import root must be an absolute path: " + destination.string())));
  }
  const db::Pool* pool = context.catalog();
  if (pool == nullptr) return std::unexpected(LibraryError::catalog("the catalog is unavailable"));
  std::error_code error;
  fs::create_directories(destination / "originals", error);
  if (error) return std::unexpected(io_failure(error));

  std::map<std::string, db::catalog::BackupAsset> assets;
  for (std::optional<platform::Uuid> after;;) {
    auto page = db::catalog::list_backup_assets_page(*pool, space_id, after, kPage);
    if (!page) return std::unexpected(LibraryError::catalog(page.error().message()));
    // Keying by id means that an asset listed twice is kept once, with the later row winning.
    for (auto& asset : *page) assets.insert_or_assign(asset.asset_id.to_string(), asset);
    // This test must stand before page->back(), which needs a non-empty page. With exactly 1000
    // assets the pages hold 500, 500 and 0 rows, and the empty third one ends the loop.
    if (page->size() < kPage) break;
    after = page->back().asset_id;
  }

  OriginalMediaBackupManifest manifest;
  manifest.space_id = space_id;
  manifest.destination = platform::utf8_lossy(destination.string());
  std::set<std::string> copied;
  for (const auto& [id_text, asset] : assets) {
    auto candidates = catalog::fetch_backup_original_sources(*pool, asset.asset_id);
    if (!candidates) return std::unexpected(candidates.error());
    auto original = open_original_source(*candidates, context, asset.asset_id);
    if (!original) return std::unexpected(original.error());
    if (!*original) {
      // The entry has no source id and no archive path, and its length is 0. It also keeps the
      // manifest from being complete, and restore_original_media refuses an incomplete one.
      manifest.entries.push_back({asset.asset_id, std::nullopt, "unknown", asset.source_path.value_or(""),
                                  asset.original_blob_hash.hex, 0, std::nullopt, "missing"});
      ++manifest.missing_count;
      continue;
    }
    const ResolvedOriginal& file = **original;
    auto provider = catalog::load_library_provider(*pool, space_id, file.library_id);
    if (!provider) return std::unexpected(provider.error());
    if (!*provider) {
      return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderMetadataMissing, file.library_id.to_string()));
    }
    // The file is named by its content hash, so assets with equal bytes share one archived file.
    const fs::path target = destination / "originals" / file.original_blob_hash;
    // A hash handled earlier in this run is neither copied nor hashed again.
    if (!copied.contains(file.original_blob_hash)) {
      if (fs::exists(target, error)) {
        // A file left by an earlier run is hashed before it is reused. One with the wrong bytes
        // stops the backup and is not overwritten.
        auto reused = holds_blob(target, file.original_blob_hash, file.byte_length);
        if (!reused) return std::unexpected(reused.error());
        if (!*reused) return std::unexpected(changed(target));
      } else if (auto made = copy_original(destination, file, target); !made) {
        return std::unexpected(made.error());
      }
    }
    // The sum stops at the maximum instead of wrapping: with room for 5 more, a file of 10 bytes
    // adds 5. Lengths are added per asset, so two assets sharing a blob of 10 bytes add 20, while
    // resource_count counts that blob once.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - manifest.copied_bytes;
    manifest.copied_bytes += std::min(room, file.byte_length);
    copied.insert(file.original_blob_hash);
    manifest.entries.push_back({asset.asset_id, file.library_id,
                                std::string(provider_kind_text((*provider)->provider_kind)), file.relative_path,
                                file.original_blob_hash, file.byte_length, "originals/" + file.original_blob_hash,
                                "verified"});
  }
  // The map is keyed by the id text, so the entries already stand in that order.
  manifest.asset_count = manifest.entries.size();
  manifest.resource_count = copied.size();
  manifest.complete = manifest.missing_count == 0;
  manifest.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string text = write_original_media_manifest(manifest);
  // The text goes through a partial file in the same folder, named here so that both paths lie
  // under the destination.
  if (auto written = platform::replace_private_file(destination / kOriginalMediaManifestFile,
                                                    destination / ".original-media-manifest.json.partial", text);
      !written) {
    return std::unexpected(io_failure(std::error_code(written.error(), std::system_category())));
  }
  return manifest;
}

}  // namespace ambrisa::library
