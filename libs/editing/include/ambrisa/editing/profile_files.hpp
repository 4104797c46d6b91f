#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/profile_registry.hpp"

// Loading a profile file the user chose: the whole file within its size limit
// as UTF-8 text, then one JSON value of its record. A file that cannot be
// opened fails with the system's words alone; a text that is not UTF-8 or too
// large with the file's label ("lens profile JSON could not be read as UTF-8:
// ...", "... exceeds the 1 MiB size limit"); a record that does not read with
// its prefix ("invalid lens profile JSON: ...").
namespace ambrisa::editing {

inline constexpr std::uint64_t profile_file_limit = 1'048'576;

std::expected<ZevirLensProfile, EditingError> load_lens_profile_task(const std::filesystem::path& path);
std::expected<ZevirCameraProfile, EditingError> load_camera_profile_task(const std::filesystem::path& path);
// Validated as a whole after reading ("invalid profile registry JSON: profile
// registry contains invalid or duplicate profiles").
std::expected<ZevirProfileRegistry, EditingError> load_profile_registry_task(const std::filesystem::path& path);

}  // namespace ambrisa::editing
