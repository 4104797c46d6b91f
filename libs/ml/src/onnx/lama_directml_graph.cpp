/*
 * Rewrites selected MatMul nodes of a LaMa ONNX graph into a rank-3 form for DirectML and stores
 * the result as a new model file. prepare_lama_directml_model drives the work: it accepts a
 * destination whose digest already matches, otherwise it checks the source digest, parses the
 * source, has adapt_lama_graph_for_directml change the tree and encodes it again. The new bytes go
 * to a temporary file, then to the destination, once their digest matches too. Because that digest
 * is pinned, a change to the node names, node order or field order produced here also needs a new
 * expected value.
 */
#include "ambrisa/ml/lama_directml_graph.hpp"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
namespace field = onnx_field;

// These initializers are added once by adapt_lama_graph_for_directml and shared by the nodes of
// every product. ONNX value names are graph-wide, so they must differ from names the model already
// uses.
constexpr std::string_view kLeadingIndices = "ambrisa_lama_leading_indices";
constexpr std::string_view kMatrixIndices = "ambrisa_lama_matrix_indices";
constexpr std::string_view kAxisZero = "ambrisa_lama_axis_zero";

// Accepts a MatMul whose name contains "/rttn/" and ends in "/MatMul_" plus one digit from 2 to 5.
// "/rttn/MatMul_3" passes, while "/rttn/MatMul_12" fails because the eight characters before its
// last one are "MatMul_1".
bool is_fourier_matmul(const OnnxMessage& node) {
  if (node.string_field(field::kNodeOpType) != "MatMul") return false;
  const std::string_view name = node.string_field(field::kNodeName);
  if (name.find("/rttn/") == std::string_view::npos) return false;
  constexpr std::string_view kSuffix = "/MatMul_";
  // For a shorter name such as "/rttn/2" the unsigned subtraction below would wrap and substr
  // would throw.
  if (name.size() < kSuffix.size() + 1) return false;
  const char digit = name.back();
  return digit >= '2' && digit <= '5' && name.substr(name.size() - kSuffix.size() - 1, kSuffix.size()) == kSuffix;
}

// The nine nodes that replace Fourier product number `ordinal`: the input is
// flattened to [d0 * d1 * d2, d3, d4], multiplied, and reshaped back.
std::vector<OnnxMessage> rank3_product(std::size_t ordinal, const std::string& input, const std::string& operand,
                                       const std::string& output) {
  // The ordinal keeps value and node names of different products apart; a repeated output name
  // would make the graph invalid.
  const std::string p = "ambrisa_lama_dml_" + std::to_string(ordinal) + "_";
  // A new vector is built per call because onnx_node moves the attributes out of the one it gets.
  const auto axis = [] {
    std::vector<OnnxMessage> attributes;
    attributes.push_back(zero_int_attribute("axis"));
    return attributes;
  };
  std::vector<OnnxMessage> keepdims;
  // ReduceProd keeps the reduced dimension by default, so the zero has to be given to obtain a
  // scalar.
  keepdims.push_back(zero_int_attribute("keepdims"));
  std::vector<OnnxMessage> nodes;
  // Traced with an input of shape [2, 3, 4, 5, 6]: the leading dimensions [2, 3, 4] multiply to
  // 24, the matrix dimensions are [5, 6], and the joined shape is [24, 5, 6].
  nodes.push_back(onnx_node("Shape", {input}, {p + "shape"}, p + "shape"));
  nodes.push_back(
      onnx_node("Gather", {p + "shape", std::string(kLeadingIndices)}, {p + "leading_dims"}, p + "leading_dims", axis()));
  nodes.push_back(
      onnx_node("ReduceProd", {p + "leading_dims"}, {p + "leading_product"}, p + "leading_product", std::move(keepdims)));
  // Concat does not take scalars, so the product 24 becomes the one-element list [24] first. The
  // axis is passed as an input, which is the form Unsqueeze has from operator set 13 on.
  nodes.push_back(onnx_node("Unsqueeze", {p + "leading_product", std::string(kAxisZero)}, {p + "leading_flat"},
                            p + "leading_flat"));
  nodes.push_back(
      onnx_node("Gather", {p + "shape", std::string(kMatrixIndices)}, {p + "matrix_dims"}, p + "matrix_dims", axis()));
  nodes.push_back(
      onnx_node("Concat", {p + "leading_flat", p + "matrix_dims"}, {p + "rank3_shape"}, p + "rank3_shape", axis()));
  nodes.push_back(onnx_node("Reshape", {input, p + "rank3_shape"}, {p + "input_rank3"}, p + "input_rank3"));
  nodes.push_back(onnx_node("MatMul", {p + "input_rank3", operand}, {p + "product_rank3"}, p + "product_rank3"));
  // Reusing the input's shape fits only while the operand leaves the last dimension unchanged. The
  // result takes the replaced node's output name, so its consumers need no edit.
  nodes.push_back(onnx_node("Reshape", {p + "product_rank3", p + "shape"}, {output}, p + "product"));
  return nodes;
}

std::string io_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Turns both kinds of missing result into an error text: a failed read keeps its own code, and a
// read that yields no value is reported as ENOENT.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(io_text(bytes.error()));
  if (!*bytes) return std::unexpected(io_text(ENOENT));
  return std::move(**bytes);
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(io_text(errno ? errno : EIO));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the single test after it covers a failed write as
  // well as a failed flush. EIO stands in when errno holds nothing.
  out.close();
  if (!out) return std::unexpected(io_text(errno ? errno : EIO));
  return {};
}

// With the error_code overload a path that cannot be examined counts as no regular file instead of
// throwing.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Works in two passes: the first collects the positions of matching nodes and returns an error
// with the model untouched if anything is unexpected, the second builds a new field list.
std::expected<void, std::string> adapt_lama_graph_for_directml(OnnxMessage& model) {
  OnnxMessage* graph = model.child(field::kModelGraph);
  if (graph == nullptr) return std::unexpected(std::string("LaMa ONNX model is missing its graph"));

  // Everything is checked before anything changes.
  std::vector<std::size_t> selected;  // field positions in the graph
  for (std::size_t i = 0; i < graph->fields.size(); ++i) {
    const OnnxField& f = graph->fields[i];
    if (f.number != field::kGraphNode || !f.decoded || !is_fourier_matmul(f.message)) continue;
    if (f.message.repeated_strings(field::kNodeInput).size() != 2 ||
        f.message.repeated_strings(field::kNodeOutput).size() != 1) {
      return std::unexpected("LaMa MatMul node '" + std::string(f.message.string_field(field::kNodeName)) +
                             "' has an unexpected input/output count");
    }
    selected.push_back(i);
  }
  if (selected.size() != kLamaFourierMatMulCount) {
    return std::unexpected("LaMa graph patch expected " + std::to_string(kLamaFourierMatMulCount) +
                           " Fourier MatMul nodes, found " + std::to_string(selected.size()));
  }

  std::vector<OnnxField> fields;
  // Each selected node gives way to nine, a net gain of eight, and three initializers follow at
  // the end.
  fields.reserve(graph->fields.size() + selected.size() * 8 + 3);
  std::size_t next = 0;
  for (std::size_t i = 0; i < graph->fields.size(); ++i) {
    // The positions were collected in ascending order, so one cursor is enough to match them in a
    // single walk. New nodes take the old node's place, which keeps producers ahead of consumers
    // as ONNX requires.
    if (next < selected.size() && selected[next] == i) {
      const OnnxMessage& node = graph->fields[i].message;
      const auto inputs = node.repeated_strings(field::kNodeInput);
      const auto outputs = node.repeated_strings(field::kNodeOutput);
      for (OnnxMessage& replacement :
           rank3_product(next, std::string(inputs[0]), std::string(inputs[1]), std::string(outputs[0]))) {
        fields.push_back(OnnxField::child(field::kGraphNode, std::move(replacement)));
      }
      ++next;
    } else {
      fields.push_back(std::move(graph->fields[i]));
    }
  }
  graph->fields = std::move(fields);

  constexpr std::array<std::int64_t, 3> kLeading{0, 1, 2};
  constexpr std::array<std::int64_t, 2> kMatrix{3, 4};
  constexpr std::array<std::int64_t, 1> kZero{0};
  graph->add_child(field::kGraphInitializer, int64_initializer(kLeadingIndices, kLeading));
  graph->add_child(field::kGraphInitializer, int64_initializer(kMatrixIndices, kMatrix));
  graph->add_child(field::kGraphInitializer, int64_initializer(kAxisZero, kZero));
  // These calls come after the last use of graph, since adding a field to the model can move the
  // message that graph points to.
  model.set_string_field(field::kModelProducerName, kLamaDirectMlProducerName);
  model.set_string_field(field::kModelProducerVersion, kLamaDirectMlProducerVersion);
  return {};
}

// Keeps the temporary in the destination's directory, so the later rename stays on one file
// system. "model.onnx" becomes "model.<uuid>.tmp", and the random part keeps parallel runs from
// sharing a file.
fs::path lama_directml_temporary_path(const fs::path& destination) {
  fs::path temporary = destination;
  const std::string suffix = platform::Uuid::random_v4().to_string() + ".tmp";
  if (destination.has_extension()) return temporary.replace_extension(suffix);
  temporary += "." + suffix;
  return temporary;
}

std::expected<std::string, std::string> prepare_lama_directml_model(const fs::path& source,
                                                                    const fs::path& destination,
                                                                    const LamaDirectMlPins& pins) {
  // An existing copy is only ever checked, never rebuilt or removed.
  if (names_regular_file(destination)) {
    auto existing = read_whole(destination);
    if (!existing) return std::unexpected(existing.error());
    std::string digest = platform::sha256_hex(*existing);
    if (digest != pins.output_sha256) {
      return std::unexpected("existing LaMa DirectML model has unexpected SHA-256 " + digest);
    }
    return digest;
  }

  auto bytes = read_whole(source);
  if (!bytes) return std::unexpected("cannot read LaMa ONNX source: " + bytes.error());
  const std::string source_digest = platform::sha256_hex(*bytes);
  if (source_digest != pins.source_sha256) {
    return std::unexpected("LaMa DirectML graph patch expected source SHA-256 " + pins.source_sha256 + ", found " +
                           source_digest);
  }
  auto model = parse_onnx_model(*bytes);
  if (!model) return std::unexpected("cannot parse pinned LaMa ONNX model: " + model.error());
  // The parsed tree holds copies of its bytes, so the source buffer can be released before the
  // encoder allocates another one of similar size.
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto adapted = adapt_lama_graph_for_directml(*model); !adapted) return std::unexpected(adapted.error());
  auto encoded = encode_onnx_model(*model);
  if (!encoded) return std::unexpected("cannot encode DirectML-compatible LaMa model: " + encoded.error());
  *model = OnnxMessage{};

  const fs::path temporary = lama_directml_temporary_path(destination);
  if (destination.has_parent_path()) {
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  std::string digest = platform::sha256_hex(*encoded);
  // Comparing before the write means that a differing rewrite never reaches the disk.
  if (digest != pins.output_sha256) {
    return std::unexpected("LaMa DirectML graph rewrite changed: expected output SHA-256 " + pins.output_sha256 +
                           ", got " + digest);
  }
  if (auto written = write_whole(temporary, *encoded); !written) return std::unexpected(written.error());
  std::error_code error;
  // The destination name appears only once the whole file has been written, so a run that stops
  // earlier leaves no partial model for the digest check above to reject next time.
  fs::rename(temporary, destination, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);  // a stray temporary would only take disk space
    return std::unexpected(error.message());
  }
  return digest;
}

}  // namespace ambrisa::ml
