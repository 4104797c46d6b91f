#pragma once

// A multi-image composition as the editor keeps it: its kind, its primary
// asset, its sources with their alignment, the panorama options and the
// revision. Read from the JSON value a save request carries and converted
// back into the JSON value the catalog stores, so a member the reader does
// not know (a note of the web view) is never stored.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {

enum class RapidCompositionKind : std::uint8_t { hdr, panorama, hdr_panorama, focus_stack };
enum class RapidPanoramaProjection : std::uint8_t { rectilinear, cylindrical, spherical };
enum class RapidPanoramaLayout : std::uint8_t { horizontal, vertical };

struct RapidCompositionSource {
  platform::Uuid asset_id;
  std::string source_blob;
  PixelStage input_stage = PixelStage::linear_rgb;
  float exposure_ev = 0.0F;
  float exposure_gain = 1.0F;
  std::array<std::int32_t, 2> translation{};
  std::array<float, 2> subpixel_translation{};
  float rotation_degrees = 0.0F;
  std::array<std::int32_t, 2> placement{};
};

struct RapidPanoramaOptions {
  float overlap = 0.0F;
  float feather = 0.0F;
  bool match_exposure = true;
  RapidPanoramaProjection projection = RapidPanoramaProjection::rectilinear;
  RapidPanoramaLayout layout = RapidPanoramaLayout::horizontal;
};

struct RapidCompositionDocument {
  platform::Uuid composition_id;
  RapidCompositionKind kind = RapidCompositionKind::hdr;
  platform::Uuid primary_asset_id;
  std::vector<RapidCompositionSource> sources;
  std::optional<RapidPanoramaOptions> panorama_options;
  std::string engine_build;
  std::uint64_t revision = 0;
};

// The kind's text ("hdr", "panorama", "hdr_panorama", "focus_stack"), as the
// catalog's kind column holds it.
std::string_view composition_kind_text(RapidCompositionKind kind);

// An object read by key (unknown keys skipped whatever their value) or an
// array of the seven fields in order; the reader's message names the field
// that failed, the first missing required one, or the wrong type.
std::expected<RapidCompositionDocument, EditingError> read_composition_document(const nlohmann::json& value);
std::expected<RapidCompositionSource, EditingError> read_composition_source(const nlohmann::json& value);
std::expected<RapidPanoramaOptions, EditingError> read_panorama_options(const nlohmann::json& value);

// The stored form: every source with its nine members, `panoramaOptions`
// left out when there are none, non-finite numbers as null.
nlohmann::json composition_document_value(const RapidCompositionDocument& document);

}  // namespace ambrisa::editing
