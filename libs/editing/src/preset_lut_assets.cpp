/*
 * Reads, writes and checks the LUT resources packed with a preset, each a cube text stored under
 * its own identity. Reading only parses; the count, duplicate and identity rules are enforced by
 * check_preset_lut_assets, which must be called separately.
 */
#include "ambrisa/editing/preset_lut_assets.hpp"

#include <unordered_set>

#include "ambrisa/editing/presets.hpp"
#include "ambrisa/json/json.hpp"
#include "presets/lut_asset_json.hpp"

namespace ambrisa::editing {

std::expected<std::vector<DuvirAzadurLutAsset>, EditingError> read_preset_lut_assets(std::string_view text) {
  auto read = json::read_text<std::vector<DuvirAzadurLutAsset>>(text);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

// Starts at the current position and ends without a newline, leaving separators to the caller.
// With depth 1 the keys get (1 + 1) * 2 = 4 spaces and the closing brace 2. Depth must not be
// negative, because it is cast to an unsigned size.
void write_preset_lut_asset(std::string& out, const DuvirAzadurLutAsset& asset, int depth) {
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  out += "{\n";
  out += inner;
  json::append_string(out, "blob");
  out += ": ";
  json::append_string(out, asset.blob);
  out += ",\n";
  out += inner;
  json::append_string(out, "cubeText");
  out += ": ";
  json::append_string(out, asset.cube_text);
  out += "\n";
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "}";
}

std::expected<void, EditingError> check_preset_lut_assets(const std::vector<DuvirAzadurLutAsset>& assets) {
  if (assets.size() > preset_lut_asset_limit) return editing_failure("preset package has too many LUT resources");
  // The views point into the blobs of assets, which stay unchanged for the whole loop, so no
  // string is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& asset : assets) {
    if (!seen.insert(asset.blob).second) return editing_failure("preset package contains duplicate LUT resources");
    auto identity = portable_lut_identity(asset.cube_text);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Recomputing the identity ties the name to the content: an edited cube text no longer matches
    // its blob. An empty list passes.
    if (*identity != asset.blob) {
      return editing_failure("packaged LUT content does not match its SHA-256 identity");
    }
  }
  return {};
}

}  // namespace ambrisa::editing
