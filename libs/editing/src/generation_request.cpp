/*
 * Maps generation requests and their mode between C++ values and JSON. The request is described
 * once as a record, and reading, writing and key lookup all use that description. The mode goes
 * through its own codec both as a field of the request and when read alone, so the two accept the
 * same names; a small wrapper type routes the standalone case to that codec. Read errors come back
 * as JsonError values.
 */
#include "ambrisa/editing/generation_request.hpp"

#include <utility>

#include "ambrisa/json/json.hpp"
#include "enums_json.hpp"

namespace ambrisa::editing {
namespace {

// The mode of a request: a name, or a one-key object whose value is null.
// Unlike the mode inside an edit operation, an empty object is no null here.
struct GenerationModeCodec {
  static const auto& names() { return json::Codec<ZevirGenerationMode>::descriptor().names; }
  static void read(json::Source& s, ZevirGenerationMode& out) {
    // take_variant yields a position in the name list, which is used directly as an index into
    // values, so the two lists must stay parallel.
    out = json::Codec<ZevirGenerationMode>::descriptor().values[s.take_variant(names(), false)];
  }
  static void write(std::string& out, ZevirGenerationMode v) { json::Codec<ZevirGenerationMode>::write(out, v); }
  static nlohmann::json value(ZevirGenerationMode v) { return json::Codec<ZevirGenerationMode>::value(v); }
};

// A mode read on its own, through the same codec as the request's field;
// `Tagged` takes the object form only.
template <bool Tagged>
struct ModeOnly {
  ZevirGenerationMode mode = ZevirGenerationMode::inpaint;
};

}  // namespace
}  // namespace ambrisa::editing

namespace ambrisa::json {
// The specialization has to live in the json namespace and come before read_mode is instantiated,
// which is why the editing namespace is closed and opened again around it.
template <bool Tagged>
struct Codec<editing::ModeOnly<Tagged>> {
  static void read(Source& s, editing::ModeOnly<Tagged>& out) {
    if constexpr (Tagged) {
      // The shared codec also accepts a plain name, so the tagged form must turn away anything but
      // an object before calling it.
      if (s.peek() != Kind::object) s.invalid_type("map with a single key");
    }
    editing::GenerationModeCodec::read(s, out.mode);
  }
  static void write(std::string& out, const editing::ModeOnly<Tagged>& v) {
    editing::GenerationModeCodec::write(out, v.mode);
  }
  static nlohmann::json value(const editing::ModeOnly<Tagged>& v) {
    return editing::GenerationModeCodec::value(v.mode);
  }
};
}  // namespace ambrisa::json

namespace ambrisa::editing {
namespace {

template <bool Tagged>
std::expected<ZevirGenerationMode, json::JsonError> read_mode(const nlohmann::json& value) {
  auto read = json::read_value<ModeOnly<Tagged>>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->mode;
}

}  // namespace

using json::defaults_to;
using json::field;

inline const auto& describe(json::Tag<ZevirGenerationRequest>) {
  using R = ZevirGenerationRequest;
  // The mode field names its codec explicitly; a plain field would use the general one for the
  // enum. An empty contextMargin is left out when writing, and a missing maxAttempts is read as 2.
  static const auto d = json::record<R>(
      "ZevirGenerationRequest", json::lenient, field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob),
      field("inputRecipeHash", &R::input_recipe_hash), field("maskBlob", &R::mask_blob),
      json::field_with<GenerationModeCodec>("mode", &R::mode), field("modelProfile", &R::model_profile),
      field("prompt", &R::prompt), field("negativePrompt", &R::negative_prompt), field("seed", &R::seed),
      field("guidanceScale", &R::guidance_scale), field("inferenceSteps", &R::inference_steps),
      field("denoisingStrength", &R::denoising_strength), field("contextMargin", &R::context_margin).omit_none(),
      field("candidateCount", &R::candidate_count), field("outpaintPadding", &R::outpaint_padding),
      field("maxAttempts", &R::max_attempts, defaults_to(std::uint8_t{2})));
  return d;
}

// The position of the key in the descriptor is cast straight to the enum, so
// GenerationRequestField must number its values in the order of keys(). Adding or moving a field
// in the record needs the same change there. Only an exact match counts, and other keys give none.
GenerationRequestField match_generation_request_field(std::string_view key) {
  const auto& keys = json::Codec<ZevirGenerationRequest>::descriptor().keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<GenerationRequestField>(i);
  }
  return GenerationRequestField::none;
}

std::expected<ZevirGenerationRequest, json::JsonError> read_generation_request_from_argument(
    const nlohmann::json& request) {
  return json::read_value<ZevirGenerationRequest>(request);
}

std::expected<ZevirGenerationRequest, json::JsonError> read_generation_request_from_value(nlohmann::json value) {
  return json::read_value<ZevirGenerationRequest>(value);
}

std::expected<nlohmann::json, json::JsonError> write_generation_request_value(const ZevirGenerationRequest& request) {
  return json::write_value(request);
}

std::expected<ZevirGenerationMode, json::JsonError> read_generation_mode_value(const nlohmann::json& value) {
  return read_mode<false>(value);
}

std::expected<ZevirGenerationMode, json::JsonError> read_generation_mode_tagged(const nlohmann::json& object) {
  return read_mode<true>(object);
}

nlohmann::json generation_mode_value(ZevirGenerationMode mode) { return GenerationModeCodec::value(mode); }

// Replaces a mode that is already there. A null value becomes an object with this one key, while
// an array or a plain value makes nlohmann::json throw.
void write_generation_mode_field(nlohmann::json& object, ZevirGenerationMode mode) {
  object["mode"] = generation_mode_value(mode);
}

}  // namespace ambrisa::editing
