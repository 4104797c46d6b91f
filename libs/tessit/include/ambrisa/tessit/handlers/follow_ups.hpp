#pragma once

// The follow-up jobs of an import scan: one hash_asset job per media file and
// one observe_sidecar job per XMP or AAE sidecar that still needs processing,
// inserted per chunk of discovered files in one statement that skips work
// already queued or running.

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/tessit/discovery.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ambrisa::tessit::handlers {

inline constexpr std::size_t kFollowUpChunk = 128;

using media::SidecarKind;
using media::sidecar_kind_text;

// By the last extension, ASCII case ignored (the media engine's rule).
inline std::optional<SidecarKind> sidecar_kind(const std::filesystem::path& path) {
  return media::sidecar_kind_for_path(path);
}

// The sidecar's relative path without its last extension ("2024/IMG_1.CR2.xmp" -> "2024/IMG_1.CR2").
std::string sidecar_source_path(std::string_view relative_path);

// The relative path of the one non-sidecar file in the sidecar's folder whose
// name (or, when the cut name has no extension, whose stem) matches, ASCII
// case ignored; none for no match or several.
std::expected<std::optional<std::string>, library::LibraryError> find_sidecar_primary(
    std::string_view sidecar_relative_path, const std::vector<DiscoveredFile>& files,
    const std::filesystem::path& root);

// The non-sidecar files of a scan by folder (ASCII lower case), so that each
// sidecar looks only at its own folder.
class SidecarPrimaryIndex {
 public:
  static std::expected<SidecarPrimaryIndex, library::LibraryError> build(const std::vector<DiscoveredFile>& files,
                                                                         const std::filesystem::path& root);
  // find_sidecar_primary over the indexed files.
  std::optional<std::string> find(std::string_view sidecar_relative_path) const;

 private:
  struct Entry {
    std::string name;
    std::string relative_path;
  };
  std::unordered_map<std::string, std::vector<Entry>> by_folder_;
};

// What one scan hands to each chunk.
struct FollowUpScan {
  const db::Pool& pool;
  const db::Job& job;
  const ImportScanPayload& payload;
  const std::filesystem::path& discovery_root;
  const std::vector<DiscoveredFile>& files;
  const std::unordered_set<std::string>& needs_processing;
  // Built on first use from `files` against the payload's rootPath.
  mutable std::optional<SidecarPrimaryIndex> sidecar_index = std::nullopt;
};

// Plans the chunk's jobs and inserts them in one statement (none when nothing needs work).
std::expected<void, library::LibraryError> queue_follow_up_chunk(const FollowUpScan& scan,
                                                                 std::span<const DiscoveredFile> chunk);

}  // namespace ambrisa::tessit::handlers
