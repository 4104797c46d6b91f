#pragma once
// The camera profile a RAW source's own colour matrices imply, as the engine
// needs it for RAW denoising: the D65 matrix (nine values, or twelve for a
// four-colour sensor) with a second nine-value matrix as the alternate. A
// full decode is costly, so profiles are kept per source blob hash.
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

inline constexpr std::string_view kContainerProfileId = "camera/raw-container-matrix";

// Least recently used profiles by source blob hash (compared byte for byte),
// 128 at most. Used by the render worker thread only.
class ContainerProfileCache {
 public:
  static constexpr std::size_t capacity = 128;

  // A copy of the cached profile, now the most recently used.
  std::optional<editing::ZevirCameraProfile> find(std::string_view source_blob);
  // Adds or replaces, then evicts the least recently used beyond capacity.
  void insert(const std::string& source_blob, editing::ZevirCameraProfile profile);
  std::size_t size() const { return profiles_.size(); }

 private:
  void touch(const std::string& source_blob);
  std::map<std::string, editing::ZevirCameraProfile, std::less<>> profiles_;
  std::deque<std::string> recency_;  // least recently used first
};

// The container profile of the RAW file at `source_path`: from the cache, or
// decoded, derived and cached. Fails as cancelled when the token is set
// before the work or after the decode (nothing is cached then), or with the
// read, decoder or derivation message.
std::expected<editing::ZevirCameraProfile, RapidError> raw_container_camera_profile(
    ContainerProfileCache& cache, const std::string& source_blob, const std::filesystem::path& source_path,
    const CancelToken* cancel);

// The camera profile the RAW denoise road uses when the edit has none of its
// own: the container profile above, or none when the file carries no D65
// matrix (the render then goes on without a profile). Cancellation and a
// matrix that gives no usable profile end the render.
std::expected<std::optional<editing::ZevirCameraProfile>, RapidError> derive_raw_camera_profile(
    ContainerProfileCache& cache, const std::string& source_blob, const std::filesystem::path& source_path,
    const CancelToken* cancel);

}  // namespace ambrisa::render
