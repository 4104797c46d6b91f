#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/error.hpp"

// The managed LUT files a preset package carries, each named by the SHA-256
// of its .cube text, so importing the package can recreate them.
namespace ambrisa::editing {

struct DuvirAzadurLutAsset {
  std::string blob;       // SHA-256 of cube_text, 64 lower-case hexadecimal digits
  std::string cube_text;  // the whole .cube file
};

inline constexpr std::size_t preset_lut_asset_limit = 256;
inline constexpr std::size_t preset_lut_text_limit = 16 * 1024 * 1024;

// The value of a package's "lutAssets": an array of objects (only "blob" and
// "cubeText") or two-string arrays; any error discards the whole list.
std::expected<std::vector<DuvirAzadurLutAsset>, EditingError> read_preset_lut_assets(std::string_view text);
// One asset in indented form at `depth` (two spaces a level), without a line break before it.
void write_preset_lut_asset(std::string& out, const DuvirAzadurLutAsset& asset, int depth);
// The package's checks of its list: count, duplicates, size, a text that
// parses as a .cube LUT, and identity.
std::expected<void, EditingError> check_preset_lut_assets(const std::vector<DuvirAzadurLutAsset>& assets);

}  // namespace ambrisa::editing
