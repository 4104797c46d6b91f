#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/editing/preset_lut_assets.hpp"

// A saved edit preset carried between installations as one ".ambrisapreset"
// file: its name, the engine build, its portable operations, its catalog
// metadata and the 3D LUTs its LUT operations use.
namespace ambrisa::editing {

struct DuvirAzadurPackage {
  std::string format = "ambrisa-preset";
  std::uint32_t schema_version = 2;
  std::string name;
  std::string engine_build;
  std::vector<nlohmann::json> operations;  // operation value trees (keys in byte order)
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<DuvirAzadurLutAsset> lut_assets;
  std::vector<std::string> omitted_operation_kinds;
};

inline constexpr std::size_t preset_package_limit = 33'554'432;
inline constexpr std::size_t preset_metadata_limit = 65'536;

// The package in a text, by its reading rules only (no content checks).
std::expected<DuvirAzadurPackage, EditingError> read_preset_package(std::string_view text);
// The file's bytes: indented by two spaces, all eight members.
std::expected<std::string, EditingError> encode_preset_package(const DuvirAzadurPackage& package);

std::expected<void, EditingError> validate_preset_name_and_build(std::string_view name, std::string_view engine_build);
// An object whose compact text is at most 64 KiB.
std::expected<void, EditingError> validate_preset_metadata(const nlohmann::json& metadata);
// The "kind" of an operation value when it is a string of at most 64 bytes, else "unknown".
std::string operation_kind_label(const nlohmann::json& operation);
bool has_invalid_omitted_kind(const std::vector<std::string>& kinds);

// The engine's check of one operation against the preset validation source;
// the failure's text.
using PresetOperationCheck = std::function<std::expected<void, std::string>(const ZevirOperation&)>;

// The checked package of a file's text, its operations rewritten in their
// value form and LUT operations without their file path.
std::expected<DuvirAzadurPackage, EditingError> import_preset_package(std::string_view text,
                                                                      const PresetOperationCheck& check);

// A package of a saved preset: its portable operations (LUT operations with
// an offered LUT), the LUTs they use in blob order, the kinds left out.
std::expected<DuvirAzadurPackage, EditingError> build_preset_package(std::string_view name,
                                                                     std::string_view engine_build,
                                                                     const nlohmann::json& operations,
                                                                     const nlohmann::json& metadata,
                                                                     const std::vector<DuvirAzadurLutAsset>& offered,
                                                                     const PresetOperationCheck& check);

}  // namespace ambrisa::editing
