/*
 * Turns text and images into normalised embeddings with a pair of ONNX sessions, one per kind of
 * input. Opening checks the manifest, the pinned digests and the files on disk before it loads the
 * runtime, tokenizer and sessions. Both kinds of request then meet in one locked run, which names
 * the tensors to suit the graph, picks an output and normalises it. A single mutex guards the
 * sessions and the poisoned flag, so text and image runs take turns. Sessions can be released to
 * free them, and the next run builds them again from the stored paths.
 */
#include <exception>

#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml {
namespace {

MlError profile_invalid(std::string detail) {
  return MlError::with_detail(MlErrorKind::SemanticProfileInvalid, std::move(detail));
}

// Null stands for a missing key, so the caller can pass its lookup result without a separate test.
bool is_hex_digest(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::expected<OnnxSession, MlError> open_side(const std::filesystem::path& model, const std::string& side) {
  const SessionTexts texts{"failed to create " + side + " session: {}", "failed to configure " + side + " session: {}",
                           "failed to configure " + side + " session: {}",
                           "SigLIP2 " + side + " DirectML provider: {}", "failed to load " + side + " model: {}"};
  return create_onnx_session(model, SessionSettings{2, std::nullopt, false}, texts);
}

// Accepted spellings of each required input. find_required_input walks the graph's inputs first,
// so the order here does not set a preference; it only orders the names in the error message.
const std::vector<std::string> kIdsInputs = {"input_ids", "inputIds"};
const std::vector<std::string> kPixelInputs = {"pixel_values", "pixelValues", "images"};

// The output a run reads: the first preferred name, else the second, else the
// graph's first named output.
std::optional<std::string> chosen_output(const OnnxSession& session, std::string_view first,
                                         std::string_view second) {
  // A graph offering last_hidden_state and pooler_output, asked for text_embeds then
  // pooler_output, yields pooler_output even though it is listed second.
  for (const std::string_view wanted : {first, second}) {
    if (session.has_output(wanted)) return std::string(wanted);
  }
  for (const std::string& name : session.output_names()) {
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

}  // namespace

// Opens both models and resolves their input names together, so a Siglip2Sessions value is
// complete or not made at all. Open uses it at the start and run_locked uses it again after a
// release.
std::expected<Siglip2Sessions, MlError> create_siglip2_sessions(const Siglip2RuntimePaths& paths) {
  auto text = open_side(paths.text_model, "text");
  if (!text) return std::unexpected(text.error());
  auto image = open_side(paths.image_model, "image");
  if (!image) return std::unexpected(image.error());
  // Names are looked up while text and image still own their sessions, because the return
  // statement moves both away.
  auto ids = find_required_input(text->input_names(), kIdsInputs);
  if (!ids) return std::unexpected(ids.error());
  // A graph without a mask or token type input is accepted. The empty optional later tells
  // run_locked to leave that tensor out.
  auto mask = find_optional_input(text->input_names(), "attention_mask", "attentionMask");
  auto types = find_optional_input(text->input_names(), "token_type_ids", "tokenTypeIds");
  auto pixels = find_required_input(image->input_names(), kPixelInputs);
  if (!pixels) return std::unexpected(pixels.error());
  if (text->output_names().empty() || image->output_names().empty()) {
    return std::unexpected(MlError::message("SigLIP2 ONNX graph has no outputs"));
  }
  return Siglip2Sessions{std::move(*text), std::move(*ids), std::move(mask), std::move(types),
                         std::move(*image), std::move(*pixels)};
}

// Reads only the first tensor, which is enough because run_locked asks for a single output. The
// length is checked inside normalize_embedding, so a graph output with the wrong number of values
// is reported as an invalid embedding.
std::expected<std::vector<float>, MlError> extract_embedding_output(const std::vector<Tensor>& outputs,
                                                                    const SemanticProfile& profile) {
  if (outputs.empty()) return std::unexpected(MlError::message("ONNX graph returned no tensor output"));
  const std::vector<float>* values = outputs.front().floats();
  if (values == nullptr) {
    return std::unexpected(MlError::message("failed to extract embedding tensor: the output is not float32"));
  }
  return normalize_embedding(profile, *values);
}

// The sessions may be absent: the first run then creates them from paths_.
Siglip2Embedder::Siglip2Embedder(Tokenizer tokenizer, SemanticProfile profile, Siglip2RuntimePaths paths,
                                 std::optional<Siglip2Sessions> sessions)
    : tokenizer_(std::move(tokenizer)),
      profile_(std::move(profile)),
      paths_(std::move(paths)),
      sessions_(std::move(sessions)) {}

// Checks run before loads: manifest, then pins, then file hashes, and only then are the runtime,
// tokenizer and models opened. Keep that order, since it stops a file with the wrong digest from
// being parsed. The first failure is returned and nothing is kept.
std::expected<std::shared_ptr<Siglip2Embedder>, MlError> Siglip2Embedder::open(const Siglip2RuntimePaths& paths,
                                                                               ModelProfileDescriptor descriptor,
                                                                               const Siglip2PinnedDigests& pins) {
  auto profile = validate_semantic_manifest(std::move(descriptor));
  if (!profile) return std::unexpected(profile.error());
  if (profile->dimensions != kSiglip2Dimensions) {
    return std::unexpected(profile_invalid("SigLIP2 Base requires " + std::to_string(kSiglip2Dimensions) +
                                           " dimensions"));
  }
  const nlohmann::json& manifest = profile->descriptor.manifest;
  const std::pair<const char*, const std::string*> digests[] = {
      {"modelSha256", &pins.text_model}, {"imageModelSha256", &pins.image_model}, {"tokenizerSha256", &pins.tokenizer}};
  // The manifest validation above does not look at imageModelSha256, so all three keys are tested
  // here. The later loops index the const manifest with these keys, which is undefined behaviour
  // in nlohmann::json when a key is absent.
  for (const auto& [key, pin] : digests) {
    const auto it = manifest.find(key);
    if (!is_hex_digest(it == manifest.end() ? nullptr : &*it)) {
      return std::unexpected(profile_invalid(std::string("manifest.") + key + " must be a SHA-256 hex digest"));
    }
  }
  for (const auto& [key, pin] : digests) {
    // This is an exact string comparison, so the letter case of the manifest digest must match the
    // pin as well.
    if (manifest[key].get<std::string>() != *pin) {
      return std::unexpected(profile_invalid("profile digests do not match the pinned SigLIP2 Base artifacts"));
    }
  }
  const std::pair<const std::filesystem::path*, const char*> files[] = {
      {&paths.text_model, "modelSha256"}, {&paths.image_model, "imageModelSha256"}, {&paths.tokenizer, "tokenizerSha256"}};
  for (const auto& [path, key] : files) {
    // The manifest digest equals the pin by now, so matching the file against it also ties the
    // file to the pin.
    if (auto hashed = hash_siglip2_artifact(*path, manifest[key].get<std::string>()); !hashed) {
      return std::unexpected(hashed.error());
    }
  }
  if (auto loaded = resolve_onnx_execution_provider(paths.onnx_runtime_library); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto tokenizer = Tokenizer::from_file(paths.tokenizer);
  if (!tokenizer) {
    return std::unexpected(MlError::message("failed to load SigLIP2 tokenizer: " + tokenizer.error().message));
  }
  // Longer text is cut from the right down to the token limit, with no overlap kept, instead of
  // being refused.
  if (auto truncated = tokenizer->set_truncation(TruncationParams{kSiglip2MaxTokens, 0, TruncationStrategy::longest_first,
                                                                  TruncationDirection::right});
      !truncated) {
    return std::unexpected(MlError::message("failed to configure tokenizer: " + truncated.error().message));
  }
  auto sessions = create_siglip2_sessions(paths);
  if (!sessions) return std::unexpected(sessions.error());
  // The paths are copied into the object because sessions dropped by release are rebuilt from
  // them.
  return std::make_shared<Siglip2Embedder>(std::move(*tokenizer), std::move(*profile), paths, std::move(*sessions));
}

// Runs one side under the lock. Text callers must pass exactly two inputs, ids first and mask
// second, with a shape of {1, n}; image callers pass one input and an empty shape. The names the
// callers gave are placeholders, replaced here because the real ones belong to the sessions, which
// may have just been rebuilt.
std::expected<std::vector<float>, MlError> Siglip2Embedder::run_locked(Side side, std::vector<TensorInput> inputs,
                                                                       std::span<const std::int64_t> token_shape) const {
  std::lock_guard lock(mutex_);
  // The flag is shared, so an exception on the text side also stops image runs and the other way
  // round. No method here clears it.
  if (poisoned_) {
    return std::unexpected(
        MlError::message(side == Side::text ? "text session lock is poisoned" : "image session lock is poisoned"));
  }
  try {
    // Sessions are absent after release. A failed rebuild returns its error without setting the
    // poisoned flag, so the next call tries again.
    if (!sessions_) {
      auto rebuilt = create_siglip2_sessions(paths_);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      sessions_.emplace(std::move(*rebuilt));
    }
    const Siglip2Sessions& sessions = *sessions_;
    const OnnxSession& session = side == Side::text ? sessions.text : sessions.image;
    // Declared outside the branch so that the buffer is still alive when session.run is called.
    std::vector<std::int64_t> zeros;
    if (side == Side::text) {
      inputs.front().name = sessions.ids_input;
      if (sessions.mask_input) {
        inputs[1].name = *sessions.mask_input;
      } else {
        // Drops the mask, which is the last element at this point. This has to happen before the
        // token type tensor is appended, or the wrong input would be removed.
        inputs.pop_back();
      }
      if (sessions.token_type_input) {
        // Every token gets type 0, so a shape of {1, 5} gives five zeros.
        zeros.assign(static_cast<std::size_t>(token_shape[1]), 0);
        inputs.push_back(TensorInput::int64s(*sessions.token_type_input, {token_shape[0], token_shape[1]}, zeros));
        inputs.back().failure_text = "failed to create token type tensor: {}";
      }
    } else {
      inputs.front().name = sessions.pixel_input;
    }
    const auto output = side == Side::text ? chosen_output(session, "text_embeds", "pooler_output")
                                           : chosen_output(session, "image_embeds", "pooler_output");
    if (!output) return std::unexpected(MlError::message("ONNX graph returned no tensor output"));
    RunTexts texts;
    texts.input = side == Side::text ? "failed to create token tensor: {}" : "failed to create image tensor: {}";
    texts.run = side == Side::text ? "text inference failed: {}" : "image inference failed: {}";
    texts.missing_output = "ONNX graph returned no tensor output";
    texts.output = "failed to extract embedding tensor: {}";
    const std::vector<std::string> wanted{*output};
    auto outputs = session.run(inputs, wanted, texts);
    if (!outputs) return std::unexpected(outputs.error());
    return extract_embedding_output(*outputs, profile_);
  } catch (const std::exception& error) {
    poisoned_ = true;
    return std::unexpected(MlError::message(std::string(side == Side::text ? "text" : "image") +
                                            " inference failed: " + error.what()));
  }
}

std::expected<SemanticEmbedding, MlError> Siglip2Embedder::embed_text(std::string_view text) const {
  auto encoding = tokenizer_.encode(text, true);
  if (!encoding) return std::unexpected(MlError::message("tokenization failed: " + encoding.error().message));
  // The ids and mask tensors are both given the shape {1, n} taken from the ids, so a mask of
  // another length would not fit it.
  if (encoding->ids.empty() || encoding->ids.size() != encoding->attention_mask.size()) {
    return std::unexpected(MlError::message("tokenizer returned an invalid input sequence"));
  }
  // The tensors are made as int64, so the token values are copied into wider vectors that live
  // until the run has returned.
  const std::vector<std::int64_t> ids(encoding->ids.begin(), encoding->ids.end());
  const std::vector<std::int64_t> mask(encoding->attention_mask.begin(), encoding->attention_mask.end());
  const std::int64_t n = static_cast<std::int64_t>(ids.size());
  const std::int64_t shape[2] = {1, n};
  // The order matters: run_locked treats the first entry as ids and the second as the mask.
  std::vector<TensorInput> inputs = {TensorInput::int64s("ids", {1, n}, ids), TensorInput::int64s("mask", {1, n}, mask)};
  inputs[0].failure_text = "failed to create token tensor: {}";
  inputs[1].failure_text = "failed to create mask tensor: {}";
  auto vector = run_locked(Side::text, std::move(inputs), shape);
  if (!vector) return std::unexpected(vector.error());
  return SemanticEmbedding{std::move(*vector), profile_.descriptor.model_profile_id};
}

std::expected<SemanticEmbedding, MlError> Siglip2Embedder::embed_decoded_image(const RgbImage& image) const {
  auto pixels = siglip2_pixel_values(image);
  if (!pixels) return std::unexpected(pixels.error());
  constexpr std::int64_t side = kSiglip2ImageSize;
  // One image, three colour planes, then rows and columns, which is the layout
  // siglip2_pixel_values writes.
  std::vector<TensorInput> inputs = {TensorInput::floats("pixels", {1, 3, side, side}, *pixels)};
  auto vector = run_locked(Side::image, std::move(inputs), {});
  if (!vector) return std::unexpected(vector.error());
  return SemanticEmbedding{std::move(*vector), profile_.descriptor.model_profile_id};
}

std::expected<SemanticEmbedding, MlError> Siglip2Embedder::embed_image_bytes(std::span<const std::uint8_t> bytes) const {
  auto image = decode_image_bytes(bytes);
  if (!image) return std::unexpected(MlError::message("failed to decode image: " + image.error()));
  return embed_decoded_image(*image);
}

std::expected<SemanticEmbedding, MlError> Siglip2Embedder::embed_image_file(const std::filesystem::path& path) const {
  auto image = decode_image_file(path);
  if (!image) return std::unexpected(MlError::message("failed to decode image: " + image.error()));
  return embed_decoded_image(*image);
}

// Waits for a run in progress, since that run holds the same mutex. A poisoned embedder keeps its
// sessions, and one without sessions is left as it is.
void Siglip2Embedder::release() const {
  std::lock_guard lock(mutex_);
  if (!poisoned_) sessions_.reset();
}

// This also takes the run mutex, so it can block for as long as an inference lasts.
bool Siglip2Embedder::sessions_loaded() const {
  std::lock_guard lock(mutex_);
  return sessions_.has_value();
}

}  // namespace ambrisa::ml
