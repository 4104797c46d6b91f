#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/operation.hpp"

// The managed, content-addressed store of the files edit operations depend
// on (skies, patches, LUTs, masks, flat fields, draw layers, external edits)
// under "<data root>/edit-assets/<kind>/<blob>.<ext>", where <blob> is the
// SHA-256 of the bytes in 64 lower-case hexadecimal characters. A stored
// file is never modified; the blob is the identity, a path only a hint.
namespace ambrisa::editing {

// Every imported asset holds 1 byte to 2 GiB (inclusive).
inline constexpr std::uint64_t edit_asset_limit = 2'147'483'648;
// Image assets: each side 1 to 32768 pixels, at most 100 million pixels.
inline constexpr std::uint32_t edit_image_side_limit = 32'768;
inline constexpr std::uint64_t edit_image_pixel_limit = 100'000'000;

// The store folders under the edit-asset root.
inline constexpr std::string_view edit_asset_folders[] = {"skies",      "patches",     "luts",          "masks",
                                                          "flat-field", "draw-layers", "external-edits"};

struct StoredEditAsset {
  std::filesystem::path path;
  std::string blob;
};

// The stored extension of a source: 1 to 12 ASCII letters or digits, lower-cased.
std::optional<std::string> edit_asset_extension(const std::filesystem::path& source);
// Whether an asset of `size` bytes may be imported; the refusal otherwise.
std::expected<void, EditingError> check_edit_asset_size(std::uint64_t size);
// Whether an image of these dimensions may be imported; the refusal otherwise.
std::expected<void, EditingError> check_edit_image_dimensions(std::uint64_t width, std::uint64_t height);

// Copies `source` (an absolute file) into `folder` under its content name,
// through a staging file that never stays behind.
std::expected<StoredEditAsset, EditingError> import_edit_asset(const std::filesystem::path& folder,
                                                               const std::filesystem::path& source);
// The gate before an image is imported: size, a known format, its dimensions.
std::expected<void, EditingError> validate_edit_image(const std::filesystem::path& path);

// A file of `folder` named "<blob>.*" whose bytes hash to `blob`.
std::optional<std::filesystem::path> find_managed_asset_by_hash(const std::filesystem::path& folder,
                                                                std::string_view blob);
// The stored file for one asset reference, importing the file at `path`
// when it holds the blob; every failure gives none.
std::optional<std::filesystem::path> resolve_managed_edit_asset(const std::filesystem::path& folder,
                                                                std::string_view blob,
                                                                const std::optional<std::filesystem::path>& path,
                                                                bool image_check);

// The size limits of LUT files: a .cube text, a PNG/TIFF HaldCLUT image.
// A stored LUT loads when read_lut_file reads it.
inline constexpr std::uint64_t cube_lut_file_limit = 16'777'216;
inline constexpr std::uint64_t haldclut_file_limit = 134'217'728;
bool managed_lut_loads(const std::filesystem::path& path);

// Points one mask reference's maskPath at its stored file in "<root>/masks"
// when one is found (or can be imported); otherwise leaves it as it was.
void rebind_mask_asset_path(const std::filesystem::path& edit_assets_root, ZevirMaskRef& mask);
// The same operations with the path of every asset reference pointing into
// this machine's store under `edit_assets_root` ("<data root>/edit-assets")
// where its blob is found; a reference that is not found stays as it was.
// Never fails and never removes an operation.
std::vector<ZevirOperation> rebind_edit_asset_paths(const std::filesystem::path& edit_assets_root,
                                                    std::vector<ZevirOperation> operations);

// The canonical path of an external-edit artifact inside its managed folder.
std::expected<std::filesystem::path, EditingError> resolve_external_edit_artifact_path(
    const std::filesystem::path& data_root, const std::filesystem::path& artifact);
// The canonical path of an imported watermark logo.
std::expected<std::filesystem::path, EditingError> resolve_watermark_logo_path(const std::filesystem::path& data_root,
                                                                               std::string_view logo_id);

}  // namespace ambrisa::editing
