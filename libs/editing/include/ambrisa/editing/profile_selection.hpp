#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"

// The argument `request` of applying a profile registry's camera and lens
// profiles to an asset.
namespace ambrisa::editing {

struct RapidApplyProfileSelectionRequest {
  std::string asset_id;
  std::string registry_path;
  std::optional<std::string> camera_profile_id;
  std::optional<std::string> lens_profile_id;
};

// Which member a name of the request is (exact match), or `other` for a
// member the reader skips.
enum class ProfileSelectionKey : std::uint8_t { asset_id, registry_path, camera_profile_id, lens_profile_id, other };
ProfileSelectionKey read_profile_selection_key(std::string_view name);

// `assetId` and `registryPath` are required; the profile ids may be absent or null.
std::expected<RapidApplyProfileSelectionRequest, EditingError> read_profile_selection_request(
    const nlohmann::json& value);

}  // namespace ambrisa::editing
