#pragma once

// A runtime root holding a stand-in semantic pack: ONNX Runtime, a text and
// an image tower made by semantic_standin.py, a small WordPiece tokenizer
// ("red", "green", "blue", "car", "a", "photo", "of"), and the receipt with
// the files' digests. The pins to open it with are its own files' digests.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml::testing {

struct SemanticStandinOptions {
  std::vector<std::string> text_args;   // extra semantic_standin.py arguments
  std::vector<std::string> image_args;
};

struct SemanticStandinRoot {
  std::filesystem::path root;
  Siglip2RuntimePaths paths;
  Siglip2PinnedDigests pins;
  nlohmann::json receipt;
};

// The receipt of a pack whose three files have these digests.
nlohmann::json semantic_standin_receipt(const Siglip2PinnedDigests& pins);

// The stand-in tokenizer's file text.
std::string semantic_standin_tokenizer_json();

// Writes the pack under `root` (models/siglip2-base-224/..., the receipt
// models/siglip2-base-224.json and onnxruntime/libonnxruntime.so.1).
std::expected<SemanticStandinRoot, std::string> make_semantic_standin_root(const std::filesystem::path& root,
                                                                           const SemanticStandinOptions& options = {});

// The stand-in pack written under `root` and opened on the CPU under a new
// model profile id, or the step that failed.
std::expected<std::shared_ptr<Siglip2Embedder>, std::string> open_semantic_standin(const std::filesystem::path& root);

// The SHA-256 of a file as 64 lower-case hexadecimal characters.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace ambrisa::ml::testing
