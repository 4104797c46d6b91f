#pragma once

// The step that ends a pack's installation once its catalogue files are
// verified: bundle members written out and checked, the LaMa notices and
// manifest, the SD 1.5 graph and manifest.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_installer.hpp"

namespace ambrisa::ml {

std::expected<void, MlError> finish_pack(const ModelManager& manager, const PauseSignal& pause, ModelPack pack);

// Writes the allowed members of a verified bundle into its folder, each under
// a temporary name first; the bundle stays where it is.
std::expected<void, MlError> extract_bundle(ModelBundle bundle, const std::filesystem::path& runtime_root);

// The LaMa folder's manifest.json as written: keys in byte order, two-space
// indentation, no line break at the end. The DirectML fields name the
// prepared graph when its digest is given, else they are null with the reason.
std::string lama_manifest_text(const ModelPackCatalogue& catalogue, const std::optional<std::string>& directml_sha256);
// The SD 1.5 folder's manifest.json, in the same form.
std::string sd15_manifest_text(const ModelPackCatalogue& catalogue);
std::string lama_notice_text(const ModelPackCatalogue& catalogue);
std::string_view apache_license_text();

}  // namespace ambrisa::ml
