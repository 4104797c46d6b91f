/*
 * Reads and writes the JSON form of the backup manifest that the backup produces and the restore
 * consumes.
 */
#include "ambrisa/library/original_media_manifest.hpp"

#include "ambrisa/platform/private_file.hpp"

namespace ambrisa::library {

std::expected<OriginalMediaBackupEntry, std::string> read_original_media_backup_entry(std::string_view text) {
  auto entry = json::read_text<OriginalMediaBackupEntry>(text);
  // Parse errors come back as plain text here, whereas the manifest reader asks for the error with
  // its path.
  if (!entry) return std::unexpected(entry.error().text());
  return std::move(*entry);
}

std::expected<OriginalMediaBackupManifest, std::string> read_original_media_manifest(std::string_view text) {
  auto manifest = json::read_text<OriginalMediaBackupManifest>(text);
  if (!manifest) return std::unexpected(manifest.error().with_path());
  return std::move(*manifest);
}

std::string write_original_media_manifest(const OriginalMediaBackupManifest& manifest) {
  // Indented so that people can read the file.
  return json::indent_text(json::write_text(manifest));
}

}  // namespace ambrisa::library
