#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ambrisa::media {

// Local copies of sources that lie on network locations, below
// <cache root>/processing-staging/{images,videos}.
enum class StagingKind { image, video };

struct StagingError {
  std::string message;
};

struct StagingOptions {
  std::filesystem::path cache_root;  // empty: the cache root is unavailable
  // Whether a source lies on a network location; only those are copied.
  std::function<bool(const std::filesystem::path&)> is_network;
};

// The path to read: the source itself when it is not on a network location,
// else a verified copy named <staged name or "stage-"uuid><ext>, reused while
// its size matches. With `mark`, an empty ".<name>.active" marker protects
// the copy until release_processing_source.
std::expected<std::filesystem::path, StagingError> stage_processing_source(const std::filesystem::path& source,
                                                                          const std::optional<std::string>& staged_name,
                                                                          const StagingOptions& options,
                                                                          StagingKind kind, bool mark);
std::expected<std::filesystem::path, StagingError> acquire_processing_source(const std::filesystem::path& source,
                                                                            const std::optional<std::string>& staged_name,
                                                                            const StagingOptions& options,
                                                                            StagingKind kind);
// Removes the marker of a path inside the staging folder; ignores failures.
void release_processing_source(const std::filesystem::path& path, const std::filesystem::path& cache_root);

struct StagingPruneCandidate {
  std::filesystem::path path;
  std::uint64_t byte_length = 0;
  std::filesystem::file_time_type modified;
  bool is_video = false;
};
// Which files of the staging folder the maintenance pass may delete: not
// markers, not marked copies, not ".partial" downloads, not copies in progress.
std::optional<StagingPruneCandidate> select_staging_prune_candidate(const std::filesystem::path& file);

}  // namespace ambrisa::media
