// The zevir quality scores against hand-computed values and a measurement by
// libvips of a picture made by ffmpeg; the composite provider's merge, face
// renumbering and refusals with stand-in members; and the bring-up of the
// local curation services over runtime roots made by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/curation_bundle_check.hpp"
#include "ambrisa/ml/libvips_quality.hpp"
#include "ambrisa/platform/process.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// The overall score weighs sharpness by 0.8 and exposure by 0.2. For the fourth row that is 0.8 *
// 0.3 + 0.2 * 0.5646 = 0.3529, and with no sharpness, as in the first row, only 0.2 * 0.9973 =
// 0.1995 remains.
TEST(ZevirQuality, ScoresFollowTheFormula) {
  struct Case {
    float sobel, p01, p50, p99;
    float overall, sharpness, exposure;
  };
  const Case cases[] = {
      {0, 128, 128, 128, 0.1995F, 0, 0.9973F},  // uniform mid grey
      {0, 0, 0, 0, 0.03F, 0, 0.15F},            // black
      {0, 255, 255, 255, 0.03F, 0, 0.15F},      // white
      {12, 4, 96, 255, 0.3529F, 0.3F, 0.5646F},
      {55, 4, 96, 255, 0.8F + 0.2F * 0.5646F, 1.0F, 0.5646F},
  };
  for (const Case& c : cases) {
    const QualityScores s = score_preview_quality(c.sobel, c.p01, c.p50, c.p99);
    // The expected overall and exposure values are rounded to four decimals, hence the wider
    // tolerance than for sharpness.
    EXPECT_NEAR(s.overall, c.overall, 1e-4) << c.sobel << " " << c.p50;
    EXPECT_NEAR(s.sharpness, c.sharpness, 1e-6);
    EXPECT_NEAR(s.exposure, c.exposure, 1e-4);
  }
}

// Has ffmpeg draw one frame of a generated source into the given path and returns that path, so
// the call can stand inside a request. A failed run is recorded through EXPECT and the path is
// still returned. The test machine needs an ffmpeg that can be started by its bare name.
fs::path picture(const fs::path& path, const std::string& source) {
  platform::ProcessRequest ffmpeg;
  ffmpeg.program = "ffmpeg";
  ffmpeg.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", path.string()};
  ffmpeg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto made = platform::run_process(ffmpeg);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : made.error().message);
  return path;
}

TEST(ZevirQuality, ProviderMeasuresAPreviewWithLibvips) {
  testing::TempFolder dir("zevir-quality");
  const fs::path vips = dir / "libvips/bin/vips";
  // The vips file does not exist yet, so the provider refuses to open even with a matching
  // capability.
  EXPECT_EQ(open_zevir_quality_provider(vips, zevir_quality_profile(platform::Uuid::random_v4())).error().message(),
            "curation provider output violates its model profile contract");
  fs::create_directories(vips.parent_path());
  // A file with any content is enough for opening. It holds plain text, so the measurements below
  // cannot come from running it.
  std::ofstream(vips) << "program";
  // Now the file exists, so only the foreign capability can cause the refusal.
  auto other = zevir_quality_profile(platform::Uuid::random_v4());
  other.capability = "visual_embedding";
  EXPECT_FALSE(open_zevir_quality_provider(vips, other));

  auto provider = open_zevir_quality_provider(vips, zevir_quality_profile(*platform::Uuid::parse(kZevirQualityProfileId)));
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ((*provider)->version(), "libvips-8.18.6-sobel-percentile-v2");
  // 0x80 is 128 in each channel, the uniform mid grey of the first row in the formula test, so
  // sharpness 0 and exposure 0.9973 are expected again.
  const fs::path grey = picture(dir / "grey.png", "color=c=0x808080:s=640x480");
  auto bundle = (*provider)->analyze({"blob", grey, platform::Uuid::random_v4()});
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_TRUE(bundle->quality);
  EXPECT_NEAR(bundle->quality->value.sharpness_score, 0.0F, 1e-6);
  EXPECT_NEAR(bundle->quality->value.exposure_score, 0.9973F, 1e-3);
  EXPECT_EQ(bundle->quality->evidence["p50"], 128.0);
  EXPECT_FALSE(bundle->visual_embedding);

  const fs::path edges = picture(dir / "edges.png", "testsrc=s=640x480");
  auto busy = (*provider)->analyze({"blob", edges, platform::Uuid::random_v4()});
  ASSERT_TRUE(busy);
  // The test pattern has edges but no hand-computed score, so only a lower bound is checked.
  EXPECT_GT(busy->quality->value.sharpness_score, 0.1F);

  // The path given is a directory: a path that exists but is no file is also reported as missing.
  EXPECT_EQ((*provider)->analyze({"blob", dir.path(), platform::Uuid::random_v4()}).error().message(),
            "curation preview is missing: " + dir.path().string());
  const fs::path junk = dir / "junk.png";
  std::ofstream(junk) << "not a picture";
  // This file exists but cannot be decoded. Only the start of the message is compared, as the rest
  // gives the cause.
  EXPECT_TRUE((*provider)->analyze({"blob", junk, platform::Uuid::random_v4()})
                  .error()
                  .message()
                  .starts_with("curation provider failed: "));
}

// A member that answers with a fixed bundle for its profiles.
class Member final : public CurationProvider {
 public:
  Member(std::string name, std::vector<ModelProfileDescriptor> profiles, CurationSignalBundle bundle)
      : name_(std::move(name)), profiles_(std::move(profiles)), bundle_(std::move(bundle)) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "v" + name_; }
  std::vector<ModelProfileDescriptor> profiles() const override { return profiles_; }
  // Ignores the request, so tests may pass a path such as "/p" that is never opened, and counts
  // the call so that a test can see whether the member was asked.
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest&) override {
    ++calls;
    return bundle_;
  }
  void release() override { ++releases; }
  int calls = 0;
  int releases = 0;

 private:
  std::string name_;
  std::vector<ModelProfileDescriptor> profiles_;
  CurationSignalBundle bundle_;
};

// Every call draws a new random id, so a test must keep the descriptor and hand the same one to
// the member and to its bundle for the two to match.
ModelProfileDescriptor profile_of(const std::string& capability) {
  return {platform::Uuid::random_v4(), capability, "1", nlohmann::json::object()};
}

// Only the overall score varies; the other two stay at 0.5, so a refusal can be traced to that one
// value.
CurationSignalBundle quality_bundle(const ModelProfileDescriptor& profile, float overall) {
  CurationSignalBundle b;
  b.quality = FeatureOutput<AssetQualitySignals>{profile, {overall, 0.5F, 0.5F}, {}};
  return b;
}

TEST(CompositeCuration, MergesServingMembersAndRefusesDuplicates) {
  const auto q = profile_of("zevir_quality");
  const auto v = profile_of("visual_embedding");
  CurationSignalBundle visual;
  visual.visual_embedding = FeatureOutput<std::vector<float>>{v, std::vector<float>(8, 0.25F), {}};
  auto a = std::make_shared<Member>("a", std::vector{v}, visual);
  auto b = std::make_shared<Member>("b", std::vector{q}, quality_bundle(q, 0.7F));
  auto composite = compose_curation_providers({a, b});
  ASSERT_TRUE(composite);
  // The version joins name:version of each member with "+", in the order they were passed.
  EXPECT_EQ((*composite)->version(), "a:va+b:vb");
  ASSERT_EQ((*composite)->profiles().size(), 2U);

  auto both = (*composite)->analyze({"blob", "/p", platform::Uuid::random_v4()});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE(both->visual_embedding && both->quality);
  const std::vector<platform::Uuid> only_quality{q.model_profile_id};
  auto one = (*composite)->analyze_profiles({"blob", "/p", platform::Uuid::random_v4()}, only_quality);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->visual_embedding);
  // The single call comes from analyze() above; the request limited to the quality profile added
  // none.
  EXPECT_EQ(a->calls, 1) << "a member serving none of the requested profiles is not asked";

  // Composing two members for the same profile succeeds. The conflict is only reported once
  // analyze() has two quality results to merge.
  auto twice = compose_curation_providers({b, std::make_shared<Member>("c", std::vector{q}, quality_bundle(q, 0.1F))});
  EXPECT_EQ((*twice)->analyze({"blob", "/p", platform::Uuid::random_v4()}).error().message(),
            "more than one Provider produced the same curation capability");
  // In single precision 1.0000001F is the next value above 1, so this shows that the upper limit
  // is exactly 1, with no tolerance.
  auto bad = compose_curation_providers({std::make_shared<Member>("d", std::vector{q}, quality_bundle(q, 1.0000001F))});
  EXPECT_EQ((*bad)->analyze({"blob", "/p", platform::Uuid::random_v4()}).error().message(),
            "curation provider output violates its model profile contract: invalid capability/profile/value: "
            "capability=zevir_quality, profile=" +
                q.model_profile_id.to_string() + ", validValue=false");
  // An id that no member serves is an error and not an empty bundle, with the same message as
  // composing no members at all.
  const std::vector<platform::Uuid> unknown{platform::Uuid::random_v4()};
  EXPECT_EQ((*composite)->analyze_profiles({"blob", "/p", platform::Uuid::random_v4()}, unknown).error().message(),
            "curation provider produced no capabilities");
  EXPECT_EQ(compose_curation_providers({}).error().message(), "curation provider produced no capabilities");
  (*composite)->release();
  // One release() on the composite reaches both members once.
  EXPECT_EQ(a->releases + b->releases, 2);
}

TEST(CompositeCuration, RenumberingMakesFaceIndexesDistinctAndTiesIdentities) {
  // Builds faces that differ only in their index and returns the indexes in the original face
  // order, which renumbering must keep.
  const auto renumbered = [](std::vector<std::uint16_t> indexes) {
    CurationSignalBundle b;
    for (auto i : indexes) b.face_instances.push_back({0.1F, 0.1F, 0.2F, 0.2F, i, 5});
    renumber_face_instances(b);
    std::vector<std::uint16_t> out;
    for (const auto& f : b.face_instances) out.push_back(f.face_index);
    return out;
  };
  // The first face to use an index keeps it, and a later one moves up to one not yet taken. Here
  // the second 0 becomes 1, so the third face finds its own 1 occupied and becomes 2.
  EXPECT_EQ(renumbered({0, 0, 1}), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(renumbered({5, 5}), (std::vector<std::uint16_t>{5, 6}));
  EXPECT_EQ(renumbered({3, 1, 3}), (std::vector<std::uint16_t>{3, 1, 4}));

  CurationSignalBundle b;
  // Both faces start with index 0; the last number is the landmark count, 5 and 478.
  b.face_instances = {{0.1F, 0.1F, 0.2F, 0.2F, 0, 5}, {0.3F, 0.3F, 0.4F, 0.4F, 0, 478}};
  b.face_identity = FeatureOutput<std::vector<FaceIdentityEmbedding>>{profile_of("face_identity_embedding"), {}, {}};
  b.face_identity->value.resize(1);
  // "7" matches neither face, so the "1" expected below must have been written by the renumbering.
  b.face_identity->value[0].face_instance_id = "7";
  renumber_face_instances(b);
  EXPECT_EQ(b.face_identity->value[0].face_instance_id, "1") << "the face with 478 landmarks, renumbered to 1";
}

// Runs one set of inputs through growing runtime contents, so the order of the steps matters: no
// files, the image model without the vips program, both together, and finally a lone face
// detector.
TEST(LocalAiServices, FilesPresentDecideTheMembers) {
  ASSERT_TRUE(testing::load_test_onnx_runtime());
  testing::TempFolder dir("local-ai");
  LocalAiServiceInputs inputs;
  inputs.runtime_root = dir / "empty";
  inputs.vips_program = dir / "vips";
  auto nothing = start_local_ai_services(inputs);
  ASSERT_TRUE(nothing);
  // Two levels are checked: the start succeeded, but it holds no services. An empty runtime root
  // is not an error.
  EXPECT_FALSE(*nothing);

  auto pack = testing::make_semantic_standin_root(dir / "semantic");
  ASSERT_TRUE(pack) << pack.error();
  inputs.runtime_root = pack->root;
  inputs.siglip2_pins = pack->pins;
  // The image model is present but the vips program is not, and the start fails as a whole where
  // it could have run with one member.
  EXPECT_EQ(start_local_ai_services(inputs).error(), "curation provider output violates its model profile contract");
  std::ofstream(inputs.vips_program) << "program";
  auto services = start_local_ai_services(inputs);
  ASSERT_TRUE(services && *services) << (services ? "nothing" : services.error());
  ASSERT_EQ((*services)->members().size(), 2U);
  // Only the suffix of this version is fixed, so the composite's expected version is built from
  // what the member reports. The image embedder comes first and the quality member second.
  const std::string receipt_version = (*services)->members()[0]->version();
  EXPECT_TRUE(receipt_version.ends_with("-visual-r1")) << receipt_version;
  EXPECT_EQ((*services)->version(),
            "siglip2-image-embedder:" + receipt_version + "+libvips-quality:libvips-8.18.6-sobel-percentile-v2");
  auto bundle = (*services)->analyze({"blob", picture(dir / "p.png", "testsrc=s=96x64"), platform::Uuid::random_v4()});
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_TRUE(bundle->visual_embedding && bundle->quality);

  // One face weight alone fails the whole set.
  const fs::path detector = pack->root / "models/face-identity/buffalo-l/det_10g.onnx";
  fs::create_directories(detector.parent_path());
  std::ofstream(detector) << "weights";
  // The same inputs started successfully before the detector was added. Half a face set is thus an
  // error, and the services do not start without face support.
  EXPECT_EQ(start_local_ai_services(inputs).error(), "InsightFace requires both SCRFD-10G and ResNet50 weights");
}

}  // namespace
}  // namespace ambrisa::ml
