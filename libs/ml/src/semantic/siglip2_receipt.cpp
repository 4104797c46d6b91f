/*
 * Links an installed model pack to the embedder: it names the pack's files, turns its JSON receipt
 * into a profile descriptor, and compares files with expected digests. The receipt is kept as the
 * manifest, with nested values copied to the flat keys that manifest validation and
 * Siglip2Embedder::open read. Two lookup helpers match the input names of an ONNX graph against
 * accepted spellings.
 */
#include <cerrno>
#include <cstring>
#include <fstream>

#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

MlError profile_invalid(std::string detail) {
  return MlError::with_detail(MlErrorKind::SemanticProfileInvalid, std::move(detail));
}

bool has_content(const std::string& text) {
  for (const char c : text) {
    if (c != ' ' && (c < '\t' || c > '\r')) return true;
  }
  return false;
}

// A missing field, a value that is not a string and a blank string all give the same error, which
// names the pointer. The pointer is a JSON Pointer, so "/artifacts/tokenizer/sha256" walks three
// levels down.
std::expected<std::string, MlError> receipt_string(const nlohmann::json& receipt, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (receipt.is_object() && receipt.contains(at)) {
    const nlohmann::json& value = receipt.at(at);
    if (value.is_string() && has_content(value.get<std::string>())) return value.get<std::string>();
  }
  return std::unexpected(profile_invalid(std::string("SigLIP2 receipt is missing string ") + pointer));
}

}  // namespace

// The CPU runtime library's location comes from cpu_runtime_library; the model and tokenizer paths
// are fixed below the root. Nothing here tests that the files exist.
Siglip2RuntimePaths siglip2_runtime_paths(const std::filesystem::path& runtime_root) {
  return {cpu_runtime_library(runtime_root), runtime_root / "models/siglip2-base-224/text_model_quantized.onnx",
          runtime_root / "models/siglip2-base-224/vision_model_quantized.onnx",
          runtime_root / "models/siglip2-base-224/tokenizer.json"};
}

std::filesystem::path siglip2_receipt_path(const std::filesystem::path& runtime_root) {
  return runtime_root / "models/siglip2-base-224.json";
}

const Siglip2PinnedDigests& siglip2_pinned_digests() {
  // The digests of the semantic pack's files at the revision this program is
  // built for. They must be set to the pack's real file digests before a
  // release: until then no pack on disk matches and the embedder stays off.
  static const Siglip2PinnedDigests pins{
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000000"};
  return pins;
}

// Takes the receipt by value because it is extended and then moved into the descriptor. Fields
// such as dimensions, elementType and distance are not added here, so the receipt itself must hold
// them at the top level to pass validate_semantic_manifest.
std::expected<ModelProfileDescriptor, MlError> read_siglip2_receipt(const platform::Uuid& model_profile_id,
                                                                    nlohmann::json receipt) {
  auto model_id = receipt_string(receipt, "/modelId");
  if (!model_id) return std::unexpected(model_id.error());
  auto revision = receipt_string(receipt, "/revision");
  if (!revision) return std::unexpected(revision.error());
  auto license = receipt_string(receipt, "/license");
  if (!license) return std::unexpected(license.error());
  // The match is exact, so another spelling or letter case of the licence name is refused.
  if (*license != "Apache-2.0") return std::unexpected(profile_invalid("SigLIP2 receipt must declare Apache-2.0"));
  // Each row pairs a nested place in the receipt with the flat manifest key it is copied to.
  const std::pair<const char*, const char*> carried[] = {
      {"/artifacts/textModel/sha256", "modelSha256"},
      {"/artifacts/imageModel/sha256", "imageModelSha256"},
      {"/artifacts/tokenizer/sha256", "tokenizerSha256"},
      {"/runtime/onnxRuntimeLibrary/version", "runtimeVersion"},
      {"/runtime/onnxRuntimeLibrary/dllSha256", "runtimeSha256"},
  };
  // Values are collected first and written later, so every lookup reads the receipt as it was
  // given.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [pointer, key] : carried) {
    auto value = receipt_string(receipt, pointer);
    if (!value) return std::unexpected(value.error());
    values.emplace_back(key, std::move(*value));
  }
  if (!receipt.is_object()) return std::unexpected(profile_invalid("SigLIP2 receipt must be a JSON object"));
  // These assignments replace top-level entries of the same name, so a provider given in the
  // receipt does not survive.
  receipt["provider"] = "onnx-runtime";
  receipt["architecture"] = "siglip2-base-patch16-224";
  for (auto& [key, value] : values) receipt[key] = std::move(value);
  // Model id "m" with revision "r1" gives the profile version "m-onnx-r1".
  return ModelProfileDescriptor{model_profile_id, "semantic_embedding", *model_id + "-onnx-" + *revision,
                                std::move(receipt)};
}

std::expected<void, MlError> hash_siglip2_artifact(const std::filesystem::path& path, std::string_view expected) {
  auto file = platform::sha256_file(path);
  if (!file) return std::unexpected(MlError::message("failed to read " + path.string() + ": " + file.error().message()));
  std::string want(expected);
  // Manifest digests may use capital hex letters, so the expected text is lowered before the
  // comparison. The computed digest is compared as it comes.
  for (char& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string& got = file->sha256;
  if (got != want) {
    return std::unexpected(
        MlError::message("SHA-256 mismatch for " + path.string() + ": expected " + want + ", got " + got));
  }
  return {};
}

std::expected<std::string, MlError> find_required_input(std::span<const std::string> inputs,
                                                        std::span<const std::string> candidates) {
  // The graph's inputs form the outer loop, so if several match, the first one the graph lists
  // wins, whatever the order of the candidates.
  for (const std::string& input : inputs) {
    for (const std::string& candidate : candidates) {
      if (input == candidate) return input;
    }
  }
  std::string names;
  for (const std::string& candidate : candidates) names += (names.empty() ? "" : ", ") + candidate;
  return std::unexpected(MlError::message("ONNX graph is missing required input; expected one of " + names));
}

// Returns the graph's own spelling, which is the name a run must use. No match is a normal result
// here and not an error.
std::optional<std::string> find_optional_input(std::span<const std::string> inputs, std::string_view first,
                                               std::string_view second) {
  for (const std::string& input : inputs) {
    if (input == first || input == second) return input;
  }
  return std::nullopt;
}

}  // namespace ambrisa::ml
