// The SD 1.5 VAE encoder made deterministic, over stand-in graphs of its
// sampling step run on ONNX Runtime: the rewritten encoder returns the mean,
// graphs that moved away from the pinned shape are refused, and the derived
// file is kept, rebuilt or removed by its pin.
#include "ambrisa/ml/deterministic_vae_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ambrisa/ml/session.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
namespace field = onnx_field;
using testing::read_file;
using testing::write_file;

// Runs one 1x3x4x4 sample, 48 values, through a model file and returns a copy of its latent. On
// failure it records the error and returns an empty vector, so callers check the size before
// indexing.
std::vector<float> run_encoder(const fs::path& model, const std::vector<float>& sample) {
  auto session = create_onnx_session(model, {}, {"create: {}", "intra: {}", "inter: {}", "directml: {}", "load: {}"});
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return {};
  const TensorInput inputs[] = {TensorInput::floats("sample", {1, 3, 4, 4}, sample)};
  const std::string outputs[] = {"latent_sample"};
  auto result = session->run(inputs, outputs);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *(*result)[0].floats() : std::vector<float>{};
}

// Generates a graph with the Python script, leaves it on disk under the given name and also
// returns its bytes. The same name is overwritten on the next call.
std::string standin(const testing::TempFolder& dir, std::string_view name, const std::vector<std::string>& args = {}) {
  auto made = testing::make_standin_model("vae_encoder_standin.py", dir / name, args);
  EXPECT_TRUE(made) << made.error();
  return read_file(dir / name);
}

// Parses, rewrites and encodes in memory, without the file handling of
// prepare_deterministic_vae_encoder. The file tests hash this result as the pin, so the rewrite
// and the encoding must give the same bytes each time.
std::string derived_bytes(const std::string& source) {
  auto model = parse_onnx_model(source);
  EXPECT_TRUE(model) << model.error();
  EXPECT_TRUE(make_vae_encoder_deterministic(*model));
  return *encode_onnx_model(*model);
}

TEST(DeterministicVae, TheRewrittenEncoderReturnsTheMean) {
  testing::TempFolder dir("vae-mean");
  const std::string source = standin(dir, "model.onnx");
  write_file(dir / "deterministic.onnx", derived_bytes(source));
  auto model = parse_onnx_model(read_file(dir / "deterministic.onnx"));
  ASSERT_TRUE(model);
  const auto nodes = model->child(field::kModelGraph)->children(field::kGraphNode);
  // The node is looked up by name: the rewrite keeps the name and its place in the graph and
  // changes the operator.
  const auto sampling = std::find_if(nodes.begin(), nodes.end(), [](const OnnxMessage* n) {
    return n->string_field(field::kNodeName) == "/encoder/RandomNormalLike_0";
  });
  ASSERT_NE(sampling, nodes.end());
  // Identity passes its input through and takes no attributes, so those of the random operator
  // have to go as well.
  EXPECT_EQ((*sampling)->string_field(field::kNodeOpType), "Identity");
  EXPECT_TRUE((*sampling)->children(field::kNodeAttribute).empty());

  ASSERT_TRUE(testing::load_test_onnx_runtime());
  std::vector<float> sample(48);
  // Values from -20 to 27. Halving such floats is exact, which allows the strict comparison with
  // sample * 0.5 below.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<float>(i) - 20.0F;
  const auto drawn = run_encoder(dir / "model.onnx", sample);
  const auto mean = run_encoder(dir / "deterministic.onnx", sample);
  ASSERT_EQ(drawn.size(), sample.size());
  ASSERT_EQ(mean.size(), sample.size());
  std::size_t noisy = 0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    EXPECT_EQ(mean[i], sample[i] * 0.5F) << i;
    if (drawn[i] != sample[i] * 0.5F) ++noisy;
  }
  // Some of the 48 draws could round to the mean itself, so more than 40 differing values are
  // enough to show noise.
  EXPECT_GT(noisy, 40U) << "the shipped stand-in draws noise, so the rewrite is what removed it";
}

TEST(DeterministicVae, GraphsThatMovedAwayFromThePinnedShapeAreRefused) {
  testing::TempFolder dir("vae-refused");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rewrite is valid only if one sampling node exists and its input is a block of zeros. With
  // another constant, passing the input through would shift the mean, so such a graph is refused
  // and not adapted.
  const std::vector<Case> cases = {
      {{"--sampling-nodes", "2"}, "pinned SD 1.5 VAE graph expected one sampling node, found 2"},
      {{"--sampling-nodes", "0"}, "pinned SD 1.5 VAE graph expected one sampling node, found 0"},
      {{"--constant", "1"}, "pinned SD 1.5 VAE random node no longer follows a zero ConstantOfShape"},
  };
  for (const Case& c : cases) {
    auto model = parse_onnx_model(standin(dir, "case.onnx", c.args));
    ASSERT_TRUE(model);
    auto refused = make_vae_encoder_deterministic(*model);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), "curation provider failed: " + c.message);
  }
  auto model = parse_onnx_model(standin(dir, "model.onnx"));
  ASSERT_TRUE(model);
  // A deep enough copy to edit alone: the extra input goes into two_inputs, while model stays
  // whole for the last case.
  auto two_inputs = *model;
  for (OnnxMessage* node : two_inputs.child(field::kModelGraph)->children(field::kGraphNode)) {
    if (node->string_field(field::kNodeOpType) == "RandomNormalLike") {
      // A second input on the random node breaks the one-input shape that the rewrite expects.
      node->fields.push_back(OnnxField::length_delimited(field::kNodeInput, "zeros"));
    }
  }
  EXPECT_EQ(make_vae_encoder_deterministic(two_inputs).error().message(),
            "curation provider failed: pinned SD 1.5 VAE sampling node shape changed");
  // Removes the graph itself from the model, so this case has to come last.
  std::erase_if(model->fields, [](const OnnxField& f) { return f.number == field::kModelGraph; });
  EXPECT_EQ(make_vae_encoder_deterministic(*model).error().message(),
            "curation provider failed: SD 1.5 VAE graph has no graph body");
}

// Lays out a model pack with just the VAE encoder and pins that match it. Tests change pins_, the
// files or token_ and call prepare again.
class DeterministicVaeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = standin(dir_, "source.onnx");
    derived_ = derived_bytes(source_);
    pack_ = dir_ / "ambrisa-sd15-inpaint-v1";
    write_file(pack_ / "vae_encoder" / "model.onnx", source_);
    // Only the encoder's hash is replaced; the other artifacts keep their shipped pins although
    // their files are not there, so prepare must not look at them.
    for (ModelArtifact& artifact : pins_.artifacts) {
      if (artifact.relative_path.ends_with("/vae_encoder/model.onnx")) artifact.sha256 = platform::sha256_hex(source_);
    }
    pins_.sd15_deterministic_vae_sha256 = platform::sha256_hex(derived_);
  }

  // Builds the catalogue anew on each call, so changes a test makes to pins_ take effect at once.
  std::expected<std::string, MlError> prepare() {
    auto catalogue = ModelPackCatalogue::from_pins(pins_);
    EXPECT_TRUE(catalogue) << catalogue.error();
    return prepare_deterministic_vae_encoder(pack_, *catalogue, token_);
  }

  fs::path derived_path() const { return pack_ / "vae_encoder" / "model_ambrisa_deterministic.onnx"; }

  // Directory order is unspecified, hence the sort. Comparing the full list also catches temporary
  // files left behind by a derivation.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(pack_ / "vae_encoder")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempFolder dir_{"vae-file"};
  std::string source_;
  std::string derived_;
  fs::path pack_;
  ModelPackPins pins_ = shipped_model_pack_pins();
  platform::CancellationToken token_;
};

TEST_F(DeterministicVaeFile, DerivedOnceKeptWhilePinnedAndRebuiltWhenStale) {
  auto first = prepare();
  ASSERT_TRUE(first) << first.error().message();
  // The returned text is the hash of the derived graph, not its path.
  EXPECT_EQ(*first, pins_.sd15_deterministic_vae_sha256);
  EXPECT_EQ(read_file(derived_path()), derived_);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"model.onnx", "model_ambrisa_deterministic.onnx"}));

  // An unchanged write time shows that the second call did not write the file again, which equal
  // content alone could not prove.
  const auto written = fs::last_write_time(derived_path());
  auto kept = prepare();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(fs::last_write_time(derived_path()), written) << "a pinned derived graph is used unchanged";

  // Content that no longer matches the pin must be replaced, not reported as an error.
  write_file(derived_path(), "stale graph");
  auto rebuilt = prepare();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(read_file(derived_path()), derived_);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"model.onnx", "model_ambrisa_deterministic.onnx"}));
}

TEST_F(DeterministicVaeFile, PinMismatchesAndCancellationAreRefused) {
  // A well-formed hash that no graph here has: the derivation runs, its result fails the check and
  // must not stay in the folder.
  pins_.sd15_deterministic_vae_sha256 = std::string(64, 'b');
  auto mismatch = prepare();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "curation provider failed: deterministic SD 1.5 VAE graph does not match the pinned transformation");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.onnx"}) << "the unpinned result is removed";

  // The right pin is restored first, so the only fault left is the source, where one added space
  // changes the hash.
  pins_.sd15_deterministic_vae_sha256 = platform::sha256_hex(derived_);
  write_file(pack_ / "vae_encoder" / "model.onnx", source_ + " ");
  auto changed = prepare();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "curation provider failed: SD 1.5 inpainting artifact hash does not match the pinned version: model.onnx");
  EXPECT_FALSE(fs::exists(derived_path()));

  // With source and pin valid again, cancellation is the only reason left to refuse, and it must
  // leave no derived file.
  write_file(pack_ / "vae_encoder" / "model.onnx", source_);
  token_.cancel();
  auto cancelled = prepare();
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(fs::exists(derived_path()));
}

}  // namespace
}  // namespace ambrisa::ml
