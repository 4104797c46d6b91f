#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/lens_records.hpp"

// The profile registry: a user-kept JSON file of camera colour profiles and
// lens correction profiles, offered by id. Camera and lens ids are separate
// name spaces, compared byte for byte.
namespace ambrisa::editing {

struct ZevirProfileRegistry {
  std::uint16_t schema_version = 1;
  std::optional<std::string> source;
  std::vector<ZevirCameraProfile> camera_profiles;
  std::vector<ZevirLensProfile> lens_profiles;
};

// The record from JSON text (object or array form), checking form only.
std::expected<ZevirProfileRegistry, EditingError> read_profile_registry(std::string_view text);
// The whole load step: read, then validate ("profile registry contains
// invalid or duplicate profiles").
std::expected<ZevirProfileRegistry, EditingError> parse_profile_registry(std::string_view bytes);
bool validate_profile_registry(const ZevirProfileRegistry& registry);
// The registry as its file keeps it: validated first, indented by two spaces.
std::expected<std::string, EditingError> write_profile_registry(const ZevirProfileRegistry& registry);

// The compact reply of the registry load command (all four keys, as read).
std::string write_profile_registry_reply(const ZevirProfileRegistry& registry);

// The profile ids a registry lookup found for a camera and a lens.
struct RapidResolvedProfileIds {
  std::optional<std::string> camera_profile_id;
  std::optional<std::string> lens_profile_id;
};
std::string write_resolved_profile_ids(const RapidResolvedProfileIds& ids);

bool is_valid_camera_profile(const ZevirCameraProfile& profile);
bool is_valid_lens_profile(const ZevirLensProfile& profile);
bool is_valid_lensfun_correction(const ZevirLensfunCorrection& correction);
bool is_valid_lensfun_distortion(const ZevirLensfunDistortion& distortion);
bool is_valid_lensfun_tca(const ZevirLensfunTca& tca);
bool is_valid_lensfun_vignetting(const ZevirLensfunVignetting& vignetting);
bool is_valid_lensfun_provenance(const ZevirLensfunProvenance& provenance);

// The inverse of a colour matrix whose determinant is finite and above
// 0.0001 in magnitude and whose inverse entries are finite and at most 32.
std::optional<Matrix3> invert_color_matrix_checked(const Matrix3& matrix);

}  // namespace ambrisa::editing
