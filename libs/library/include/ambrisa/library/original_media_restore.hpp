#pragma once

// Putting the originals of an original-media backup back on disk, one folder
// per source under `<restore root>/sources/<sourceId>`, each file proven by its
// SHA-256 and size, and then pointing each source's root at its folder (which
// queues a rescan of the source).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ambrisa/json/json.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

struct OriginalMediaRestoreReport {
  std::uint8_t schema_version = 1;
  platform::Uuid space_id;
  std::uint64_t source_count = 0;
  std::uint64_t restored_asset_count = 0;
  std::uint64_t restored_bytes = 0;
  std::string destination;
};

inline const auto& describe(json::Tag<OriginalMediaRestoreReport>) {
  using R = OriginalMediaRestoreReport;
  static const auto d = json::record<R>(
      "OriginalMediaRestoreReport", json::lenient, json::field("schemaVersion", &R::schema_version),
      json::field("spaceId", &R::space_id), json::field("sourceCount", &R::source_count),
      json::field("restoredAssetCount", &R::restored_asset_count), json::field("restoredBytes", &R::restored_bytes),
      json::field("destination", &R::destination));
  return d;
}

// A relative path of the manifest with its leading and trailing "/" removed;
// an empty rest, a "\", or an empty, "." or ".." component fails with
// "discovered path escaped its managed-library root: {path as given}".
std::expected<std::string, std::string> normalize_relative_path(std::string_view path);

// The catalog changes only once every entry is restored; a failure before
// leaves what was restored on disk and the catalog untouched.
std::expected<OriginalMediaRestoreReport, std::string> restore_original_media(const LibraryContext& context,
                                                                             const platform::Uuid& space_id,
                                                                             const std::string& backup_directory,
                                                                             const std::string& restore_root);

}  // namespace ambrisa::library
