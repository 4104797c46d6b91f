#pragma once

// The manifest of an original-media backup, `original-media-manifest.json`:
// one entry per asset, saying where its verified copy lies under
// `originals/<blobHash>` or that its original was missing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "ambrisa/json/json.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

inline constexpr const char* kOriginalMediaManifestFile = "original-media-manifest.json";

struct OriginalMediaBackupEntry {
  platform::Uuid asset_id;
  std::optional<platform::Uuid> source_id;
  std::string provider_kind;  // "filesystem", ..., or "unknown" for a missing entry
  std::string relative_path;
  std::string blob_hash;
  std::uint64_t byte_length = 0;
  std::optional<std::string> archive_path;  // "originals/<blobHash>"
  std::string state;                        // "verified" or "missing"

  bool operator==(const OriginalMediaBackupEntry&) const = default;
};

inline const auto& describe(json::Tag<OriginalMediaBackupEntry>) {
  using R = OriginalMediaBackupEntry;
  static const auto d = json::record<R>(
      "OriginalMediaBackupEntry", json::lenient, json::field("assetId", &R::asset_id),
      json::field("sourceId", &R::source_id), json::field("providerKind", &R::provider_kind),
      json::field("relativePath", &R::relative_path), json::field("blobHash", &R::blob_hash),
      json::field("byteLength", &R::byte_length), json::field("archivePath", &R::archive_path),
      json::field("state", &R::state));
  return d;
}

struct OriginalMediaBackupManifest {
  std::uint8_t schema_version = 1;
  platform::Uuid space_id;
  json::Timestamp created_at;
  std::string destination;
  std::uint64_t asset_count = 0;
  std::uint64_t resource_count = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t missing_count = 0;
  bool complete = false;
  std::vector<OriginalMediaBackupEntry> entries;

  bool operator==(const OriginalMediaBackupManifest&) const = default;
};

inline const auto& describe(json::Tag<OriginalMediaBackupManifest>) {
  using R = OriginalMediaBackupManifest;
  static const auto d = json::record<R>(
      "OriginalMediaBackupManifest", json::lenient, json::field("schemaVersion", &R::schema_version),
      json::field("spaceId", &R::space_id), json::field("createdAt", &R::created_at),
      json::field("destination", &R::destination), json::field("assetCount", &R::asset_count),
      json::field("resourceCount", &R::resource_count), json::field("copiedBytes", &R::copied_bytes),
      json::field("missingCount", &R::missing_count), json::field("complete", &R::complete),
      json::field("entries", &R::entries));
  return d;
}

// One entry from its JSON text (an object, or an array of the eight values);
// the error is the reader's message.
std::expected<OriginalMediaBackupEntry, std::string> read_original_media_backup_entry(std::string_view text);
// The whole manifest; the first entry that fails fails it.
std::expected<OriginalMediaBackupManifest, std::string> read_original_media_manifest(std::string_view text);
// Two-space indentation, keys in their declared order.
std::string write_original_media_manifest(const OriginalMediaBackupManifest& manifest);

// Copies every original the catalog of the space reaches into
// `<destination>/originals/<blobHash>`, each distinct original once and each
// copy proven by its SHA-256 and size, reusing matching copies of an earlier
// run, and writes the manifest last. An asset without a usable source is a
// "missing" entry. The errors are the library layer's messages.
std::expected<OriginalMediaBackupManifest, LibraryError> backup_original_media(const LibraryContext& context,
                                                                               const platform::Uuid& space_id,
                                                                               const std::filesystem::path& destination);

}  // namespace ambrisa::library
