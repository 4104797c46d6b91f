#pragma once

// A small CLIP tokenizer vocabulary and merges file for the tests: the start
// and end tokens (ids 90 and 91), the byte-level characters of a few words
// with and without the end-of-word suffix, and the merges that build
// "a", "photo", "of", "cat", "'s", "!!" and "é" (as its bytes "Ã©").
#include <filesystem>

namespace ambrisa::ml::testing {

struct ClipTokenizerFiles {
  std::filesystem::path vocabulary;  // <folder>/vocab.json
  std::filesystem::path merges;      // <folder>/merges.txt
};

ClipTokenizerFiles write_clip_tokenizer_files(const std::filesystem::path& folder);

}  // namespace ambrisa::ml::testing
