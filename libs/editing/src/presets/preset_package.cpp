/*
 * Reads, checks, builds and writes preset packages: JSON documents that hold a list of operations
 * and the LUT assets those operations need. Importing takes text through a size limit, a typed
 * read and the header checks, then decodes and rewrites each operation. Building runs the other
 * way: it sorts given operations into those that can travel and those that are left out, and packs
 * the LUTs of the kept ones. Both paths share the same validators and stop at the first failure
 * with an EditingError.
 */
#include "ambrisa/editing/preset_package.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ambrisa/editing/presets.hpp"
#include "ambrisa/editing/read.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "../codecs.hpp"
#include "lut_asset_json.hpp"

namespace ambrisa::editing {

inline const auto& describe(json::Tag<DuvirAzadurPackage>) {
  using R = DuvirAzadurPackage;
  // Built once on first use and then shared. The last three fields have defaults, so a package
  // without metadata, LUT assets or omitted kinds reads as an empty object and two empty lists.
  static const auto d = json::record<R>(
      "DuvirAzadurPackage", json::strict, json::field("format", &R::format),
      json::field("schemaVersion", &R::schema_version), json::field("name", &R::name),
      json::field("engineBuild", &R::engine_build), json::field("operations", &R::operations),
      json::field("metadata", &R::metadata, json::defaults_to(nlohmann::json::object())),
      json::field("lutAssets", &R::lut_assets, json::defaults_to(std::vector<DuvirAzadurLutAsset>{})),
      json::field("omittedOperationKinds", &R::omitted_operation_kinds, json::defaults_to(std::vector<std::string>{})));
  return d;
}

namespace {

constexpr std::size_t preset_operation_limit = 256;
constexpr std::size_t omitted_kind_limit = 64;
constexpr std::size_t preset_text_limit = 120;

// Steps by code point, not by byte: the byte 0x85 is a control character as U+0085 but also the
// second byte of the letter U+00C5 (C3 85), which must pass. Empty text has no control characters,
// so callers test for emptiness themselves.
bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) return true;  // not text at all
    if (point->value <= 0x1f || (point->value >= 0x7f && point->value <= 0x9f)) return true;
    at += point->length;
  }
  return false;
}

std::unexpected<EditingError> operation_invalid(std::string_view detail) {
  return editing_failure("preset operation is invalid: " + std::string(detail));
}

// Both ends count: 1 and 256 pass, 0 and 257 fail.
std::expected<void, EditingError> check_operation_count(std::size_t count) {
  if (count == 0 || count > preset_operation_limit) {
    // The number is spelled out in the text, so it has to change together with
    // preset_operation_limit.
    return editing_failure("preset must contain between one and 256 operations");
  }
  return {};
}

std::expected<ZevirOperation, EditingError> decode(const nlohmann::json& value) {
  auto operation = read_operation_value(value);
  if (!operation) return operation_invalid(operation.error().message);
  return operation;
}

// The check is optional: an empty function object accepts the operation, and calling it without
// this test would throw.
std::expected<void, EditingError> run_check(const PresetOperationCheck& check, const ZevirOperation& operation) {
  if (!check) return {};
  if (auto checked = check(operation); !checked) return operation_invalid(checked.error());
  return {};
}

}  // namespace

std::expected<DuvirAzadurPackage, EditingError> read_preset_package(std::string_view text) {
  auto read = json::read_text<DuvirAzadurPackage>(text);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

// The limit applies to the indented text, because that is the length import_preset_package
// measures against the same constant.
std::expected<std::string, EditingError> encode_preset_package(const DuvirAzadurPackage& package) {
  std::string text = json::indent_text(json::write_text(package));
  if (text.size() > preset_package_limit) return editing_failure("preset package exceeds the 32 MiB limit");
  return text;
}

// The two limits differ in unit. The name is counted in code points after trimming, so 120
// two-byte letters (240 bytes) pass; the engine build is counted in bytes before trimming, so the
// same text fails there. Control characters are looked for in the untrimmed name, so one ending in
// a newline is refused even though trimming comes later.
std::expected<void, EditingError> validate_preset_name_and_build(std::string_view name, std::string_view engine_build) {
  const auto trimmed = platform::trim_unicode_whitespace(name);
  if (trimmed.empty() || platform::utf8_code_point_count(trimmed) > preset_text_limit || has_control(name)) {
    return editing_failure("preset name must contain 1 to 120 characters");
  }
  if (engine_build.size() > preset_text_limit || platform::trim_unicode_whitespace(engine_build).empty() ||
      has_control(engine_build)) {
    return editing_failure("preset engine build must contain 1 to 120 bytes");
  }
  return {};
}

// Size is that of the metadata written out as JSON text. A null value is not an object and is
// refused.
std::expected<void, EditingError> validate_preset_metadata(const nlohmann::json& metadata) {
  if (!metadata.is_object() || json::to_text(metadata).size() > preset_metadata_limit) {
    return editing_failure("preset catalog metadata must be an object at most 64 KiB");
  }
  return {};
}

// Gives a name for messages and for the omitted list, even when the JSON has no usable kind. The
// 64-byte cap is the same one has_invalid_omitted_kind applies on import.
std::string operation_kind_label(const nlohmann::json& operation) {
  if (operation.is_object()) {
    const auto kind = operation.find("kind");
    // The order of the tests matters: get_ref throws when the value is not a string.
    if (kind != operation.end() && kind->is_string() && kind->get_ref<const std::string&>().size() <= 64) {
      return kind->get<std::string>();
    }
  }
  return "unknown";
}

// Only ASCII letters and digits are accepted, 1 to 64 of them, so a kind with an underscore or a
// space makes the list invalid. An empty list is valid.
bool has_invalid_omitted_kind(const std::vector<std::string>& kinds) {
  for (const auto& kind : kinds) {
    if (kind.empty() || kind.size() > 64) return true;
    for (const char c : kind) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum) return true;
    }
  }
  return false;
}

std::expected<DuvirAzadurPackage, EditingError> import_preset_package(std::string_view text,
                                                                      const PresetOperationCheck& check) {
  // Comes before the parse, so an oversized text costs no parsing.
  if (text.size() > preset_package_limit) return editing_failure("preset package exceeds the 32 MiB limit");
  auto read = read_preset_package(text);
  if (!read) return editing_failure("invalid Ambrisa preset package: " + read.error().text());
  DuvirAzadurPackage package = std::move(*read);
  if (package.format != "ambrisa-preset" || (package.schema_version != 1 && package.schema_version != 2)) {
    return editing_failure("unsupported Ambrisa preset package format or schema version");
  }
  if (auto valid = validate_preset_name_and_build(package.name, package.engine_build); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto valid = validate_preset_metadata(package.metadata); !valid) return std::unexpected(valid.error());
  if (auto counted = check_operation_count(package.operations.size()); !counted) return std::unexpected(counted.error());
  if (package.omitted_operation_kinds.size() > omitted_kind_limit ||
      has_invalid_omitted_kind(package.omitted_operation_kinds)) {
    return editing_failure("preset package omission metadata is invalid");
  }
  if (auto valid = check_preset_lut_assets(package.lut_assets); !valid) return std::unexpected(valid.error());
  // The views point into package.lut_assets, so that list must not be changed while the set is in
  // use.
  std::unordered_set<std::string_view> blobs;
  for (const auto& asset : package.lut_assets) blobs.insert(asset.blob);

  for (auto& entry : package.operations) {
    auto operation = decode(entry);
    if (!operation) return std::unexpected(operation.error());
    if (auto* lut = std::get_if<operations::Lut3d>(&*operation)) {
      if (!blobs.contains(lut->lut_blob)) return editing_failure("preset LUT operation has no matching packaged LUT asset");
      // From here the LUT is named by its blob alone; a path written in the package does not reach
      // the result.
      lut->lut_path.reset();
    } else if (!is_portable_operation(*operation)) {
      return editing_failure("preset operation '" + operation_kind_label(entry) +
                             "' depends on zevir-bound assets and cannot be imported");
    }
    // Runs after the path is cleared, so the check sees the operation exactly as it will be
    // stored.
    if (auto checked = run_check(check, *operation); !checked) return std::unexpected(checked.error());
    // The stored JSON becomes the written form of the decoded operation, not the text that came
    // in. The failure message above still needs the incoming entry, so this replacement comes
    // last.
    entry = json::write_value(*operation);
  }
  return package;
}

std::expected<DuvirAzadurPackage, EditingError> build_preset_package(std::string_view name,
                                                                     std::string_view engine_build,
                                                                     const nlohmann::json& operations,
                                                                     const nlohmann::json& metadata,
                                                                     const std::vector<DuvirAzadurLutAsset>& offered,
                                                                     const PresetOperationCheck& check) {
  if (auto valid = validate_preset_name_and_build(name, engine_build); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_preset_metadata(metadata); !valid) return std::unexpected(valid.error());
  if (!operations.is_array()) return editing_failure("preset operations must be a JSON array");
  if (auto counted = check_operation_count(operations.size()); !counted) return std::unexpected(counted.error());
  if (auto valid = check_preset_lut_assets(offered); !valid) return std::unexpected(valid.error());
  // Holds pointers into offered, which stays untouched for the whole call.
  std::unordered_map<std::string_view, const DuvirAzadurLutAsset*> by_blob;
  for (const auto& asset : offered) by_blob.emplace(asset.blob, &asset);

  DuvirAzadurPackage package;
  // The ordered containers remove repeats and fix the output order: two operations using the same
  // blob give one asset, and assets and omitted kinds come out sorted whatever the order of the
  // operations.
  std::map<std::string, DuvirAzadurLutAsset> packed;
  std::set<std::string> omitted;
  for (const auto& entry : operations) {
    auto operation = decode(entry);
    // An operation that cannot be decoded fails the build, whereas one that decodes but cannot
    // travel is only left out and noted.
    if (!operation) return std::unexpected(operation.error());
    const DuvirAzadurLutAsset* lut_asset = nullptr;
    bool kept = false;
    if (auto* lut = std::get_if<operations::Lut3d>(&*operation)) {
      lut->lut_path.reset();
      if (const auto found = by_blob.find(lut->lut_blob); found != by_blob.end()) lut_asset = found->second;
      kept = lut_asset != nullptr;
    } else {
      kept = is_portable_operation(*operation);
    }
    if (!kept) {
      omitted.insert(operation_kind_label(entry));
      continue;
    }
    // Left-out operations are not checked; a kept one that fails ends the build instead of joining
    // the omitted list.
    if (auto checked = run_check(check, *operation); !checked) return std::unexpected(checked.error());
    if (lut_asset) packed.emplace(lut_asset->blob, *lut_asset);
    package.operations.push_back(json::write_value(*operation));
  }
  // The earlier count covered the input. Three operations that all depend on missing assets pass
  // that count and then leave nothing here.
  if (package.operations.empty()) {
    return editing_failure("preset contains no portable operations; zevir-bound assets are not packaged");
  }
  package.name = platform::trim_unicode_whitespace(name);
  package.engine_build = platform::trim_unicode_whitespace(engine_build);
  package.metadata = metadata;
  // The map keys are separate copies of the blobs, so moving the assets out does not disturb the
  // iteration.
  for (auto& [blob, asset] : packed) package.lut_assets.push_back(std::move(asset));
  package.omitted_operation_kinds.assign(omitted.begin(), omitted.end());
  // format and schema_version are not assigned here and keep the values DuvirAzadurPackage starts
  // with.
  return package;
}

}  // namespace ambrisa::editing
