/*
 * Turns prompt text into float embeddings for SD 1.5 and SDXL: tokenize, pad to the fixed CLIP
 * context, run the ONNX text encoders, check the float16 outputs and widen them. Both families
 * obtain their ids through framed_ids, which refuses prompts that are too long. SD 1.5 runs one
 * encoder; SDXL runs two, each with its own tokenizer, and joins their hidden states token by
 * token. Failures travel back as MlError values, and the first one ends the work.
 */
#include "ambrisa/ml/clip_text_conditioning.hpp"

#include <algorithm>
#include <string>

#include "ambrisa/ml/diffusion_scheduler.hpp"

namespace ambrisa::ml {
namespace {

MlError failure(std::string text) { return MlError::message(std::move(text)); }

std::string element_name(TensorElement element) {
  switch (element) {
    case TensorElement::Float32: return "float32";
    case TensorElement::Float16: return "float16";
    case TensorElement::Int32: return "int32";
    case TensorElement::Int64: return "int64";
    case TensorElement::UInt8: return "uint8";
    case TensorElement::Bool: return "bool";
  }
  return "unknown";
}

// Why an output is not half precision, or nothing when it is.
std::optional<std::string> not_half(const Tensor& tensor) {
  if (tensor.float16s() != nullptr) return std::nullopt;
  // Reads, for example, "last_hidden_state holds float32 values, not float16"; callers put their
  // own context in front.
  return tensor.name + " holds " + element_name(tensor.element) + " values, not float16";
}

// The encoding's ids framed by the template; refused from 78 ids on. The
// texts differ between the SD 1.5 and the SDXL encoders.
struct IdTexts {
  std::string_view tokenize;
  std::string_view end_token_missing;
};

// Returns the ids unpadded and leaves padding to the callers, which need different integer widths.
// `end_id` is written only on success, so it must not be used after an error.
std::expected<std::vector<std::uint32_t>, MlError> framed_ids(const ClipTokenizer& tokenizer, std::string_view prompt,
                                                              const IdTexts& texts, bool sd15,
                                                              std::uint32_t& end_id) {
  auto encoding = tokenizer.encode(prompt, true);
  if (!encoding) return std::unexpected(failure(std::string(texts.tokenize) + encoding.error().message));
  const std::size_t count = encoding->ids.size();
  // An overlong prompt is refused rather than cut, so no words are dropped unnoticed. A count
  // equal to the context length still passes.
  if (count > kClipContextLength) {
    if (sd15) {
      return std::unexpected(failure("SD 1.5 prompt encodes to " + std::to_string(count) +
                                     " CLIP tokens, exceeding the model's " + std::to_string(kClipContextLength) +
                                     "-token context; shorten the prompt"));
    }
    return std::unexpected(failure("SDXL CLIP prompt exceeds the " + std::to_string(kClipContextLength) +
                                   "-token context; shorten the prompt"));
  }
  // Looked up even when the encoding is already full length, since the callers use this id as
  // padding. A tokenizer without it is therefore an error for every prompt that gets this far.
  const auto end = tokenizer.token_to_id(kClipEndToken);
  if (!end) return std::unexpected(failure(std::string(texts.end_token_missing)));
  end_id = *end;
  return std::move(encoding->ids);
}

}  // namespace

// Produces exactly kClipContextLength ids as int32, the element type the SD 1.5 input tensor is
// built with.
std::expected<std::vector<std::int32_t>, MlError> sd15_prompt_ids(const ClipTokenizer& tokenizer,
                                                                  std::string_view prompt) {
  std::uint32_t end_id = 0;
  auto ids = framed_ids(tokenizer, prompt, {"CLIP prompt tokenization failed: ", "CLIP tokenizer lost its end token"},
                        true, end_id);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::int32_t> out;
  out.reserve(kClipContextLength);
  for (const std::uint32_t id : *ids) out.push_back(static_cast<std::int32_t>(id));
  // A full-length list gets its last slot set to the end id, and a shorter one is filled up with
  // it. With a context of 77, 77 ids have slot 76 overwritten, while 10 ids stay as they are and
  // gain 67 end ids. framed_ids has already refused longer lists, so the resize cannot cut
  // anything off.
  if (out.size() == kClipContextLength) out.back() = static_cast<std::int32_t>(end_id);
  out.resize(kClipContextLength, static_cast<std::int32_t>(end_id));
  return out;
}

// The result is flat, one row of kSd15EmbeddingWidth floats per token, in token order.
std::expected<std::vector<float>, MlError> encode_sd15_prompt(const ClipTokenizer& tokenizer,
                                                              const OnnxSession& text_encoder,
                                                              std::string_view prompt) {
  auto ids = sd15_prompt_ids(tokenizer, prompt);
  if (!ids) return std::unexpected(ids.error());
  const TensorInput input = TensorInput::int32s("input_ids", {1, static_cast<std::int64_t>(kClipContextLength)}, *ids);
  const std::string output = "last_hidden_state";
  const RunTexts texts{"cannot create CLIP input: {}", "CLIP text encoding failed: {}",
                       "CLIP returned no token embeddings", "CLIP embeddings are invalid: {}"};
  auto outputs = text_encoder.run(std::span<const TensorInput>(&input, 1), std::span<const std::string>(&output, 1),
                                  texts);
  if (!outputs) return std::unexpected(outputs.error());
  // Only one output name was requested, so the front tensor is the hidden state.
  const Tensor& embeddings = outputs->front();
  // The type has to be checked before the size, because float16s() is null for other element types
  // and is dereferenced just below.
  if (auto why = not_half(embeddings)) return std::unexpected(failure("CLIP embeddings are invalid: " + *why));
  const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(kClipContextLength),
                                        static_cast<std::int64_t>(kSd15EmbeddingWidth)};
  // Comparing the whole shape also rejects a tensor that has the right number of values but its
  // axes in another order.
  if (embeddings.shape != shape || embeddings.float16s()->size() != kSd15PromptValues) {
    return std::unexpected(failure("CLIP embedding shape is invalid"));
  }
  return halves_to_floats(*embeddings.float16s());
}

// Pads like sd15_prompt_ids but to int64, and leaves the last id of a full-length list as the
// tokenizer gave it. Both SDXL encoders use this one routine, so they get the same padding rule.
std::expected<std::vector<std::int64_t>, MlError> tokenize_sdxl_prompt(const ClipTokenizer& tokenizer,
                                                                       std::string_view prompt) {
  std::uint32_t end_id = 0;
  auto ids = framed_ids(tokenizer, prompt, {"SDXL CLIP tokenization failed: ", "SDXL tokenizer has no end token"},
                        false, end_id);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::int64_t> out;
  out.reserve(kClipContextLength);
  for (const std::uint32_t id : *ids) out.push_back(id);
  out.resize(kClipContextLength, end_id);
  return out;
}

// Copies one named output out as a flat float vector. The value count must match exactly, because
// encode_sdxl_prompt later steps through the result with fixed row widths and no further bounds
// checks.
std::expected<std::vector<float>, MlError> extract_sdxl_output(const std::vector<Tensor>& outputs,
                                                               std::string_view name, std::size_t expected_count) {
  // Matched by name and not by position, since run_sdxl_encoder leaves undeclared outputs out of
  // its request and later ones would then move up.
  const auto found = std::find_if(outputs.begin(), outputs.end(), [&](const Tensor& t) { return t.name == name; });
  if (found == outputs.end()) return std::unexpected(failure("SDXL ONNX output is missing: " + std::string(name)));
  if (auto why = not_half(*found)) {
    return std::unexpected(failure("SDXL output " + std::string(name) + " has an invalid type: " + *why));
  }
  const std::vector<std::uint16_t>& values = *found->float16s();
  if (values.size() != expected_count) {
    return std::unexpected(failure("SDXL ONNX output " + std::string(name) + " has " + std::to_string(values.size()) +
                                   " values, expected " + std::to_string(expected_count)));
  }
  return halves_to_floats(values);
}

namespace {

// Runs one encoder on its ids, asking for those of `wanted` the graph
// declares (a missing one is reported when the outputs are read).
std::expected<std::vector<Tensor>, MlError> run_sdxl_encoder(const OnnxSession& session,
                                                             const std::vector<std::int64_t>& ids,
                                                             std::initializer_list<std::string_view> wanted,
                                                             std::string_view input_text, std::string_view run_text) {
  const TensorInput input = TensorInput::int64s("input_ids", {1, static_cast<std::int64_t>(kClipContextLength)}, ids);
  std::vector<std::string> names;
  for (const std::string_view name : wanted) {
    // Leaving out an undeclared name lets the run go ahead, and extract_sdxl_output can then say
    // which output is missing. The order of `wanted` is kept.
    if (session.has_output(name)) names.emplace_back(name);
  }
  RunTexts texts;
  texts.input = std::string(input_text);
  texts.run = std::string(run_text);
  texts.output = "SDXL output {}";
  return session.run(std::span<const TensorInput>(&input, 1), names, texts);
}

}  // namespace

// Tokenizes for both encoders before running either, so a prompt that is too long fails before any
// inference is paid for. The outputs are examined only after both runs have succeeded.
std::expected<SdxlPromptEncoding, MlError> encode_sdxl_prompt(const SdxlTextEncoders& encoders,
                                                              std::string_view prompt) {
  auto ids = tokenize_sdxl_prompt(encoders.tokenizer, prompt);
  if (!ids) return std::unexpected(ids.error());
  auto ids_2 = tokenize_sdxl_prompt(encoders.tokenizer_2, prompt);
  if (!ids_2) return std::unexpected(ids_2.error());
  auto first = run_sdxl_encoder(encoders.text_encoder, *ids, {"hidden_states.11"}, "cannot create SDXL CLIP input: {}",
                                "SDXL text encoder failed: {}");
  if (!first) return std::unexpected(first.error());
  auto second = run_sdxl_encoder(encoders.text_encoder_2, *ids_2, {"hidden_states.31", "text_embeds"},
                                 "cannot create SDXL CLIP-2 input: {}", "SDXL text encoder 2 failed: {}");
  if (!second) return std::unexpected(second.error());
  auto hidden = extract_sdxl_output(*first, "hidden_states.11", kClipContextLength * kSdxlFirstWidth);
  if (!hidden) return std::unexpected(hidden.error());
  auto hidden_2 = extract_sdxl_output(*second, "hidden_states.31", kClipContextLength * kSdxlSecondWidth);
  if (!hidden_2) return std::unexpected(hidden_2.error());
  // The pooled vector comes from the second encoder alone; the first contributes only hidden
  // states.
  auto pooled = extract_sdxl_output(*second, "text_embeds", kSdxlPooledValues);
  if (!pooled) return std::unexpected(pooled.error());

  SdxlPromptEncoding out;
  out.hidden_states.reserve(kSdxlPromptValues);
  // Joins along the width axis: each token's row from the first encoder is followed by its row
  // from the second. With toy widths 2 and 3, token 1 fills output positions 5 to 9, from values 2
  // to 3 of the first array and 3 to 5 of the second. Appending the two arrays whole would mix up
  // tokens. The exact counts checked above keep the last row inside both arrays.
  for (std::size_t t = 0; t < kClipContextLength; ++t) {
    const auto row = hidden->begin() + static_cast<std::ptrdiff_t>(t * kSdxlFirstWidth);
    out.hidden_states.insert(out.hidden_states.end(), row, row + kSdxlFirstWidth);
    const auto row_2 = hidden_2->begin() + static_cast<std::ptrdiff_t>(t * kSdxlSecondWidth);
    out.hidden_states.insert(out.hidden_states.end(), row_2, row_2 + kSdxlSecondWidth);
  }
  out.pooled = std::move(*pooled);
  return out;
}

// Encodes the two prompts separately and stacks them as a batch of two. An empty negative prompt
// has no shortcut; it is tokenized, padded and encoded like any other.
std::expected<SdxlPromptEncoding, MlError> encode_sdxl_prompt_pair(const SdxlTextEncoders& encoders,
                                                                   std::string_view prompt,
                                                                   std::string_view negative_prompt) {
  auto positive = encode_sdxl_prompt(encoders, prompt);
  if (!positive) return std::unexpected(positive.error());
  auto negative = encode_sdxl_prompt(encoders, negative_prompt);
  if (!negative) return std::unexpected(negative.error());
  SdxlPromptEncoding out;
  out.hidden_states.reserve(2 * kSdxlPromptValues);
  // The negative prompt comes first in both arrays, so batch index 0 is negative and index 1
  // positive. Code that splits the model's result must use the same order, and hidden states and
  // pooled values must not differ in it, or each half would be conditioned on parts of both
  // prompts.
  out.hidden_states.insert(out.hidden_states.end(), negative->hidden_states.begin(), negative->hidden_states.end());
  out.hidden_states.insert(out.hidden_states.end(), positive->hidden_states.begin(), positive->hidden_states.end());
  out.pooled.reserve(2 * kSdxlPooledValues);
  out.pooled.insert(out.pooled.end(), negative->pooled.begin(), negative->pooled.end());
  out.pooled.insert(out.pooled.end(), positive->pooled.begin(), positive->pooled.end());
  return out;
}

}  // namespace ambrisa::ml
