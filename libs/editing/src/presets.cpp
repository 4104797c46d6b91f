/*
 * Decides which operations may travel in a preset, validates a preset's JSON, derives the identity
 * of a LUT and sorts operations into settings groups. Validation parses the JSON into typed
 * operations first, tests those, and then goes back to the raw JSON for what typed values no
 * longer show.
 */
#include "ambrisa/editing/presets.hpp"

#include "ambrisa/editing/cube_lut.hpp"

#include <algorithm>

#include "ambrisa/editing/read.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "records_json.hpp"

namespace ambrisa::editing {
namespace {

using namespace operations;

constexpr std::size_t preset_operation_limit = 256;
constexpr std::size_t portable_lut_limit = 16 * 1024 * 1024;

// The fold over || is true as soon as one listed kind is the active alternative.
template <class... Kinds>
constexpr bool is_one_of(const ZevirOperation& op) {
  return (std::holds_alternative<Kinds>(op) || ...);
}

}  // namespace

bool is_portable_operation(const ZevirOperation& op) {
  if (is_one_of<WhiteBalancePicker, DrawLayer, ExternalEditBase, RestorationProtection, FlatField, Local,
                DepthRangeLocal, LensBlur, Retouch, PortraitRetouch, AtmosphereLocal, DepthRelight, SkyReplacement,
                GeneratedPatch, GeneratedCanvas>(op)) {
    return false;
  }
  // These three kinds depend on their content: a denoise with a profile source, or a range with a
  // spatial mask, is tied to one image.
  if (const auto* denoise = std::get_if<ProfiledDenoise>(&op)) return !denoise->params.profile_source;
  if (const auto* range = std::get_if<RangeLocal>(&op)) return !range->spatial_mask;
  if (const auto* range = std::get_if<ColorRangeLocal>(&op)) return !range->spatial_mask;
  return true;
}

std::expected<void, EditingError> validate_adjustment_preset(const nlohmann::json& operations) {
  auto read = read_operations_value(operations);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->empty() || read->size() > preset_operation_limit ||
      !std::all_of(read->begin(), read->end(), [](const ZevirOperation& op) { return is_portable_operation(op); })) {
    return editing_failure("preset contains unsupported or source-bound operations");
  }
  // Typed values cannot reveal a misspelled key, so Global adjustments are compared with the
  // descriptor's own key list. A field added to that descriptor is accepted here without further
  // change.
  const auto& keys = describe(json::Tag<ZevirAdjustment>{}).keys();
  for (std::size_t i = 0; i < read->size(); ++i) {
    if (!std::holds_alternative<Global>((*read)[i])) continue;
    // Relies on the parsed list having the same order and length as the JSON array, so that index
    // i names the same operation in both.
    const auto& element = operations[i];
    const auto adjustment = element.is_object() ? element.find("adjustment") : element.end();
    if (!element.is_object() || adjustment == element.end() || !adjustment->is_object()) {
      return editing_failure("preset adjustment fields are missing");
    }
    for (const auto& [key, value] : adjustment->items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        return editing_failure("unknown preset adjustment field: " + key);
      }
    }
  }
  return {};
}

std::expected<std::string, EditingError> portable_lut_identity(std::string_view cube_text) {
  // The size is tested before parsing, so an oversized text costs no parse. Exactly 16 * 1024 *
  // 1024 = 16777216 bytes still passes.
  if (cube_text.empty() || cube_text.size() > portable_lut_limit) {
    return editing_failure("portable LUT must be non-empty and at most 16 MiB");
  }
  if (auto parsed = parse_cube_lut(cube_text); !parsed) return editing_failure(parsed.error().text());
  // Hashes the raw text, not the parsed table, so a change in whitespace alone gives another
  // identity.
  return platform::sha256_hex(cube_text);
}

// Global has no single group and yields nullopt. Kinds not listed, such as Curve or Lut3d, fall
// through to "color", so a new kind lands there until it is added to a list.
std::optional<std::string_view> edit_settings_group(const ZevirOperation& op) {
  if (is_one_of<WhiteBalancePicker, HighlightReconstruction>(op)) return "basic";
  if (is_one_of<DrawLayer, RestorationProtection, Local, LinearGradientLocal, RadialGradientLocal, RangeLocal,
                ColorRangeLocal, DepthRangeLocal>(op)) {
    return "masking";
  }
  if (is_one_of<ExternalEditBase, AutoEnhance, HdrToneMap, SceneToneMap, PortraitRetouch, SkyReplacement,
                GeneratedPatch, GeneratedCanvas>(op)) {
    return "ai";
  }
  if (is_one_of<FilmGrain, Atmosphere, AtmosphereLocal>(op)) return "effects";
  if (is_one_of<DiffuseSharpen, CaptureSharpen, ProfiledDenoise, RawDenoise, Detail>(op)) return "detail";
  if (is_one_of<Geometry, PerspectiveTransform>(op)) return "geometry";
  if (is_one_of<LensCorrection, CameraProfile, FlatField>(op)) return "profiles";
  if (is_one_of<LensBlur, DepthRelight>(op)) return "lensBlur";
  if (is_one_of<Retouch>(op)) return "remove";
  if (is_one_of<Global>(op)) return std::nullopt;
  return "color";
}

}  // namespace ambrisa::editing
