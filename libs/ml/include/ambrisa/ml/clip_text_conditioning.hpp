#pragma once

// Text conditioning of the diffusion inpainting U-Nets. SD 1.5: a prompt
// tokenised by the CLIP tokenizer into exactly 77 ids (longer prompts are
// refused, never cut; shorter ones padded with the end token) and run through
// the FP16 CLIP text encoder, giving 77 x 768 token embeddings. SDXL: the same
// 77 ids per tokenizer as 64-bit values, both text encoders run and their
// per-token outputs joined side by side (768 + 1280 values a token) with the
// second encoder's pooled embedding; a prompt pair is stacked negative first,
// the unconditioned half of classifier-free guidance.
//
// The sessions are used while the caller holds its session set's lock; the
// tokenizers are read-only. Every failure is the general model failure.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "ambrisa/ml/clip_tokenizer.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kClipContextLength = 77;
inline constexpr std::size_t kSd15EmbeddingWidth = 768;
inline constexpr std::size_t kSd15PromptValues = kClipContextLength * kSd15EmbeddingWidth;  // 59,136
inline constexpr std::size_t kSdxlFirstWidth = 768;
inline constexpr std::size_t kSdxlSecondWidth = 1280;
inline constexpr std::size_t kSdxlTokenWidth = kSdxlFirstWidth + kSdxlSecondWidth;        // 2048
inline constexpr std::size_t kSdxlPromptValues = kClipContextLength * kSdxlTokenWidth;   // 157,696
inline constexpr std::size_t kSdxlPooledValues = 1280;

// The 77 ids of an SD 1.5 prompt as the text encoder takes them: "CLIP prompt
// tokenization failed: {}", "SD 1.5 prompt encodes to {} CLIP tokens,
// exceeding the model's 77-token context; shorten the prompt", "CLIP
// tokenizer lost its end token". With exactly 77 ids the last becomes the end
// token.
std::expected<std::vector<std::int32_t>, MlError> sd15_prompt_ids(const ClipTokenizer& tokenizer,
                                                                  std::string_view prompt);

// 59,136 values ([77, 768]) from the text encoder's half-precision
// "last_hidden_state" [1, 77, 768], fed "input_ids" [1, 77] (32-bit).
// Failures beside sd15_prompt_ids's: "cannot create CLIP input: {}", "CLIP
// text encoding failed: {}", "CLIP returned no token embeddings", "CLIP
// embeddings are invalid: {}", "CLIP embedding shape is invalid".
std::expected<std::vector<float>, MlError> encode_sd15_prompt(const ClipTokenizer& tokenizer,
                                                              const OnnxSession& text_encoder, std::string_view prompt);

// 77 ids widened to 64 bits and padded with the end token: "SDXL CLIP
// tokenization failed: {}", "SDXL CLIP prompt exceeds the 77-token context;
// shorten the prompt", "SDXL tokenizer has no end token".
std::expected<std::vector<std::int64_t>, MlError> tokenize_sdxl_prompt(const ClipTokenizer& tokenizer,
                                                                       std::string_view prompt);

// The SDXL profile's two tokenizers and text encoders.
struct SdxlTextEncoders {
  const ClipTokenizer& tokenizer;     // tokenizer/
  const ClipTokenizer& tokenizer_2;   // tokenizer_2/
  const OnnxSession& text_encoder;    // text_encoder/model.onnx: "hidden_states.11" [77 x 768]
  const OnnxSession& text_encoder_2;  // text_encoder_2/model.onnx: "hidden_states.31" [77 x 1280], "text_embeds" [1280]
};

struct SdxlPromptEncoding {
  std::vector<float> hidden_states;  // one text: 157,696 values; a pair: 315,392, negative first
  std::vector<float> pooled;         // one text: 1280 values; a pair: 2560, negative first
};

// The named half-precision output widened: "SDXL ONNX output is missing: {}",
// "SDXL output {} has an invalid type: {}", "SDXL ONNX output {} has {}
// values, expected {}".
std::expected<std::vector<float>, MlError> extract_sdxl_output(const std::vector<Tensor>& outputs,
                                                               std::string_view name, std::size_t expected_count);

// One text through both encoders: "cannot create SDXL CLIP input: {}",
// "cannot create SDXL CLIP-2 input: {}", "SDXL text encoder failed: {}",
// "SDXL text encoder 2 failed: {}", and the messages above.
std::expected<SdxlPromptEncoding, MlError> encode_sdxl_prompt(const SdxlTextEncoders& encoders,
                                                              std::string_view prompt);

// The prompt first, then the negative prompt (not started when the prompt
// fails); the result stacks the negative prompt's values first.
std::expected<SdxlPromptEncoding, MlError> encode_sdxl_prompt_pair(const SdxlTextEncoders& encoders,
                                                                   std::string_view prompt,
                                                                   std::string_view negative_prompt);

}  // namespace ambrisa::ml
