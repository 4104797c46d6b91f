// The generation request as the enqueue command receives it and the catalog
// stores it: defaults, both readers' refusals in the reader's own words, the
// positional form, the stored object and the round trip through it.
#include "ambrisa/editing/generation_request.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_members.hpp"

namespace ambrisa::editing {
namespace {

using nlohmann::json;
using testing::with;
using testing::without;

// In lower case with hyphens, the form in which ids are written back, so the output can be
// compared with it directly.
const std::string asset = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Parentheses, because braces would make a string of two characters and not 64 times c.
const std::string recipe(64, 'c');

// The six fields that have no default; leaving one out is refused with "missing field". A list of
// pairs that each start with a string becomes a JSON object.
json smallest() {
  return {{"assetId", asset},  {"sourceBlob", std::string(64, 'a')}, {"inputRecipeHash", recipe},
          {"mode", "inpaint"}, {"modelProfile", "lama-local"},       {"candidateCount", 2}};
}

// "ok" or the reader's text; both readers must agree on every input.
std::string outcome(const json& input) {
  const auto argument = read_generation_request_from_argument(input);
  const auto stored = read_generation_request_from_value(input);
  const std::string first = argument ? "ok" : argument.error().text();
  const std::string second = stored ? "ok" : stored.error().text();
  // EXPECT and not ASSERT: a fatal check returns without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(first, second) << input.dump();
  return first;
}

TEST(GenerationRequest, ReadsTheSmallestRequestWithItsDefaults) {
  // uiHint names no field, so the reader skips it, and it is not among the keys written back
  // below.
  const json input = with(smallest(), "uiHint", {{"pinned", true}});
  const auto read = read_generation_request_from_argument(input);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(input, with(smallest(), "uiHint", {{"pinned", true}}));  // the argument is left as it was
  EXPECT_EQ(read->asset_id.to_string(), asset);
  EXPECT_EQ(read->source_blob, std::string(64, 'a'));
  EXPECT_EQ(read->input_recipe_hash, recipe);
  EXPECT_EQ(read->mode, ZevirGenerationMode::inpaint);
  EXPECT_EQ(read->model_profile, "lama-local");
  EXPECT_EQ(read->candidate_count, 2);
  // This 2 is the default, as no maxAttempts was sent; the candidate_count above is the 2 from
  // smallest().
  EXPECT_EQ(read->max_attempts, 2);
  EXPECT_FALSE(read->mask_blob || read->prompt || read->negative_prompt || read->seed || read->guidance_scale ||
               read->inference_steps || read->denoising_strength || read->context_margin || read->outpaint_padding);

  // Written back: every key but contextMargin, absent values as null.
  const auto stored = write_generation_request_value(*read);
  ASSERT_TRUE(stored.has_value());
  // Fifteen keys. The comparison covers the whole object, so a contextMargin written as null would
  // fail it.
  const json expected = {{"assetId", asset},          {"sourceBlob", std::string(64, 'a')},
                         {"inputRecipeHash", recipe}, {"maskBlob", nullptr},
                         {"mode", "inpaint"},         {"modelProfile", "lama-local"},
                         {"prompt", nullptr},         {"negativePrompt", nullptr},
                         {"seed", nullptr},           {"guidanceScale", nullptr},
                         {"inferenceSteps", nullptr}, {"denoisingStrength", nullptr},
                         {"candidateCount", 2},       {"outpaintPadding", nullptr},
                         {"maxAttempts", 2}};
  EXPECT_EQ(*stored, expected);
}

TEST(GenerationRequest, EveryFieldSurvivesTheStoredForm) {
  json full = smallest();
  full["assetId"] = "67E55044-10B1-426F-9247-BB680E5FE0C8";  // any UUID form; written in lower case
  full["maskBlob"] = std::string(64, 'b');
  // The mode as an object with one key; it is stored as the plain string.
  full["mode"] = {{"outpaint", nullptr}};
  full["prompt"] = "a quiet harbour";
  full["negativePrompt"] = "";
  // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so a detour through one
  // of them would show.
  full["seed"] = std::numeric_limits<std::uint64_t>::max();
  full["guidanceScale"] = 7;  // an integer is a float too
  // The largest value 8 bits hold; 256 is refused in a later test.
  full["inferenceSteps"] = 255;
  full["denoisingStrength"] = 0.1;
  full["contextMargin"] = 0;
  full["candidateCount"] = 0;  // ranges are not the reader's business
  full["outpaintPadding"] = {0, 16, 4294967295U, 1};
  full["maxAttempts"] = 9;
  const auto read = read_generation_request_from_value(full);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->mode, ZevirGenerationMode::outpaint);
  EXPECT_EQ(read->seed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read->guidance_scale, 7.0F);
  // The reader rounds to single precision: 0.1 becomes about 0.10000000149, the value of 0.1F.
  EXPECT_EQ(read->denoising_strength, 0.1F);
  EXPECT_EQ(read->context_margin, 0.0F);
  EXPECT_EQ(read->inference_steps, 255);
  EXPECT_EQ(read->candidate_count, 0);
  EXPECT_EQ(read->max_attempts, 9);
  // The outer parentheses keep the commas inside the braces from being taken as macro arguments.
  EXPECT_EQ(read->outpaint_padding, (std::array<std::uint32_t, 4>{0, 16, 4294967295U, 1}));

  const auto stored = write_generation_request_value(*read);
  ASSERT_TRUE(stored.has_value());
  // All sixteen keys, because contextMargin was given; without it there are fifteen.
  EXPECT_EQ(stored->size(), 16U);
  EXPECT_EQ((*stored)["assetId"], asset);
  EXPECT_EQ((*stored)["mode"], "outpaint");
  // A margin of 0 is a value and not an absent one, so the key is written.
  EXPECT_EQ((*stored)["contextMargin"], 0.0);
  // The single-precision value widened, not the decimal that was sent.
  EXPECT_EQ((*stored)["denoisingStrength"].get<double>(), static_cast<double>(0.1F));
  EXPECT_EQ((*stored)["seed"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*stored)["inferenceSteps"].is_number_integer());

  const auto again = read_generation_request_from_value(*stored);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The first trip may change the form: the upper-case id, the mode as an object, the decimal 0.1.
  // After it nothing changes, since a float widened to a double turns back into the same float.
  EXPECT_EQ(write_generation_request_value(*again).value(), *stored);
  EXPECT_EQ(again->denoising_strength, read->denoising_strength);
}

TEST(GenerationRequest, NonFiniteFloatsAreStoredAsNull) {
  // JSON has no NaN or infinity, so the values are put into the struct after a good read.
  auto read = read_generation_request_from_value(smallest());
  ASSERT_TRUE(read.has_value());
  read->guidance_scale = std::numeric_limits<float>::quiet_NaN();
  read->context_margin = std::numeric_limits<float>::infinity();
  const json stored = write_generation_request_value(*read).value();
  EXPECT_TRUE(stored["guidanceScale"].is_null());
  // An absent margin leaves the key out, but a non-finite one keeps it with null. The check also
  // guards the next line: [] on a const object is undefined for a missing key.
  ASSERT_TRUE(stored.contains("contextMargin"));
  EXPECT_TRUE(stored["contextMargin"].is_null());
}

TEST(GenerationRequest, ReadersRefuseWhatDoesNotFit) {
  // An empty object and not a default-made json, which is null and would be refused for its type.
  const json all_missing = json::object();
  // An integer out of range, such as 300 or -1 for a u8, is an "invalid value"; 2.0 is an "invalid
  // type", although it is whole. maxAttempts may be left out but refuses null, while maskBlob and
  // contextMargin accept it in the next test. In the padding, 4294967296 is one more than 32 bits
  // hold, and three and five elements give different messages.
  const std::pair<json, std::string> cases[] = {
      // The first missing required field, in the reader's order.
      {all_missing, "missing field `assetId`"},
      {without(smallest(), "sourceBlob"), "missing field `sourceBlob`"},
      {without(without(smallest(), "inputRecipeHash"), "candidateCount"), "missing field `inputRecipeHash`"},
      {without(without(smallest(), "mode"), "modelProfile"), "missing field `mode`"},
      {without(smallest(), "modelProfile"), "missing field `modelProfile`"},
      {without(smallest(), "candidateCount"), "missing field `candidateCount`"},
      // Types and widths.
      {with(smallest(), "assetId", 5), "invalid type: integer `5`, expected a formatted UUID string"},
      {with(smallest(), "sourceBlob", nullptr), "invalid type: null, expected a string"},
      {with(smallest(), "maskBlob", 3), "invalid type: integer `3`, expected a string"},
      {with(smallest(), "candidateCount", 300), "invalid value: integer `300`, expected u8"},
      {with(smallest(), "candidateCount", 2.0), "invalid type: floating point `2.0`, expected u8"},
      {with(smallest(), "candidateCount", -1), "invalid value: integer `-1`, expected u8"},
      {with(smallest(), "maxAttempts", nullptr), "invalid type: null, expected u8"},
      {with(smallest(), "inferenceSteps", 256), "invalid value: integer `256`, expected u8"},
      {with(smallest(), "seed", -1), "invalid value: integer `-1`, expected u64"},
      {with(smallest(), "seed", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with(smallest(), "seed", "7"), "invalid type: string \"7\", expected u64"},
      {with(smallest(), "guidanceScale", "7"), "invalid type: string \"7\", expected f32"},
      {with(smallest(), "outpaintPadding", {1, 2, 3}), "invalid length 3, expected an array of length 4"},
      {with(smallest(), "outpaintPadding", {1, 2, 3, 4, 5}), "invalid length 5, expected fewer elements in array"},
      {with(smallest(), "outpaintPadding", {1, 2, 3, 4294967296ULL}),
       "invalid value: integer `4294967296`, expected u32"},
      {with(smallest(), "outpaintPadding", {1, -2, 3, 4}), "invalid value: integer `-2`, expected u32"},
      {with(smallest(), "outpaintPadding", "1,2,3,4"),
       "invalid type: string \"1,2,3,4\", expected an array of length 4"},
      // The mode: case-sensitive names, a one-key object with a null value.
      {with(smallest(), "mode", "Inpaint"),
       "unknown variant `Inpaint`, expected one of `inpaint`, `replace`, `outpaint`"},
      {with(smallest(), "mode", json::object()), "invalid value: map, expected map with a single key"},
      {with(smallest(), "mode", {{"inpaint", nullptr}, {"replace", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {with(smallest(), "mode", {{"paint", nullptr}}),
       "unknown variant `paint`, expected one of `inpaint`, `replace`, `outpaint`"},
      {with(smallest(), "mode", {{"outpaint", json::object()}}), "invalid type: map, expected unit"},
      {with(smallest(), "mode", 1), "invalid type: integer `1`, expected string or map"},
      // Neither an object nor an array.
      {json("request"), "invalid type: string \"request\", expected struct ZevirGenerationRequest"},
      {json(nullptr), "invalid type: null, expected struct ZevirGenerationRequest"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(outcome(input), message) << input.dump();

  // Only the start is compared; the rest describes what is wrong with the given text.
  EXPECT_THAT(outcome(with(smallest(), "assetId", "not-a-uuid")), ::testing::StartsWith("UUID parsing failed: "));
}

TEST(GenerationRequest, AcceptedVariationsOfTheObjectForm) {
  // Null is accepted for the optional fields, and keys are case-sensitive: MaxAttempts is an
  // unknown key, so its string is never judged as a number.
  const std::pair<json, std::string> cases[] = {
      {with(smallest(), "outpaintPadding", nullptr), "ok"},
      {with(smallest(), "maskBlob", nullptr), "ok"},
      {with(smallest(), "seed", 0), "ok"},
      {with(smallest(), "contextMargin", nullptr), "ok"},
      {with(smallest(), "mode", {{"replace", nullptr}}), "ok"},
      {with(smallest(), "MaxAttempts", "skipped: names no field"), "ok"},
      {with(smallest(), "guidanceScale", 1e300), "ok"},  // beyond f32: an infinity, judged by the validation
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(outcome(input), message) << input.dump();
  // outcome says no more than "ok", so the values read are checked on their own.
  EXPECT_EQ(read_generation_request_from_value(with(smallest(), "mode", {{"replace", nullptr}}))->mode,
            ZevirGenerationMode::replace);
  // 1e300 is far beyond the largest float, about 3.4e38. Such an infinity would be stored as null.
  EXPECT_TRUE(
      std::isinf(*read_generation_request_from_value(with(smallest(), "guidanceScale", 1e300))->guidance_scale));
}

TEST(GenerationRequest, ThePositionalFormHoldsTheSixteenValuesInOrder) {
  // Counted from 0, place 7 is the negative prompt and place 14 the padding, both null here.
  // Neighbouring numbers differ, such as 0.75 at 11 and 0.25 at 12, so a shift by one place would
  // be noticed. The list becomes an array because its elements are not all pairs.
  const json sixteen = {asset,     std::string(64, 'a'),
                        recipe,    std::string(64, 'b'),
                        "replace", "sd15",
                        "a boat",  nullptr,
                        42,        7.5,
                        30,        0.75,
                        0.25,      3,
                        nullptr,   1};
  const auto read = read_generation_request_from_value(sixteen);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->mask_blob, std::string(64, 'b'));
  EXPECT_EQ(read->mode, ZevirGenerationMode::replace);
  EXPECT_EQ(read->prompt, "a boat");
  EXPECT_FALSE(read->negative_prompt);
  EXPECT_EQ(read->seed, 42U);
  EXPECT_EQ(read->guidance_scale, 7.5F);
  EXPECT_EQ(read->inference_steps, 30);
  EXPECT_EQ(read->context_margin, 0.25F);
  EXPECT_EQ(read->candidate_count, 3);
  EXPECT_EQ(read->max_attempts, 1);

  json fifteen = sixteen;
  // Place 15 is maxAttempts, which may be missing at the end because it has a default.
  fifteen.erase(15);
  EXPECT_EQ(outcome(fifteen), "ok");
  EXPECT_EQ(read_generation_request_from_argument(fifteen)->max_attempts, 2);  // the default
  json fourteen = fifteen;
  // Without place 14 the array is too short, although the object form may leave outpaintPadding
  // out and the value here was null.
  fourteen.erase(14);
  EXPECT_EQ(outcome(fourteen), "invalid length 14, expected struct ZevirGenerationRequest with 16 elements");
  json seventeen = sixteen;
  // A value too many is refused with a text of its own, unlike an unknown key in an object, which
  // is skipped.
  seventeen.push_back(0);
  EXPECT_EQ(outcome(seventeen), "invalid length 17, expected fewer elements in array");
  json wrong = sixteen;
  // Place 13 is candidateCount, refused in the same words as under its key.
  wrong[13] = 2.5;
  EXPECT_EQ(outcome(wrong), "invalid type: floating point `2.5`, expected u8");
}

TEST(GenerationRequest, FieldsAreMatchedByTheirExactKeys) {
  // The sixteen keys of the JSON form, then three that match nothing: the name with an underscore,
  // one with a capital letter and the empty key. No match is the value none and not an error.
  const std::pair<const char*, GenerationRequestField> cases[] = {
      {"assetId", GenerationRequestField::asset_id},
      {"sourceBlob", GenerationRequestField::source_blob},
      {"inputRecipeHash", GenerationRequestField::input_recipe_hash},
      {"maskBlob", GenerationRequestField::mask_blob},
      {"mode", GenerationRequestField::mode},
      {"modelProfile", GenerationRequestField::model_profile},
      {"prompt", GenerationRequestField::prompt},
      {"negativePrompt", GenerationRequestField::negative_prompt},
      {"seed", GenerationRequestField::seed},
      {"guidanceScale", GenerationRequestField::guidance_scale},
      {"inferenceSteps", GenerationRequestField::inference_steps},
      {"denoisingStrength", GenerationRequestField::denoising_strength},
      {"contextMargin", GenerationRequestField::context_margin},
      {"candidateCount", GenerationRequestField::candidate_count},
      {"outpaintPadding", GenerationRequestField::outpaint_padding},
      {"maxAttempts", GenerationRequestField::max_attempts},
      {"asset_id", GenerationRequestField::none},
      {"Mode", GenerationRequestField::none},
      {"", GenerationRequestField::none},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(match_generation_request_field(key), expected) << key;
}

TEST(GenerationRequest, TheModeOnItsOwn) {
  // This reader takes a string or an object with one key, and an unknown name gets the same text
  // as inside a whole request.
  EXPECT_EQ(read_generation_mode_value("outpaint").value(), ZevirGenerationMode::outpaint);
  EXPECT_EQ(read_generation_mode_value(json{{"replace", nullptr}}).value(), ZevirGenerationMode::replace);
  EXPECT_EQ(read_generation_mode_value("OUTPAINT").error().text(),
            "unknown variant `OUTPAINT`, expected one of `inpaint`, `replace`, `outpaint`");
  EXPECT_EQ(read_generation_mode_tagged(json{{"inpaint", nullptr}}).value(), ZevirGenerationMode::inpaint);
  // The tagged reader takes the object form only, so the plain string that the other reader
  // accepts is of the wrong type here.
  EXPECT_EQ(read_generation_mode_tagged("inpaint").error().text(),
            "invalid type: string \"inpaint\", expected map with a single key");
  EXPECT_EQ(generation_mode_value(ZevirGenerationMode::replace), "replace");
  // The field writer adds mode to an object that already has other keys and leaves those as they
  // are.
  json object = {{"kind", "task"}};
  write_generation_mode_field(object, ZevirGenerationMode::outpaint);
  EXPECT_EQ(object, (json{{"kind", "task"}, {"mode", "outpaint"}}));
}

}  // namespace
}  // namespace ambrisa::editing
