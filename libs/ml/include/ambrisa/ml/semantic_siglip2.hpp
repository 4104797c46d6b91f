#pragma once

// The SigLIP2 Base (patch 16, 224 pixels) semantic embedder: its receipt
// turned into a model profile, its three artefacts proven against pinned
// digests, the tokenizer and the text and image sessions, and the embedding
// of texts and pictures into one 768-value space.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"
#include "ambrisa/ml/session.hpp"
#include "ambrisa/ml/tokenizer.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kSiglip2Dimensions = 768;
inline constexpr std::uint32_t kSiglip2ImageSize = 224;
inline constexpr std::size_t kSiglip2MaxTokens = 64;
inline constexpr std::string_view kSiglip2EncoderName = "siglip2-base-onnx";

struct Siglip2RuntimePaths {
  std::filesystem::path onnx_runtime_library;
  std::filesystem::path text_model;
  std::filesystem::path image_model;
  std::filesystem::path tokenizer;
};

// The four artefact paths under the runtime root.
Siglip2RuntimePaths siglip2_runtime_paths(const std::filesystem::path& runtime_root);
// models/siglip2-base-224.json under the runtime root.
std::filesystem::path siglip2_receipt_path(const std::filesystem::path& runtime_root);

// The digests of the pack's three files that this program accepts.
struct Siglip2PinnedDigests {
  std::string text_model;
  std::string image_model;
  std::string tokenizer;
};
const Siglip2PinnedDigests& siglip2_pinned_digests();

// The receipt as a "semantic_embedding" profile: version "<modelId>-onnx-<revision>",
// manifest = the receipt with provider, architecture and the five digest and
// runtime keys set. Failures: "semantic model profile is invalid: {}".
std::expected<ModelProfileDescriptor, MlError> read_siglip2_receipt(const platform::Uuid& model_profile_id,
                                                                    nlohmann::json receipt);

// Streams the file through SHA-256 in 64 KiB chunks and compares the digest
// with `expected` (its letters folded to lower case).
std::expected<void, MlError> hash_siglip2_artifact(const std::filesystem::path& path, std::string_view expected);

// The first graph input (in graph order) named like one of the candidates.
std::expected<std::string, MlError> find_required_input(std::span<const std::string> inputs,
                                                        std::span<const std::string> candidates);
std::optional<std::string> find_optional_input(std::span<const std::string> inputs, std::string_view first,
                                               std::string_view second);

struct Siglip2Sessions {
  OnnxSession text;
  std::string ids_input;
  std::optional<std::string> mask_input;
  std::optional<std::string> token_type_input;
  OnnxSession image;
  std::string pixel_input;
};

// Builds both sessions (two intra-op threads each, CPU only) and resolves
// their input names. ONNX Runtime must already be loaded.
std::expected<Siglip2Sessions, MlError> create_siglip2_sessions(const Siglip2RuntimePaths& paths);

// The picture as the image tower reads it: resized to exactly 224 x 224 with
// the Catmull-Rom cubic filter (aspect ratio ignored), then byte / 127.5 - 1
// in three planes red, green, blue, each row by row.
std::expected<std::vector<float>, MlError> siglip2_pixel_values(const RgbImage& image);

// The chosen output (the first preferred name, else the second, else the
// graph's first named output), normalised against the profile.
std::expected<std::vector<float>, MlError> extract_embedding_output(const std::vector<Tensor>& outputs,
                                                                    const SemanticProfile& profile);

class Siglip2Embedder final : public SemanticEncoder {
 public:
  // Checks the profile (semantic contract, 768 dimensions, digests equal to
  // the pins), hashes the three files, loads ONNX Runtime, the tokenizer
  // (truncated to 64 tokens, longest first, from the right) and both sessions.
  // Blocking.
  static std::expected<std::shared_ptr<Siglip2Embedder>, MlError> open(
      const Siglip2RuntimePaths& paths, ModelProfileDescriptor profile,
      const Siglip2PinnedDigests& pins = siglip2_pinned_digests());

  std::string name() const override { return std::string(kSiglip2EncoderName); }
  const SemanticProfile& profile() const override { return profile_; }
  std::expected<SemanticEmbedding, MlError> embed_text(std::string_view text) const override;
  std::expected<SemanticEmbedding, MlError> embed_image_bytes(std::span<const std::uint8_t> bytes) const override;
  std::expected<SemanticEmbedding, MlError> embed_decoded_image(const RgbImage& image) const;
  // Decodes a file (format from its name) and embeds it.
  std::expected<SemanticEmbedding, MlError> embed_image_file(const std::filesystem::path& path) const;
  void release() const override;

  // True while the sessions are loaded.
  bool sessions_loaded() const;

  Siglip2Embedder(Tokenizer tokenizer, SemanticProfile profile, Siglip2RuntimePaths paths,
                  std::optional<Siglip2Sessions> sessions);

 private:
  enum class Side { text, image };
  // Runs `inputs` on one side's session under the lock, loading the sessions
  // when released, and returns the normalised vector.
  std::expected<std::vector<float>, MlError> run_locked(Side side, std::vector<TensorInput> inputs,
                                                        std::span<const std::int64_t> token_shape) const;

  Tokenizer tokenizer_;
  SemanticProfile profile_;
  Siglip2RuntimePaths paths_;
  mutable std::mutex mutex_;
  mutable std::optional<Siglip2Sessions> sessions_;
  mutable bool poisoned_ = false;
};

// open_siglip2_embedder of the bring-up: Siglip2Embedder::open.
inline std::expected<std::shared_ptr<Siglip2Embedder>, MlError> open_siglip2_embedder(
    const Siglip2RuntimePaths& paths, ModelProfileDescriptor profile,
    const Siglip2PinnedDigests& pins = siglip2_pinned_digests()) {
  return Siglip2Embedder::open(paths, std::move(profile), pins);
}

// The semantic embedder from the files under the runtime root: none when
// none of the text model, image model, tokenizer and receipt is there; "PC
// semantic runtime is incomplete" when only some are, or ONNX Runtime is
// missing; otherwise the receipt's profile (its version ending in "-r2") and
// the opened embedder, or the error's text.
std::expected<std::shared_ptr<Siglip2Embedder>, std::string> start_semantic_embedder(
    const std::filesystem::path& runtime_root, const platform::Uuid& profile_id,
    const Siglip2PinnedDigests& pins = siglip2_pinned_digests());

}  // namespace ambrisa::ml
