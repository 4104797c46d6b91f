/*
 * Derives a variant of the Stable Diffusion 1.5 VAE encoder that adds no random noise, so the
 * graph's sampling step no longer varies between runs. prepare_deterministic_vae_encoder verifies
 * the source model and reuses an existing derived file if its hash equals the catalogue's pin.
 * Otherwise it reads, parses, rewrites and encodes the graph, writes it under a temporary name,
 * moves it into place and hashes it again. The rewrite swaps the one sampling node for an
 * Identity, after proving that its input is all zeros.
 */
#include "ambrisa/ml/deterministic_vae_encoder.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "ambrisa/ml/sd15_artifacts.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
namespace field = onnx_field;

constexpr std::size_t kPiece = 1'048'576;
// Field numbers from ONNX's TensorProto: string_data and data_location, where the value 1 means
// the data is stored externally.
constexpr std::uint32_t kTensorStringData = 6;
constexpr std::uint32_t kTensorDataLocation = 14;
constexpr std::uint64_t kExternalData = 1;

MlError failure(std::string text) { return MlError::message(std::move(text)); }

MlError io_failure(const std::error_code& error, const fs::path& path) {
  return MlError::io(error, error.message() + ": " + path.string());
}

// A tensor all of whose stored values are zero. Data kept outside the file,
// or strings, are never zero.
bool is_zero_tensor(const OnnxMessage& tensor) {
  for (const OnnxField& f : tensor.fields) {
    if (f.number == kTensorDataLocation && f.wire == WireType::Varint && f.scalar == kExternalData) return false;
    if (f.number == kTensorStringData) return false;
    // The same values may be stored as raw bytes, packed, or one per field. The first two arrive
    // length-delimited and need every byte to be zero; the last is compared as a scalar.
    const bool values = f.number == field::kTensorFloatData || f.number == field::kTensorInt32Data ||
                        f.number == field::kTensorInt64Data || f.number == field::kTensorRawData ||
                        f.number == field::kTensorDoubleData || f.number == field::kTensorUint64Data;
    if (!values) continue;
    if (f.wire == WireType::LengthDelimited) {
      if (std::any_of(f.bytes.begin(), f.bytes.end(), [](char c) { return c != 0; })) return false;
    } else if (f.scalar != 0) {
      return false;
    }
  }
  return true;
}

// ConstantOfShape fills with its "value" attribute, a float zero when absent.
bool is_zero_constant_of_shape(const OnnxMessage& node) {
  if (node.string_field(field::kNodeOpType) != "ConstantOfShape") return false;
  for (const OnnxMessage* attribute : node.children(field::kNodeAttribute)) {
    if (attribute->string_field(field::kAttributeName) != "value") continue;
    const OnnxMessage* tensor = attribute->child(field::kAttributeTensor);
    // A "value" attribute without a tensor does not count as the zero default; only a missing
    // attribute does.
    return tensor != nullptr && is_zero_tensor(*tensor);
  }
  return true;
}

// Reads the file a piece at a time so that cancellation is noticed between pieces and not only
// after the whole model is loaded.
std::expected<std::string, MlError> read_in_pieces(const fs::path& path, const platform::CancellationToken& token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_failure(std::error_code(errno ? errno : EIO, std::system_category()), path));
  std::string bytes;
  std::vector<char> piece(kPiece);
  while (true) {
    if (token.is_cancelled()) return std::unexpected(failure(std::string(kSd15StartupCancelled)));
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    bytes.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    // The last, short read sets both the end and the fail state. Its bytes are appended first and
    // the end is tested before failure, or a normal end would be reported as an error.
    if (in.eof()) break;
    if (!in) return std::unexpected(io_failure(std::error_code(errno ? errno : EIO, std::system_category()), path));
  }
  return bytes;
}

// Used where another error is already being returned, which a failed removal must not replace.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Changes the model in place, but only after every check has passed, so a returned error leaves
// the graph as it was.
std::expected<void, MlError> make_vae_encoder_deterministic(OnnxMessage& model) {
  OnnxMessage* graph = model.child(field::kModelGraph);
  if (graph == nullptr) return std::unexpected(failure("SD 1.5 VAE graph has no graph body"));
  const std::vector<OnnxMessage*> nodes = graph->children(field::kGraphNode);
  // Points at the same nodes in the same order, so a position found in the view is also valid in
  // nodes.
  const std::vector<const OnnxMessage*> view(nodes.begin(), nodes.end());
  const std::vector<std::size_t> sampling = sampling_node_positions(view);
  if (sampling.size() != 1) {
    return std::unexpected(
        failure("pinned SD 1.5 VAE graph expected one sampling node, found " + std::to_string(sampling.size())));
  }
  OnnxMessage& node = *nodes[sampling.front()];
  const auto inputs = node.repeated_strings(field::kNodeInput);
  // Identity takes one input and gives one output, so a node of any other shape could not be
  // swapped.
  if (inputs.size() != 1 || node.repeated_strings(field::kNodeOutput).size() != 1) {
    return std::unexpected(failure("pinned SD 1.5 VAE sampling node shape changed"));
  }
  // Graph edges are names: the producer is the node that lists the sampling node's input among its
  // outputs.
  const auto feeds = [&](const OnnxMessage* candidate) {
    const auto outputs = candidate->repeated_strings(field::kNodeOutput);
    return std::find(outputs.begin(), outputs.end(), inputs.front()) != outputs.end();
  };
  const auto producer = std::find_if(view.begin(), view.end(), feeds);
  if (producer == view.end() || !is_zero_constant_of_shape(**producer)) {
    return std::unexpected(failure("pinned SD 1.5 VAE random node no longer follows a zero ConstantOfShape"));
  }
  // Identity takes none of the sampling node's attributes (dtype, mean,
  // scale, seed); its input is all zeros, so the noise term vanishes.
  std::erase_if(node.fields, [](const OnnxField& f) { return f.number == field::kNodeAttribute; });
  // Input and output names stay as they are, so the nodes after this one remain connected and now
  // receive the zeros themselves.
  node.set_string_field(field::kNodeOpType, "Identity");
  return {};
}

// On success the returned digest equals the pin, whether the file was reused or rebuilt.
std::expected<std::string, MlError> prepare_deterministic_vae_encoder(const fs::path& pack_folder,
                                                                      const ModelPackCatalogue& catalogue,
                                                                      const platform::CancellationToken& token) {
  const std::string source_path = std::string(kSd15Folder) + "/vae_encoder/model.onnx";
  const ModelArtifact* source_artifact = catalogue.find(source_path);
  if (source_artifact == nullptr) return std::unexpected(failure("the model catalogue has no SD 1.5 VAE encoder"));
  const fs::path folder = pack_folder / "vae_encoder";
  const fs::path source = folder / "model.onnx";
  const fs::path derived = folder / "model_ambrisa_deterministic.onnx";
  const std::string& pin = catalogue.pins().sd15_deterministic_vae_sha256;

  // Runs even when a derived file exists, so a missing or altered source is an error in either
  // case.
  if (auto verified = verify_sd15_artifact(source, source_artifact->sha256, token); !verified) {
    return std::unexpected(verified.error());
  }
  std::error_code error;
  if (fs::is_regular_file(derived, error)) {
    auto digest = hash_model_artifact(derived, token);
    // A failed hash ends the call and does not lead to a rebuild; only a digest that differs does.
    if (!digest) return std::unexpected(digest.error());
    if (*digest == pin) return digest;
  }
  // Clears away a derived file that does not match. Removing a file that is not there is no error,
  // so a first run passes through, and the call overwrites whatever the probe above left in error.
  fs::remove(derived, error);
  if (error) return std::unexpected(io_failure(error, derived));

  auto bytes = read_in_pieces(source, token);
  if (!bytes) return std::unexpected(bytes.error());
  auto model = parse_onnx_model(*bytes);
  if (!model) return std::unexpected(failure("cannot parse pinned SD 1.5 VAE graph: " + model.error()));
  // The file's bytes, the parsed model and the encoded result are each about as large as the
  // model, so each is released once the next one exists.
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto rewritten = make_vae_encoder_deterministic(*model); !rewritten) return std::unexpected(rewritten.error());
  auto encoded = encode_onnx_model(*model);
  if (!encoded) return std::unexpected(failure("cannot encode deterministic SD 1.5 VAE graph: " + encoded.error()));
  *model = OnnxMessage{};

  // A random name keeps two simultaneous runs from writing the same file, and using the same
  // folder keeps the final move within one directory.
  const fs::path temporary = folder / (platform::Uuid::random_v4().to_string() + ".tmp");
  if (auto written = write_new_file_cancellable(temporary, *encoded, token); !written) {
    return std::unexpected(written.error());
  }
  // The derived name is only given to a completely written file, so an interrupted write cannot
  // leave a partial model under it.
  if (auto placed = replace_file(temporary, derived, token); !placed) {
    remove_quietly(temporary);
    return std::unexpected(placed.error());
  }
  auto digest = hash_model_artifact(derived, token);
  if (!digest) return std::unexpected(digest.error());
  // The hash is taken from the file in its final place. A mismatch means the rewrite or encoding
  // gave other bytes than the pin expects, and the file is removed so that it is not left for use.
  if (*digest != pin) {
    remove_quietly(derived);
    return std::unexpected(failure("deterministic SD 1.5 VAE graph does not match the pinned transformation"));
  }
  return digest;
}

}  // namespace ambrisa::ml
