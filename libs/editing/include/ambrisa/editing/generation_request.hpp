#pragma once

// One generative-fill task as the web view asks for it: the asset and the
// source image it renders from, the recipe that produced the input, the mask,
// the mode, the model profile, the prompts and sampling parameters, and how
// many candidates and attempts to make. The same record is the command's
// `request` argument, the catalog's stored `request` column and what the
// generation runner reads back from that column.
//
// The readers check JSON types and integer widths only; the ranges (1 to 8
// candidates, 1 to 3 attempts, a mask unless outpainting, ...) are checked by
// the request validation of the model layer and by the catalog row.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/json/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {

struct ZevirGenerationRequest {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string input_recipe_hash;
  std::optional<std::string> mask_blob;
  ZevirGenerationMode mode = ZevirGenerationMode::inpaint;
  std::string model_profile;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint64_t> seed;
  std::optional<float> guidance_scale;
  std::optional<std::uint8_t> inference_steps;
  std::optional<float> denoising_strength;
  std::optional<float> context_margin;
  std::uint8_t candidate_count = 0;
  // Canvas growth of an outpaint request, one width in pixels per edge.
  std::optional<std::array<std::uint32_t, 4>> outpaint_padding;
  std::uint8_t max_attempts = 2;
};

// The request's fields in declaration order; `none` for a key that names no field.
enum class GenerationRequestField : std::uint8_t {
  asset_id,
  source_blob,
  input_recipe_hash,
  mask_blob,
  mode,
  model_profile,
  prompt,
  negative_prompt,
  seed,
  guidance_scale,
  inference_steps,
  denoising_strength,
  context_margin,
  candidate_count,
  outpaint_padding,
  max_attempts,
  none,
};

// The field a JSON key names (keys match exactly, case included).
GenerationRequestField match_generation_request_field(std::string_view key);

// The command argument `request`: an object read key by key (keys that name
// no field are skipped, the first missing required field is named) or an
// array of the sixteen values in declaration order. The argument stays as it is.
std::expected<ZevirGenerationRequest, json::JsonError> read_generation_request_from_argument(
    const nlohmann::json& request);

// The stored `request` column, by the same rules; the value is consumed.
std::expected<ZevirGenerationRequest, json::JsonError> read_generation_request_from_value(nlohmann::json value);

// The object stored in the `request` column: all sixteen keys, except
// `contextMargin` when it is absent; other absent values are null, 32-bit
// floats are their values widened to 64 bits and non-finite ones null.
std::expected<nlohmann::json, json::JsonError> write_generation_request_value(const ZevirGenerationRequest& request);

// The mode from "inpaint", "replace" or "outpaint" (names are case-sensitive),
// or from an object whose one key is such a name with a null value.
std::expected<ZevirGenerationMode, json::JsonError> read_generation_mode_value(const nlohmann::json& value);
// The object branch of read_generation_mode_value.
std::expected<ZevirGenerationMode, json::JsonError> read_generation_mode_tagged(const nlohmann::json& object);
// The mode's JSON string.
nlohmann::json generation_mode_value(ZevirGenerationMode mode);
// Sets the `mode` key of an object being built.
void write_generation_mode_field(nlohmann::json& object, ZevirGenerationMode mode);

}  // namespace ambrisa::editing
