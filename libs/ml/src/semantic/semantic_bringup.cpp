/*
 * Opens the SigLIP2 embedder from a runtime folder, telling apart a folder without the models, a
 * partial one and a complete one. A null pointer returned as success means the first case, so
 * callers must test the pointer as well as the error.
 */
#include <fstream>
#include <iterator>

#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml {
namespace {

// A failed lookup counts as no file.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

std::expected<std::shared_ptr<Siglip2Embedder>, std::string> start_semantic_embedder(
    const std::filesystem::path& runtime_root, const platform::Uuid& profile_id, const Siglip2PinnedDigests& pins) {
  const Siglip2RuntimePaths paths = siglip2_runtime_paths(runtime_root);
  const std::filesystem::path receipt_path = siglip2_receipt_path(runtime_root);
  int present = 0;
  for (const auto* path : {&paths.text_model, &paths.image_model, &paths.tokenizer, &receipt_path}) {
    present += is_file(*path) ? 1 : 0;
  }
  // The runtime library is not counted, so having it alone still means absent. One to three of the
  // four files is an error.
  if (present == 0) return std::shared_ptr<Siglip2Embedder>();
  if (present < 4 || !is_file(paths.onnx_runtime_library)) {
    return std::unexpected(std::string("PC semantic runtime is incomplete"));
  }
  std::ifstream in(receipt_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail state without end of file, so it is caught here.
  if (!in.good() && !in.eof()) return std::unexpected("failed to read SigLIP2 receipt: " + receipt_path.string());
  // Exceptions are turned off, so malformed text comes back as a discarded value.
  const auto receipt = nlohmann::json::parse(text, nullptr, false);
  if (receipt.is_discarded()) {
    return std::unexpected(std::string("invalid SigLIP2 receipt JSON: the receipt is not well-formed JSON"));
  }
  auto profile = read_siglip2_receipt(profile_id, receipt);
  if (!profile) return std::unexpected(profile.error().message());
  // The embedder gets a version that differs from the receipt's: "1" becomes "1-r2".
  profile->profile_version += "-r2";
  auto embedder = Siglip2Embedder::open(paths, std::move(*profile), pins);
  if (!embedder) return std::unexpected(embedder.error().message());
  return *embedder;
}

}  // namespace ambrisa::ml
