#pragma once

// The CLIP byte-pair tokenizer of the diffusion text encoders, built from the
// two files of a CLIP tokenizer folder (`vocab.json`, `merges.txt`). Everything
// else is fixed here: the unknown token "<|endoftext|>", the end-of-word suffix
// "</w>", the normaliser (Unicode NFC, every white-space run to one blank,
// lower case), the pre-tokeniser (the CLIP word pattern, then the byte-level
// step with its own pattern) and the template that frames every prompt as
// "<|startoftext|> $A <|endoftext|>". The tokenizer neither truncates nor pads;
// fitting ids into the encoder's 77 positions is the prompt encoder's work.

#include <expected>
#include <filesystem>
#include <string_view>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/tokenizer.hpp"

namespace ambrisa::ml {

using ClipTokenizer = Tokenizer;

inline constexpr std::string_view kClipStartToken = "<|startoftext|>";
inline constexpr std::string_view kClipEndToken = "<|endoftext|>";
// The pieces the pre-tokeniser keeps; only white space falls between them.
inline constexpr std::string_view kClipSplitPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

// Both files are read as text (bytes that are not UTF-8 become U+FFFD).
// Failures, as the general model failure: "cannot build CLIP tokenizer: {}"
// (a file missing or unreadable, a vocabulary that is not a JSON object of
// ids, a malformed merges line, a merge whose token is not in the
// vocabulary), "CLIP tokenizer has no start token", "CLIP tokenizer has no
// end token", "invalid CLIP token template: {}", "cannot configure CLIP
// whitespace: {}", "cannot configure CLIP normalizer: {}", "cannot configure
// CLIP pre-tokenizer: {}".
std::expected<ClipTokenizer, MlError> build_clip_tokenizer(const std::filesystem::path& vocabulary,
                                                           const std::filesystem::path& merges);

}  // namespace ambrisa::ml
