// The generation request's rules in their order, the text forms of the
// generation tasks' errors, and the fixed failures of the generation and
// upscaling runs.
#include "ambrisa/ml/generation_request_checks.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ambrisa/ml/generation_failures.hpp"

namespace ambrisa::ml {
namespace {

using editing::ZevirGenerationMode;
using editing::ZevirGenerationRequest;
using Change = std::function<void(ZevirGenerationRequest&)>;
using Padding = std::array<std::uint32_t, 4>;

// A request that passes every rule: inpaint mode with a mask, no padding, and counts within range.
// The table rows change this one, so it has to stay valid, which row 0 checks; otherwise an
// earlier rule would hide the one a row is aimed at.
ZevirGenerationRequest inpaint_request() {
  ZevirGenerationRequest r;
  r.asset_id = platform::Uuid::random_v4();
  r.source_blob = std::string(64, 'a');
  r.input_recipe_hash = std::string(64, 'c');
  r.mask_blob = std::string(64, 'b');
  r.mode = ZevirGenerationMode::inpaint;
  r.model_profile = "lama-local";
  r.candidate_count = 1;
  r.max_attempts = 2;
  return r;
}

// `count` copies of a character of `bytes` UTF-8 bytes (1: 'x', 2: 'é', 3: '語').
std::string letters(std::size_t count, int bytes = 1) {
  // The letters are spelled as UTF-8 bytes, so the result doesn't depend on the source file's
  // encoding. A value of `bytes` other than 1 or 2 gives the three-byte letter.
  const char* letter = bytes == 1 ? "x" : bytes == 2 ? "\xc3\xa9" : "\xe8\xaa\x9e";
  std::string out;
  // Appends whole letters, so the string has `count` characters but `count` times `bytes` bytes:
  // letters(160, 2) is 320 bytes long. That difference is what tells a character limit from a byte
  // limit.
  for (std::size_t i = 0; i < count; ++i) out += letter;
  return out;
}

// Folds success and failure into one string so that a table row needs a single expected value.
// "ok" can't be mistaken for a refusal, since those start with "invalid generation request: ".
std::string outcome(const ZevirGenerationRequest& request) {
  const auto checked = validate_generation_request(request);
  return checked ? "ok" : checked.error().text();
}

// Every ordered comparison with NaN is false, so a rule written as "below the minimum or above the
// maximum" would let it through. The NaN rows hold the rules to refusing it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Positive infinity lies above every upper limit; its row checks that denoising strength refuses
// it.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(GenerationRequestChecks, RulesApplyInOrderAndTheFirstFailureIsReported) {
  // An outpaint request (no mask) with the given padding; a replace request with the given prompt.
  const auto outpaint = [](std::optional<Padding> padding) -> Change {
    // Captures the padding by value, because the returned function runs after this call's
    // parameter is gone.
    return [padding](ZevirGenerationRequest& r) {
      r.mode = ZevirGenerationMode::outpaint;
      // The base request carries a mask; dropping it shows that outpainting is accepted without
      // one.
      r.mask_blob.reset();
      r.outpaint_padding = padding;
    };
  };
  const auto replace = [](std::optional<std::string> prompt) -> Change {
    // The mask of the base request stays, so a replace row with a bad prompt fails on the prompt
    // and not on the missing mask.
    return [prompt](ZevirGenerationRequest& r) {
      r.mode = ZevirGenerationMode::replace;
      r.prompt = prompt;
    };
  };
  // Shared by several rows: a blank profile and one that is too long get the same text.
  const std::string profile = "invalid generation request: model profile must contain 1 to 160 characters";
  const std::string padding =
      "invalid generation request: outpaint padding must contain at least one value between 1 and 4096";
  // The rows follow the order in which the rules are applied, and their numbers in the comments
  // are the rules' places in that order. A limit is tested on both sides where that matters, as
  // with 8 accepted and 9 refused for the candidate count. Keep new rows next to their rule, and
  // add an order row when a new rule could fail together with an old one.
  const std::pair<Change, std::string> cases[] = {
      {[](auto&) {}, "ok"},
      // 1: the profile, trimmed for emptiness, counted untrimmed in Unicode scalar values.
      {[](auto& r) { r.model_profile = "  x  "; }, "ok"},
      {[](auto& r) { r.model_profile = " \t\xe3\x80\x80 "; }, profile},  // ideographic space is white space too
      {[](auto& r) { r.model_profile = ""; }, profile},
      {[](auto& r) { r.model_profile = letters(161); }, profile},
      {[](auto& r) { r.model_profile = letters(160, 2); }, "ok"},  // 320 bytes
      {[](auto& r) { r.model_profile = letters(161, 2); }, profile},
      // 2 and 3: the counts.
      {[](auto& r) { r.candidate_count = 0; }, "invalid generation request: candidate count must be between 1 and 8"},
      {[](auto& r) { r.candidate_count = 9; }, "invalid generation request: candidate count must be between 1 and 8"},
      {[](auto& r) { r.candidate_count = 8; }, "ok"},
      {[](auto& r) { r.max_attempts = 0; }, "invalid generation request: max attempts must be between 1 and 3"},
      {[](auto& r) { r.max_attempts = 4; }, "invalid generation request: max attempts must be between 1 and 3"},
      {[](auto& r) { r.max_attempts = 3; }, "ok"},
      {[](auto& r) { r.max_attempts = 1; }, "ok"},
      // 4 and 5: prompt lengths in characters, whatever the bytes.
      {[](auto& r) { r.prompt = letters(4096, 3); }, "ok"},
      {[](auto& r) { r.prompt = letters(4097); },
       "invalid generation request: prompt must contain at most 4096 characters"},
      {[](auto& r) { r.negative_prompt = letters(4096, 2); }, "ok"},
      {[](auto& r) { r.negative_prompt = letters(4097, 3); },
       "invalid generation request: negative prompt must contain at most 4096 characters"},
      // 6 to 9: the sampling ranges, inclusive; NaN and infinities are outside.
      {[](auto& r) { r.guidance_scale = 30.0F; }, "ok"},
      {[](auto& r) { r.guidance_scale = 1.0F; }, "ok"},
      {[](auto& r) { r.guidance_scale = 30.5F; },
       "invalid generation request: guidance scale must be between 1 and 30"},
      {[](auto& r) { r.guidance_scale = 0.99F; },
       "invalid generation request: guidance scale must be between 1 and 30"},
      {[](auto& r) { r.guidance_scale = kNaN; }, "invalid generation request: guidance scale must be between 1 and 30"},
      {[](auto& r) { r.inference_steps = 0; }, "invalid generation request: inference steps must be between 1 and 100"},
      {[](auto& r) { r.inference_steps = 101; },
       "invalid generation request: inference steps must be between 1 and 100"},
      {[](auto& r) { r.inference_steps = 100; }, "ok"},
      {[](auto& r) { r.denoising_strength = 0.05F; }, "ok"},
      {[](auto& r) { r.denoising_strength = 1.0F; }, "ok"},
      {[](auto& r) { r.denoising_strength = 0.04F; },
       "invalid generation request: denoising strength must be between 0.05 and 1"},
      {[](auto& r) { r.denoising_strength = kInfinity; },
       "invalid generation request: denoising strength must be between 0.05 and 1"},
      {[](auto& r) { r.context_margin = 0.0F; }, "ok"},
      {[](auto& r) { r.context_margin = 1.0F; }, "ok"},
      {[](auto& r) { r.context_margin = -0.01F; },
       "invalid generation request: context margin must be between 0 and 1"},
      {[](auto& r) { r.context_margin = kNaN; }, "invalid generation request: context margin must be between 0 and 1"},
      // 10 to 13: what each mode needs.
      {[](auto& r) { r.mask_blob.reset(); },
       "invalid generation request: inpaint and replace tasks require a mask blob"},
      {replace("a red kite"), "ok"},
      {replace(" \n\t "), "invalid generation request: replace requests require a non-empty prompt"},
      {replace(std::nullopt), "invalid generation request: replace requests require a non-empty prompt"},
      {[&](auto& r) {
         // Builds the valid replace request first and then takes the mask away, so the prompt
         // can't be the cause of the refusal.
         replace("a red kite")(r);
         r.mask_blob.reset();
       },
       "invalid generation request: inpaint and replace tasks require a mask blob"},
      {outpaint(Padding{0, 0, 0, 1}), "ok"},
      {outpaint(std::nullopt), "invalid generation request: outpaint requests require canvas padding"},
      {outpaint(Padding{0, 0, 0, 0}), padding},
      {outpaint(Padding{4097, 8, 8, 8}), padding},
      {outpaint(Padding{4096, 4096, 4096, 4096}), "ok"},
      {[&](auto& r) {
         outpaint(Padding{8, 0, 0, 0})(r);
         r.mask_blob = std::string(64, 'e');  // an outpaint mask is allowed, not needed
       },
       "ok"},
      {[](auto& r) {
         // The request is still an inpaint one with its mask, so the mask rule passes and only the
         // stray padding is left to refuse.
         r.outpaint_padding = Padding{8, 8, 8, 8};
       },
       "invalid generation request: outpaint padding is only valid for outpaint requests"},
      {[&](auto& r) {
         // The prompt is given so that the replace rule passes; the padding rule comes after it
         // and holds for this mode as well.
         replace("a red kite")(r);
         r.outpaint_padding = Padding{8, 8, 8, 8};
       },
       "invalid generation request: outpaint padding is only valid for outpaint requests"},
      // Order: the earlier rule wins when several fail.
      {[](auto& r) {
         // Breaks rules 1 and 2 together; the profile text must win.
         r.model_profile = " ";
         r.candidate_count = 0;
       },
       profile},
      {[](auto& r) {
         // Breaks the mask rule and the stray padding rule together; the mask is checked first.
         r.mask_blob.reset();
         r.outpaint_padding = Padding{8, 8, 8, 8};
       },
       "invalid generation request: inpaint and replace tasks require a mask blob"},
      {[](auto& r) {
         // Breaks a sampling rule (31 is above 30) and a mode rule. The sampling ranges come
         // first, so the mask isn't mentioned.
         r.guidance_scale = 31.0F;
         r.mask_blob.reset();
       },
       "invalid generation request: guidance scale must be between 1 and 30"},
  };
  // Counted from 0, so "row 0" in a failure is the unchanged request.
  int row = 0;
  for (const auto& [change, expected] : cases) {
    // Built anew for each row, since the changes write into the request.
    ZevirGenerationRequest request = inpaint_request();
    change(request);
    // EXPECT, not ASSERT, so that one wrong row doesn't hide the results of the later ones.
    EXPECT_EQ(outcome(request), expected) << "row " << row;
    ++row;
  }
}

TEST(GenerationRequestChecks, AFailureCarriesTheRuleAsItsMessage) {
  ZevirGenerationRequest request = inpaint_request();
  request.candidate_count = 12;
  // Looks at the error's parts, where the table above sees only the joined text. The count of 12
  // breaks the limit of 8, and the detail holds the bare rule; text() puts "invalid generation
  // request: " in front of it.
  const auto checked = validate_generation_request(request);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), GenerationErrorKind::InvalidRequest);
  EXPECT_EQ(checked.error().detail(), "candidate count must be between 1 and 8");
}

TEST(GenerationErrors, TextForms) {
  // Three of the errors take a detail, which follows a fixed prefix and a colon; the other three
  // have a fixed text. Callers pass the detail without a prefix, or it would appear twice.
  const std::pair<GenerationError, std::string> cases[] = {
      {GenerationError::invalid_request("x"), "invalid generation request: x"},
      {GenerationError::task_not_found(), "generation task was not found"},
      {GenerationError::task_not_mutable(), "generation task is not in a mutable state"},
      {GenerationError::invalid_candidate("patch is missing"), "generation candidate is invalid: patch is missing"},
      {GenerationError::task_cancelled(), "generation task was cancelled"},
      {GenerationError::task_failed("out of memory"), "generation task failed: out of memory"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(GenerationFailures, EachCarriesItsFixedText) {
  // These functions take no arguments, so the text is the whole of what they report and a changed
  // word shows up here.
  const std::pair<MlError, std::string> cases[] = {
      {sdxl_artifact_copy_size_overflow(), "SDXL artifact copy size overflow"},
      {sdxl_session_lock_poisoned(), "SDXL provider session lock is poisoned"},
      {sd15_vae_graph_without_body(), "SD 1.5 VAE graph has no graph body"},
      {empty_inpaint_mask(), "the selected mask contains no editable pixels"},
      {realplksr_no_output(), "RealPLKSR returned no output"},
      {realplksr_output_dimensions_invalid(), "RealPLKSR output dimensions are invalid"},
      {realplksr_output_pixel_count_overflow(), "RealPLKSR output pixel count overflows"},
      {realplksr_working_buffer_overflow(), "RealPLKSR working buffer size overflows"},
      {outpaint_source_x_overflow(), "outpaint source X position overflowed"},
      {outpaint_source_y_overflow(), "outpaint source Y position overflowed"},
      {outpaint_canvas_height_overflow(), "outpaint canvas height overflowed"},
      {outpaint_canvas_width_overflow(), "outpaint canvas width overflowed"},
      {outpaint_padding_missing(), "outpaint padding is missing from the request"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), MlErrorKind::Provider) << text;
    // text() returns a pointer that may be null for an error without text, so this stops the test
    // before the next line dereferences it.
    ASSERT_NE(error.text(), nullptr);
    EXPECT_EQ(*error.text(), text);
    // message() adds the prefix of the Provider kind, which reads "curation provider failed: "
    // even for generation and upscaling errors; text() gives the words without it.
    EXPECT_EQ(error.message(), "curation provider failed: " + text);
  }
}

}  // namespace
}  // namespace ambrisa::ml
