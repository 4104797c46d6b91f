// The ONNX model codec and the LaMa DirectML rewrite over a stand-in graph
// with LaMa's 144 rank-5 Fourier products: the rewritten graph gives the
// shipped graph's outputs on ONNX Runtime, the refusals name what is wrong,
// and the once-only preparation publishes, keeps or refuses the copy by its
// pinned digests.
#include "ambrisa/ml/lama_directml_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/ml/session.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
namespace field = onnx_field;
using testing::read_file;
using testing::write_file;

// Protobuf's variable-length integer: seven bits to a byte, lowest first, with the top bit set
// while more bytes follow. 300 becomes 0xac 0x02: its low seven bits are 0x2c, marked with 0x80,
// and 300 >> 7 leaves 2.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  // The last byte has its top bit clear, which ends the number. Zero skips the loop and still
  // gives one byte.
  out.push_back(static_cast<char>(value));
  return out;
}

// A length-delimited field around `body`.
std::string wrap(std::uint32_t number, const std::string& body) {
  // The key is the field number shifted left by three with wire type 2 (length-delimited) in the
  // low bits; field 7 gives 58, or 0x3a. The length counts the bytes of the body.
  return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(body.size()) + body;
}

// A model whose graph input's type nests `levels` messages below the model:
// graph, value info, type, then sequence type and element type in turn.
std::string nested_model(int levels) {
  // The field numbers from the model inward. The loop then alternates 4 and 1, going by whether
  // the list's size is odd, so the nesting can go on to whatever depth is asked.
  std::vector<std::uint32_t> numbers = {field::kModelGraph, 11, 2};
  while (static_cast<int>(numbers.size()) < levels) numbers.push_back(numbers.size() % 2 == 1 ? 4 : 1);
  // Cuts the list when fewer than three levels are wanted.
  numbers.resize(static_cast<std::size_t>(levels));
  std::string bytes;
  // Works from the innermost message outward, because a length prefix can only be written once its
  // body is complete. The deepest message is empty.
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) bytes = wrap(*it, bytes);
  return bytes;
}

// Runs a model once and returns its output values, or an empty list after a recorded failure. The
// checks are EXPECT with a plain return because ASSERT can't be used in a function that returns a
// value; the caller's size checks then stop the test.
std::vector<float> run_graph(const fs::path& model, const std::vector<float>& image) {
  auto session = create_onnx_session(model, {}, {"create: {}", "intra: {}", "inter: {}", "directml: {}", "load: {}"});
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return {};
  const TensorInput inputs[] = {TensorInput::floats("image", {1, 2, 2, 3, 4}, image)};
  const std::string outputs[] = {"output"};
  auto result = session->run(inputs, outputs);
  EXPECT_TRUE(result) << result.error().message();
  if (!result) return {};
  EXPECT_EQ((*result)[0].shape, (std::vector<std::int64_t>{1, 2, 2, 3, 4}));
  return *(*result)[0].floats();
}

// The pointers refer to messages inside the model, so they mustn't be used after the model is
// changed or destroyed. A model without a graph would be a null dereference here.
std::vector<const OnnxMessage*> nodes_of(const OnnxMessage& model) {
  return model.child(field::kModelGraph)->children(field::kGraphNode);
}

// Reads a tensor's packed int64 data by undoing the varint form: 0xac 0x02 gives 0x2c + (2 << 7) =
// 300. If the field occurs more than once the last one is used, and a tensor without it gives an
// empty list.
std::vector<std::int64_t> int64_values(const OnnxMessage& tensor) {
  const OnnxField* data = nullptr;
  for (const OnnxField& f : tensor.fields) {
    if (f.number == field::kTensorInt64Data) data = &f;
  }
  std::vector<std::int64_t> values;
  if (data == nullptr) return values;
  std::uint64_t value = 0;
  int shift = 0;
  for (const char c : data->bytes) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(c) & 0x7f) << shift;
    shift += 7;
    // A clear top bit ends a number, so the value is stored and both accumulators start again for
    // the next one.
    if ((static_cast<unsigned char>(c) & 0x80) == 0) {
      values.push_back(static_cast<std::int64_t>(value));
      value = 0;
      shift = 0;
    }
  }
  return values;
}

// Generates the source graph for each test and works out the adapted bytes and both digests from
// it. The pins therefore belong to this generated graph, and the preparation tests check how
// digests are used, not particular digest values.
class LamaDirectMl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::make_standin_model("lama_fourier_standin.py", dir_ / "model.onnx");
    ASSERT_TRUE(made) << made.error();
    source_bytes_ = read_file(dir_ / "model.onnx");
    auto model = parse_onnx_model(source_bytes_);
    ASSERT_TRUE(model) << model.error();
    ASSERT_TRUE(adapt_lama_graph_for_directml(*model));
    auto encoded = encode_onnx_model(*model);
    ASSERT_TRUE(encoded);
    adapted_bytes_ = *encoded;
    // The order matters: source digest first, then output digest. Both are plain strings, so a
    // swap would still compile.
    pins_ = {platform::sha256_hex(source_bytes_), platform::sha256_hex(adapted_bytes_)};
  }

  fs::path source() const { return dir_ / "model.onnx"; }

  testing::TempFolder dir_{"lama-directml"};
  std::string source_bytes_;
  std::string adapted_bytes_;
  LamaDirectMlPins pins_;
};

TEST_F(LamaDirectMl, AdaptedGraphGivesTheShippedGraphsOutputsOnTheCpu) {
  // Nothing changed: the same bytes come back.
  auto untouched = parse_onnx_model(source_bytes_);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*encode_onnx_model(*untouched), source_bytes_);

  auto model = parse_onnx_model(source_bytes_);
  ASSERT_TRUE(model);
  // Counted before the rewrite, since the rewrite changes the node list in place.
  const std::size_t before = nodes_of(*model).size();
  ASSERT_TRUE(adapt_lama_graph_for_directml(*model));
  EXPECT_EQ(model->string_field(field::kModelProducerName), "Ambrisa LaMa DirectML graph adapter");
  EXPECT_EQ(model->string_field(field::kModelProducerVersion), "rank5-matmul-flatten-v1");
  const auto nodes = nodes_of(*model);
  // A product's single MatMul becomes nine nodes, which is eight more: 144 * 8 = 1152 added nodes.
  EXPECT_EQ(nodes.size(), before + 144 * 8);
  std::vector<std::string> decoys;
  std::size_t rank3_products = 0;
  for (const OnnxMessage* node : nodes) {
    const std::string_view name = node->string_field(field::kNodeName);
    // Rewritten products lose their old names, so a name that still holds "/rttn/" belongs to a
    // MatMul the rewrite must leave alone. Matching on that part of the name alone would catch
    // these two as well.
    if (name.find("/rttn/") != std::string_view::npos) decoys.emplace_back(name);
    if (name.starts_with("ambrisa_lama_dml_") && name.ends_with("_product_rank3")) ++rank3_products;
  }
  EXPECT_EQ(decoys, (std::vector<std::string>{"/generator/rttn/MatMul_1", "/generator/rttn/MatMul_6"}));
  EXPECT_EQ(rank3_products, 144U);
  // The nine nodes that replace one product, in graph order. For a [1, 2, 2, 3, 4] input the
  // leading sizes multiply to 4, Concat joins that with 3 and 4, and the first Reshape makes a [4,
  // 3, 4] tensor for the MatMul. The last Reshape brings back five dimensions.
  const std::vector<std::string_view> first_ops = [&] {
    std::vector<std::string_view> ops;
    for (std::size_t i = 0; i < 9; ++i) ops.push_back(nodes[i]->string_field(field::kNodeOpType));
    return ops;
  }();
  EXPECT_EQ(first_ops, (std::vector<std::string_view>{"Shape", "Gather", "ReduceProd", "Unsqueeze", "Gather",
                                                      "Concat", "Reshape", "MatMul", "Reshape"}));
  EXPECT_EQ(nodes[0]->string_field(field::kNodeName), "ambrisa_lama_dml_0_shape");
  const auto initializers = model->child(field::kModelGraph)->children(field::kGraphInitializer);
  ASSERT_GE(initializers.size(), 3U);
  // Positions in a rank-5 shape: 0 to 2 are the leading dimensions to be flattened, 3 and 4 the
  // matrix itself. One set of these constants is added, not one for each product.
  const std::vector<std::pair<std::string_view, std::vector<std::int64_t>>> added = {
      {"ambrisa_lama_leading_indices", {0, 1, 2}}, {"ambrisa_lama_matrix_indices", {3, 4}}, {"ambrisa_lama_axis_zero", {0}}};
  for (std::size_t i = 0; i < added.size(); ++i) {
    // The new tensors stand at the end of the list in this order. The check for at least three
    // above keeps this subtraction from wrapping around.
    const OnnxMessage& tensor = *initializers[initializers.size() - 3 + i];
    EXPECT_EQ(tensor.string_field(field::kTensorName), added[i].first);
    EXPECT_EQ(int64_values(tensor), added[i].second);
  }

  // Both graphs run on ONNX Runtime's CPU provider and agree.
  ASSERT_TRUE(testing::load_test_onnx_runtime());
  write_file(dir_ / "model_directml.onnx", *encode_onnx_model(*model));
  std::vector<float> image(1 * 2 * 2 * 3 * 4);
  // Gives 48 differing values of both signs between -3 and 3, so that swapped or misplaced
  // elements would show in the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::sin(static_cast<float>(i)) * 3.0F;
  const auto shipped = run_graph(source(), image);
  const auto adapted = run_graph(dir_ / "model_directml.onnx", image);
  ASSERT_EQ(shipped.size(), image.size());
  ASSERT_EQ(adapted.size(), image.size());
  double largest_change = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    // The tolerance grows with the value: 1e-4 near zero and 1e-3 for an output of 9. Regrouping
    // the products may change the rounding, so exact equality isn't asked for.
    EXPECT_NEAR(adapted[i], shipped[i], 1e-4 * (1 + std::fabs(shipped[i]))) << "value " << i;
    largest_change = std::max(largest_change, std::fabs(static_cast<double>(shipped[i]) - image[i]));
  }
  EXPECT_GT(largest_change, 0.01) << "the products must change the values, or the comparison proves nothing";
}

// The rewritten file is pinned by its digest, so the rewrite must not depend on things such as
// random names or hash order. Both rounds are compared with the bytes SetUp made.
TEST_F(LamaDirectMl, TheSameSourceAlwaysGivesTheSameBytes) {
  for (int round = 0; round < 2; ++round) {
    auto model = parse_onnx_model(source_bytes_);
    ASSERT_TRUE(model);
    ASSERT_TRUE(adapt_lama_graph_for_directml(*model));
    EXPECT_EQ(*encode_onnx_model(*model), adapted_bytes_);
  }
}

TEST_F(LamaDirectMl, RefusedGraphsNameWhatIsWrongAndStayUnchanged) {
  struct Case {
    std::string label;
    std::function<void(OnnxMessage&)> damage;
    std::string message;
  };
  // Returns a reference into the model, so a change made through it damages the model itself. An
  // unknown name throws, because a row that damaged nothing would test nothing.
  const auto node_named = [](OnnxMessage& model, std::string_view name) -> OnnxMessage& {
    for (OnnxMessage* node : model.child(field::kModelGraph)->children(field::kGraphNode)) {
      if (node->string_field(field::kNodeName) == name) return *node;
    }
    throw std::runtime_error("no node " + std::string(name));
  };
  // One of the 144 matched products; renaming it without the "rttn" part leaves 143.
  const std::string third = "/generator/block_2/rttn/MatMul_4";
  const std::vector<Case> cases = {
      {"no graph",
       [](OnnxMessage& m) { std::erase_if(m.fields, [](const OnnxField& f) { return f.number == field::kModelGraph; }); },
       "LaMa ONNX model is missing its graph"},
      {"one product renamed",
       [&](OnnxMessage& m) { node_named(m, third).set_string_field(field::kNodeName, "/generator/block_2/MatMul_4"); },
       "LaMa graph patch expected 144 Fourier MatMul nodes, found 143"},
      {"one more product",
       [&](OnnxMessage& m) { node_named(m, "/generator/conv/MatMul_3").set_string_field(field::kNodeName, "/conv/rttn/MatMul_3"); },
       "LaMa graph patch expected 144 Fourier MatMul nodes, found 145"},
      {"a third input",
       [&](OnnxMessage& m) {
         // The node keeps its name, so the count of 144 still holds and the refusal comes from the
         // check on its inputs.
         node_named(m, third).fields.push_back(OnnxField::length_delimited(field::kNodeInput, "image"));
       },
       "LaMa MatMul node '" + third + "' has an unexpected input/output count"},
      {"a second output",
       [&](OnnxMessage& m) {
         node_named(m, third).fields.push_back(OnnxField::length_delimited(field::kNodeOutput, "extra"));
       },
       "LaMa MatMul node '" + third + "' has an unexpected input/output count"},
  };
  for (const Case& c : cases) {
    auto model = parse_onnx_model(source_bytes_);
    ASSERT_TRUE(model);
    c.damage(*model);
    // Taken after the damage and before the rewrite, as this is the state a refused model must
    // keep.
    const std::string damaged = *encode_onnx_model(*model);
    auto adapted = adapt_lama_graph_for_directml(*model);
    ASSERT_FALSE(adapted) << c.label;
    EXPECT_EQ(adapted.error(), c.message) << c.label;
    EXPECT_EQ(*encode_onnx_model(*model), damaged) << c.label << ": a refused model is left as it was";
  }
}

TEST(OnnxModelCodec, MalformedBytesAreRefusedWithTheirPlace) {
  // The place is the offset of the item at fault. The first input promises 4 bytes after its
  // length but has 3, and that length is at byte 1. 0x0f is field 1 with wire type 7, 0x0b is
  // field 1 with type 3, and 0x02 is field number 0. At 101 levels the 37 outer headers take 3
  // bytes and the 64 inner ones 2, so the level too many begins at 37 * 3 + 64 * 2 = 239.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nested_model(3).substr(0, 5), "length runs past the end of the data at byte 1"},
      {std::string("\x08\x80", 2), "truncated varint at byte 1"},
      {std::string("\x0f", 1), "unsupported wire type 7 at byte 0"},
      {std::string("\x0b", 1), "unsupported wire type 3 at byte 0"},
      {std::string("\x02\x00", 2), "invalid field number at byte 0"},
      {std::string("\x08") + std::string(10, '\xff') + "\x01", "varint overflows 64 bits at byte 1"},
      {nested_model(101), "messages are nested more than 100 levels deep at byte 239"},
  };
  for (const auto& [bytes, message] : cases) {
    auto parsed = parse_onnx_model(bytes);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), message);
  }
  // One hundred levels are still read, and come back unchanged.
  const std::string deepest = nested_model(100);
  auto parsed = parse_onnx_model(deepest);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*encode_onnx_model(*parsed), deepest);
}

TEST(OnnxModelCodec, RepeatedSingularMessagesMergeAsProtobufReadsThem) {
  // Two graph fields: the first names the graph, the second adds a node and
  // renames it; protobuf readers see one graph with both.
  const std::string node = wrap(field::kNodeOpType, "Relu");
  // The name comes before the node in one graph field and after it in the other, so the merge
  // can't depend on the order within a field.
  const std::string bytes = wrap(field::kModelGraph, wrap(2, "first") + wrap(field::kGraphNode, node)) +
                            wrap(field::kModelGraph, wrap(field::kGraphNode, node) + wrap(2, "second"));
  auto model = parse_onnx_model(bytes);
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->children(field::kModelGraph).size(), 1U);
  const OnnxMessage& graph = *model->child(field::kModelGraph);
  // A singular value takes the last one read, while repeated nodes add up: one from each graph
  // field.
  EXPECT_EQ(graph.string_field(2), "second");
  EXPECT_EQ(graph.children(field::kGraphNode).size(), 2U);
}

TEST(OnnxGraphBuilders, InitializerAttributeAndSamplingPositions) {
  // The -1 matters: as a 64-bit varint it takes ten bytes, nine 0xff and a 0x01, so the packed
  // data is 1 + 1 + 10 = 12 bytes, the 0x0c expected below.
  const std::int64_t values[] = {0, 1, -1};
  EXPECT_EQ(*encode_onnx_model(int64_initializer("x", values)),
            std::string("\x08\x03\x10\x07\x3a\x0c\x00\x01", 8) + std::string(9, '\xff') + "\x01" + "\x42\x01x");
  // The zero is written out (0x18 0x00) rather than left out as a default. The literal is split
  // before "axis" because the "a" would otherwise be read as part of the hex escape, and the
  // explicit length of 11 keeps the zero byte from ending the string.
  EXPECT_EQ(*encode_onnx_model(zero_int_attribute("axis")), std::string("\x0a\x04" "axis" "\x18\x00\xa0\x01\x02", 11));

  const auto op = [](std::string_view type) { return onnx_node(type, {"a"}, {"b"}, "n"); };
  // Only the exact operator type counts: "RandomNormal" and the lower-case spelling are passed
  // over, which leaves positions 1 and 4, counted from 0.
  const std::vector<OnnxMessage> graph = {op("Conv"), op("RandomNormalLike"), op("RandomNormal"), op("Add"),
                                          op("RandomNormalLike"), op("randomnormallike")};
  std::vector<const OnnxMessage*> nodes;
  for (const OnnxMessage& node : graph) nodes.push_back(&node);
  EXPECT_EQ(sampling_node_positions(nodes), (std::vector<std::size_t>{1, 4}));
  const std::vector<const OnnxMessage*> none = {&graph[0], &graph[2], &graph[3]};
  EXPECT_TRUE(sampling_node_positions(none).empty());
}

TEST_F(LamaDirectMl, PreparationPublishesOnceThenOnlyChecksTheCopy) {
  const fs::path destination = dir_ / "pack" / "model_directml.onnx";
  // The "pack" folder doesn't exist yet, so this also checks that the preparation creates it.
  auto prepared = prepare_lama_directml_model(source(), destination, pins_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, pins_.output_sha256);
  EXPECT_EQ(read_file(destination), adapted_bytes_);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"model_directml.onnx"}) << "no temporary file stays behind";

  // The copy is accepted by its digest alone: the source is not read again.
  fs::remove(source());
  // With the source gone, success here is only possible if the existing copy is checked first and
  // returned by its digest.
  auto again = prepare_lama_directml_model(source(), destination, pins_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, pins_.output_sha256);

  // Any other copy is refused and neither file changes.
  write_file(source(), source_bytes_);
  write_file(destination, "an older graph");
  // The source is valid again, so a rebuild would be possible; the refusal shows that an
  // unexpected copy is never overwritten.
  auto refused = prepare_lama_directml_model(source(), destination, pins_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "existing LaMa DirectML model has unexpected SHA-256 " + platform::sha256_hex("an older graph"));
  EXPECT_EQ(read_file(destination), "an older graph");
  EXPECT_EQ(read_file(source()), source_bytes_);
}

TEST_F(LamaDirectMl, PreparationFailuresLeaveTheDestinationAsItWas) {
  std::string changed = source_bytes_;
  // Flips one bit and keeps the size, so only the digest can tell this file from the pinned one.
  changed[changed.size() / 2] ^= 0x01;
  write_file(dir_ / "changed.onnx", changed);
  write_file(dir_ / "garbage.onnx", "\x0f not a model");
  const fs::path fresh = dir_ / "fresh" / "model_directml.onnx";
  struct Case {
    fs::path source;
    LamaDirectMlPins pins;
    std::string message;
  };
  // The rows go one stage further each time: reading, source digest, parsing, output digest. The
  // garbage row pins the garbage's own digest so that it gets past the digest check to the parser,
  // and the last row has a good source but a wrong output pin.
  const std::vector<Case> cases = {
      {dir_ / "missing.onnx", pins_, "cannot read LaMa ONNX source: No such file or directory"},
      {dir_ / "changed.onnx", pins_,
       "LaMa DirectML graph patch expected source SHA-256 " + pins_.source_sha256 + ", found " +
           platform::sha256_hex(changed)},
      {dir_ / "garbage.onnx", {platform::sha256_hex("\x0f not a model"), pins_.output_sha256},
       "cannot parse pinned LaMa ONNX model: unsupported wire type 7 at byte 0"},
      {source(), {pins_.source_sha256, std::string(64, 'a')},
       "LaMa DirectML graph rewrite changed: expected output SHA-256 " + std::string(64, 'a') + ", got " +
           pins_.output_sha256},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_lama_directml_model(c.source, fresh, c.pins);
    ASSERT_FALSE(prepared) << c.message;
    EXPECT_EQ(prepared.error(), c.message);
    EXPECT_FALSE(fs::exists(fresh)) << c.message;
    // The last row's source is accepted and fails only after the rewrite, so nothing is claimed
    // about its folder. It has to stay last, because all rows share `fresh` and a folder it left
    // would upset the checks of the others.
    if (c.source != source()) {
      EXPECT_FALSE(fs::exists(fresh.parent_path())) << "a refused source creates no folder";
    }
  }

  // A folder in the destination's place counts as absent: the graph is
  // rebuilt and the final rename fails with the system's text.
  const fs::path folder_in_the_way = dir_ / "blocked" / "model_directml.onnx";
  // The inner folder makes the one in the way non-empty, so it can't be replaced by the rename.
  fs::create_directories(folder_in_the_way / "inside");
  auto blocked = prepare_lama_directml_model(source(), folder_in_the_way, pins_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::is_a_directory).message());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_in_the_way.parent_path())) ++entries;
  // The one entry is the blocking folder itself; a second would be a leftover temporary file.
  EXPECT_EQ(entries, 1U) << "the temporary file is removed after the failed rename";
}

TEST(LamaDirectMlTemporary, ExtensionIsReplacedByAUuidAndTmp) {
  const auto named = lama_directml_temporary_path("/pack/model_directml.onnx").filename().string();
  // 36 characters for the UUID's text and 4 for ".tmp"; the old "onnx" is gone.
  ASSERT_EQ(named.size(), std::string("model_directml.").size() + 36 + 4);
  EXPECT_TRUE(named.starts_with("model_directml."));
  EXPECT_TRUE(named.ends_with(".tmp"));
  // "model_directml." takes 15 characters, and the version digit is at index 14 of the UUID, after
  // 8 digits, a hyphen, 4 digits and another hyphen.
  EXPECT_EQ(named[15 + 14], '4') << "a version-4 UUID";
  // A name without an extension keeps its whole text and gets the UUID added after a dot.
  const auto bare = lama_directml_temporary_path("/pack/graph").filename().string();
  EXPECT_TRUE(bare.starts_with("graph."));
  EXPECT_TRUE(bare.ends_with(".tmp"));
  // Two calls for one destination give different names, so two preparations at once don't write to
  // the same temporary file.
  EXPECT_NE(lama_directml_temporary_path("/pack/graph"), lama_directml_temporary_path("/pack/graph"));
}

}  // namespace
}  // namespace ambrisa::ml
