/*
 * Builds a semantic pack on disk and can open it as an embedder. make_semantic_standin_root writes
 * the two models and the tokenizer, hashes them into pins, and derives the receipt from those
 * pins, so they agree. open_semantic_standin goes on from there: it turns the in-memory receipt
 * into a profile and opens the files with the same pins. Errors are passed on as text.
 */
#include "support/semantic_standins.hpp"

#include <fstream>
#include <iterator>

#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml::testing {

// Text is lower-cased, split, looked up and closed with <eos>: "Red car" gives 3, 6 and then 2. A
// word outside the vocabulary becomes <unk>, id 1.
std::string semantic_standin_tokenizer_json() {
  nlohmann::json vocab = {{"<pad>", 0}, {"<unk>", 1}, {"<eos>", 2}, {"red", 3},   {"green", 4},
                          {"blue", 5},  {"car", 6},   {"a", 7},     {"photo", 8}, {"of", 9}};
  // array() and nlohmann::json{...} are spelled out where a list of objects is meant, since the
  // library reads bare nested braces with string keys as an object.
  nlohmann::json file = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", nlohmann::json::array({nlohmann::json{{"id", 2}, {"content", "<eos>"}, {"special", true}}})},
      {"normalizer", {{"type", "Lowercase"}}},
      {"pre_tokenizer", {{"type", "Whitespace"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", nlohmann::json::array({nlohmann::json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                          nlohmann::json{{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"<eos>", {{"id", "<eos>"}, {"ids", {2}}, {"tokens", {"<eos>"}}}}}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "<unk>"}, {"vocab", vocab}}}};
  return file.dump(2);
}

// A file that cannot be opened hashes like an empty one, with no error, so call this after the
// file is written.
std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

// dllSha256 is 64 times the letter 'a': it has a digest's length but is not computed from the
// library.
nlohmann::json semantic_standin_receipt(const Siglip2PinnedDigests& pins) {
  return {{"modelId", "siglip2-base-patch16-224"},
          {"revision", "standin-1"},
          {"license", "Apache-2.0"},
          {"dimensions", 768},
          {"elementType", "float32"},
          {"normalization", "l2"},
          {"distance", "cosine"},
          {"textImageAligned", true},
          {"artifacts",
           {{"textModel", {{"sha256", pins.text_model}}},
            {"imageModel", {{"sha256", pins.image_model}}},
            {"tokenizer", {{"sha256", pins.tokenizer}}}}},
          {"runtime", {{"onnxRuntimeLibrary", {{"version", "1.22.0"}, {"dllSha256", std::string(64, 'a')}}}}}};
}

std::expected<SemanticStandinRoot, std::string> make_semantic_standin_root(const std::filesystem::path& root,
                                                                           const SemanticStandinOptions& options) {
  SemanticStandinRoot out;
  out.root = root;
  out.paths = siglip2_runtime_paths(root);
  std::filesystem::create_directories(out.paths.text_model.parent_path());
  if (auto installed = install_runtime_library(root); !installed) return std::unexpected(installed.error());
  // The tower's name goes before the caller's options, as the first argument after the output
  // path.
  std::vector<std::string> text_args{"text"};
  text_args.insert(text_args.end(), options.text_args.begin(), options.text_args.end());
  if (auto made = make_standin_model("semantic_standin.py", out.paths.text_model, text_args); !made) {
    return std::unexpected(made.error());
  }
  std::vector<std::string> image_args{"image"};
  image_args.insert(image_args.end(), options.image_args.begin(), options.image_args.end());
  if (auto made = make_standin_model("semantic_standin.py", out.paths.image_model, image_args); !made) {
    return std::unexpected(made.error());
  }
  std::ofstream(out.paths.tokenizer) << semantic_standin_tokenizer_json();
  // Needs all three files complete; the tokenizer's stream is a temporary that closed at the end
  // of its statement.
  out.pins = {file_sha256(out.paths.text_model), file_sha256(out.paths.image_model), file_sha256(out.paths.tokenizer)};
  out.receipt = semantic_standin_receipt(out.pins);
  std::ofstream(siglip2_receipt_path(root)) << out.receipt.dump(2);
  return out;
}

std::expected<std::shared_ptr<Siglip2Embedder>, std::string> open_semantic_standin(const std::filesystem::path& root) {
  auto files = make_semantic_standin_root(root);
  if (!files) return std::unexpected(files.error());
  // Each call draws a new profile id, so embedders opened on equal packs still have different ids.
  auto profile = read_siglip2_receipt(platform::Uuid::random_v4(), files->receipt);
  if (!profile) return std::unexpected(profile.error().message());
  auto embedder = Siglip2Embedder::open(files->paths, *profile, files->pins);
  if (!embedder) return std::unexpected(embedder.error().message());
  return *embedder;
}

}  // namespace ambrisa::ml::testing
