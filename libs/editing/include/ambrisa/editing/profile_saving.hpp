#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/profile_registry.hpp"

// Adding one camera or lens profile to a registry file: a save never edits
// an entry; it adds a new profile, finds an identical one, or refuses with
// the conflict. The file is rewritten only when a profile was added.
namespace ambrisa::editing {

inline constexpr std::uint64_t profile_registry_file_limit = 16'777'216;
inline constexpr std::string_view camera_profile_provenance = "Ambrisa RAW camera-matrix extraction";
inline constexpr std::string_view lens_profile_provenance = "Ambrisa Lensfun calibration import";

// Where a saved profile now stands in the registry.
struct ProfileMerge {
  std::string profile_id;
  bool added = false;
};

// Appends the incoming profiles (equal ones skipped, a different one under a
// known id refused) and joins the provenance texts; `target` is unchanged on failure.
std::expected<void, EditingError> merge_profiles_into_registry(ZevirProfileRegistry& target,
                                                               const ZevirProfileRegistry& incoming);
std::expected<ProfileMerge, EditingError> merge_camera_profile_into_registry(ZevirProfileRegistry& registry,
                                                                             const ZevirCameraProfile& profile);
std::expected<ProfileMerge, EditingError> merge_lens_profile_into_registry(ZevirProfileRegistry& registry,
                                                                           const ZevirLensProfile& profile);

// Replaces `destination` with `bytes` through ".<label>-<uuid>.partial"
// beside it, flushed before one move over the destination.
std::expected<void, EditingError> replace_file_atomically(const std::filesystem::path& destination,
                                                          std::string_view label, std::string_view bytes);

// The registry file at `path` (an existing absolute file, links followed).
std::expected<ZevirProfileRegistry, EditingError> load_profile_registry_file(const std::filesystem::path& path);

struct ProfileSaveResult {
  std::string profile_id;
  std::size_t count = 0;  // profiles of the saved kind after the save
  bool added = false;
};
std::expected<ProfileSaveResult, EditingError> save_camera_profile_to_registry_file(const std::filesystem::path& path,
                                                                                    const ZevirCameraProfile& profile);
std::expected<ProfileSaveResult, EditingError> save_lens_profile_to_registry_file(const std::filesystem::path& path,
                                                                                  const ZevirLensProfile& profile);
// {"profileId":…,"cameraProfileCount":…,"added":…} and its lens twin.
std::string write_camera_profile_save_result(const ProfileSaveResult& result);
std::string write_lens_profile_save_result(const ProfileSaveResult& result);

}  // namespace ambrisa::editing
