/*
 * Supplies the camera profile built from a RAW file's own D65 matrix, with recent results held in
 * a least-recently-used cache keyed by source blob. A miss decodes the file and stores the
 * profile; failures are not stored, so the next call tries again. An outer function turns the lack
 * of a D65 matrix into an empty result instead of an error.
 */
#include "ambrisa/render/container_profile.hpp"

#include <algorithm>

#include "ambrisa/render/camera_profile.hpp"
#include "ambrisa/render/raw_source.hpp"

namespace ambrisa::render {

// Keeps one entry per key, oldest at the front. The argument must not refer to an element of
// recency_, because the erase would destroy it before the push.
void ContainerProfileCache::touch(const std::string& source_blob) {
  std::erase(recency_, source_blob);
  recency_.push_back(source_blob);
}

std::optional<editing::ZevirCameraProfile> ContainerProfileCache::find(std::string_view source_blob) {
  const auto found = profiles_.find(source_blob);
  if (found == profiles_.end()) return std::nullopt;
  touch(found->first);
  return found->second;
}

void ContainerProfileCache::insert(const std::string& source_blob, editing::ZevirCameraProfile profile) {
  profiles_.insert_or_assign(source_blob, std::move(profile));
  touch(source_blob);
  while (recency_.size() > capacity) {
    // The map entry goes first, since its key is read from the front of the queue.
    profiles_.erase(recency_.front());
    recency_.pop_front();
  }
}

std::expected<editing::ZevirCameraProfile, RapidError> raw_container_camera_profile(
    ContainerProfileCache& cache, const std::string& source_blob, const std::filesystem::path& source_path,
    const CancelToken* cancel) {
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (auto cached = cache.find(source_blob)) return std::move(*cached);
  auto image = decode_raw_file_image(source_path, cancel);
  if (!image) return std::unexpected(std::move(image.error()));
  auto profile = camera_profile_with_primary(image->camera.color_matrix, raw::Illuminant::D65,
                                             std::string(kContainerProfileId), std::nullopt, std::nullopt);
  if (!profile) return profile;
  // A request cancelled during the decode ends here, before anything is cached.
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  cache.insert(source_blob, *profile);
  return profile;
}

std::expected<std::optional<editing::ZevirCameraProfile>, RapidError> derive_raw_camera_profile(
    ContainerProfileCache& cache, const std::string& source_blob, const std::filesystem::path& source_path,
    const CancelToken* cancel) {
  auto profile = raw_container_camera_profile(cache, source_blob, source_path, cancel);
  if (profile) return std::optional<editing::ZevirCameraProfile>(std::move(*profile));
  const RapidError& error = profile.error();
  // Kind and text must both match; other errors, cancellation included, pass through.
  if (error.kind == RapidErrorKind::Preview && error.text == no_usable_color_matrix_cause) {
    return std::optional<editing::ZevirCameraProfile>{};
  }
  return std::unexpected(error);
}

}  // namespace ambrisa::render
