/*
 * Converts composition documents, their sources and panorama options between JSON values and C++
 * records. The describe and describe_enum overloads, chosen by their json::Tag argument, tie each
 * JSON key or text to a member or enumerator and serve both directions. The public readers share
 * read_as, which turns a JSON failure into an EditingError. Keys and enum texts are part of the
 * stored form, so renaming one changes which documents can be read.
 */
#include "ambrisa/editing/composition_document.hpp"

#include "ambrisa/json/json.hpp"
#include "enums_json.hpp"

namespace ambrisa::editing {

inline const auto& describe_enum(json::Tag<RapidCompositionKind>) {
  using E = RapidCompositionKind;
  static constexpr auto d = json::enumeration<E>(
      {{E::hdr, "hdr"}, {E::panorama, "panorama"}, {E::hdr_panorama, "hdr_panorama"}, {E::focus_stack, "focus_stack"}});
  return d;
}

inline const auto& describe_enum(json::Tag<RapidPanoramaProjection>) {
  using E = RapidPanoramaProjection;
  static constexpr auto d = json::enumeration<E>(
      {{E::rectilinear, "rectilinear"}, {E::cylindrical, "cylindrical"}, {E::spherical, "spherical"}});
  return d;
}

inline const auto& describe_enum(json::Tag<RapidPanoramaLayout>) {
  using E = RapidPanoramaLayout;
  static constexpr auto d = json::enumeration<E>({{E::horizontal, "horizontal"}, {E::vertical, "vertical"}});
  return d;
}

using json::defaults_to;
using json::field;
using Pair = std::array<std::int32_t, 2>;
using FloatPair = std::array<float, 2>;

inline const auto& describe(json::Tag<RapidCompositionSource>) {
  using R = RapidCompositionSource;
  // The keys with a default may be absent. A source without them reads as linear RGB with gain 1,
  // no offset and no rotation. exposureEv has no such default here.
  static const auto d = json::record<R>(
      "RapidCompositionSource", json::lenient, field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob),
      field("inputStage", &R::input_stage, defaults_to(PixelStage::linear_rgb)),
      field("exposureEv", &R::exposure_ev), field("exposureGain", &R::exposure_gain, defaults_to(1.0F)),
      field("translation", &R::translation, defaults_to(Pair{0, 0})),
      field("subpixelTranslation", &R::subpixel_translation, defaults_to(FloatPair{0.0F, 0.0F})),
      field("rotationDegrees", &R::rotation_degrees, defaults_to(0.0F)),
      field("placement", &R::placement, defaults_to(Pair{0, 0})));
  return d;
}

inline const auto& describe(json::Tag<RapidPanoramaOptions>) {
  using R = RapidPanoramaOptions;
  // Without the last three keys, exposure matching is on, the projection is rectilinear and the
  // layout horizontal.
  static const auto d = json::record<R>(
      "RapidPanoramaOptions", json::lenient, field("overlap", &R::overlap), field("feather", &R::feather),
      field("matchExposure", &R::match_exposure, defaults_to(true)),
      field("projection", &R::projection, defaults_to(RapidPanoramaProjection::rectilinear)),
      field("layout", &R::layout, defaults_to(RapidPanoramaLayout::horizontal)));
  return d;
}

inline const auto& describe(json::Tag<RapidCompositionDocument>) {
  using R = RapidCompositionDocument;
  // omit_none leaves the panoramaOptions key out of the output when there are no options, instead
  // of writing null.
  static const auto d = json::record<R>(
      "RapidCompositionDocument", json::lenient, field("compositionId", &R::composition_id), field("kind", &R::kind),
      field("primaryAssetId", &R::primary_asset_id), field("sources", &R::sources),
      field("panoramaOptions", &R::panorama_options).omit_none(), field("engineBuild", &R::engine_build),
      field("revision", &R::revision));
  return d;
}

namespace {

// The one path from JSON to a record for the three public readers. The result and the error are
// moved out, since the local that holds them ends here.
template <class T>
std::expected<T, EditingError> read_as(const nlohmann::json& value) {
  auto read = json::read_value<T>(value);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

}  // namespace

// Gives the same text that the JSON form carries, such as "focus_stack", so both come from the one
// table in describe_enum.
std::string_view composition_kind_text(RapidCompositionKind kind) {
  return json::Codec<RapidCompositionKind>::descriptor().name_of(kind);
}

std::expected<RapidCompositionDocument, EditingError> read_composition_document(const nlohmann::json& value) {
  return read_as<RapidCompositionDocument>(value);
}

std::expected<RapidCompositionSource, EditingError> read_composition_source(const nlohmann::json& value) {
  return read_as<RapidCompositionSource>(value);
}

std::expected<RapidPanoramaOptions, EditingError> read_panorama_options(const nlohmann::json& value) {
  return read_as<RapidPanoramaOptions>(value);
}

nlohmann::json composition_document_value(const RapidCompositionDocument& document) {
  return json::write_value(document);
}

}  // namespace ambrisa::editing
