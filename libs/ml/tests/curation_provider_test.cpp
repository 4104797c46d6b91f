/*
 * Checks two curation providers through the common CurationProvider interface: the image tower,
 * which shares an already opened SigLIP2 embedder, and the adapter around the face provider. The
 * fixture opens that embedder over a generated model folder, and the tests derive a visual profile
 * from its receipt, open the tower and compare its bundle with what the embedder returns directly.
 * Releasing the provider also unloads the embedder's sessions, so the order of analyse, release
 * and analyse again matters. A second test changes one profile field at a time and expects a
 * refusal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/face_profiles.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// 64 hex digits, the length of a SHA-256 digest in text form. It is not derived from the preview,
// and analyze still succeeds with it.
std::string input_blob() { return std::string(64, 'c'); }

// Gives each test its own folder, receipt and embedder. Members are destroyed in reverse order, so
// embedder_ drops its reference before dir_ goes away; keep dir_ declared first.
class ImageTower : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use embedder_
  // without checking it for null.
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    auto root = testing::make_semantic_standin_root(dir_ / "runtime");
    ASSERT_TRUE(root) << root.error();
    auto receipt = read_siglip2_receipt(platform::Uuid::random_v4(), root->receipt);
    ASSERT_TRUE(receipt) << receipt.error().message();
    receipt_ = *receipt;
    auto embedder = Siglip2Embedder::open(root->paths, receipt_, root->pins);
    ASSERT_TRUE(embedder) << embedder.error().message();
    embedder_ = *embedder;
  }

  // A solid red PNG made by the vips tool from raw pixels.
  fs::path red_preview() {
    const auto ppm = dir_ / "red.ppm";
    {
      // The inner block closes the stream, so all pixels are on disk before vips reads the file.
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n40 30\n255\n";
      // Each pixel is the bytes 255, 0, 0, which makes 1200 pixels and 3600 bytes after the
      // header. The zeros are written as single characters because a string literal would end at
      // its first zero byte.
      for (int i = 0; i < 40 * 30; ++i) out << static_cast<char>(255) << '\0' << '\0';
    }
    const auto png = dir_ / "preview.png";
    const std::string line = "vips copy " + ppm.string() + " " + png.string() + " >/dev/null 2>&1";
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a path.
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return png;
  }

  TempFolder dir_{"image-tower"};
  ModelProfileDescriptor receipt_;
  std::shared_ptr<Siglip2Embedder> embedder_;
};

TEST_F(ImageTower, EmbedsThePreviewUnderItsVisualProfile) {
  const auto visual_id = platform::Uuid::random_v4();
  const ModelProfileDescriptor visual = visual_embedding_profile(receipt_, visual_id);
  EXPECT_EQ(visual.capability, "visual_embedding");
  EXPECT_EQ(visual.profile_version, receipt_.profile_version + "-visual-r1");
  EXPECT_EQ(visual.manifest, receipt_.manifest);
  auto tower = open_shared_image_tower(embedder_, visual);
  ASSERT_TRUE(tower) << tower.error().message();
  std::shared_ptr<CurationProvider> provider = *tower;
  EXPECT_EQ(provider->name(), "siglip2-image-embedder");
  EXPECT_EQ(provider->version(), visual.profile_version);
  ASSERT_EQ(provider->profiles().size(), 1U);
  EXPECT_EQ(provider->profiles()[0].model_profile_id, visual_id);

  const fs::path preview = red_preview();
  auto bundle = provider->analyze({input_blob(), preview, platform::Uuid::random_v4()});
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_TRUE(bundle->visual_embedding);
  EXPECT_EQ(bundle->visual_embedding->profile.model_profile_id, visual_id);
  EXPECT_EQ(bundle->visual_embedding->profile.capability, "visual_embedding");
  auto direct = embedder_->embed_image_file(preview);
  ASSERT_TRUE(direct);
  // Exact equality on floats: the tower must hand on the embedder's vector without rescaling or
  // rounding it.
  EXPECT_EQ(bundle->visual_embedding->value, direct->vector);
  auto red = embedder_->embed_text("red");
  ASSERT_TRUE(red);
  double similarity = 0;
  // The sum of products equals the cosine similarity when both vectors have unit length, so a
  // value near 1 means that the picture and the word point the same way.
  for (std::size_t i = 0; i < red->vector.size(); ++i) similarity += red->vector[i] * direct->vector[i];
  EXPECT_GT(similarity, 0.9);
  EXPECT_EQ(bundle->visual_embedding->evidence,
            (nlohmann::json{{"provider", "siglip2-image-embedder"},
                            {"dimensions", 768},
                            {"source", "shared-siglip2-image-tower"}}));
  // The tower fills the visual embedding alone; a value in one of these other slots would claim a
  // capability that its single profile does not cover.
  EXPECT_FALSE(bundle->copy_fingerprint || bundle->quality || bundle->face || bundle->face_identity);
  EXPECT_TRUE(bundle->face_instances.empty());
  // Success with an empty optional: a provider without landmarks reports "nothing to give", not an
  // error.
  EXPECT_EQ(provider->face_landmarks_in_file(preview).value(), std::nullopt);

  // The tower shares the embedder: releasing it frees the semantic sessions too.
  provider->release();
  EXPECT_FALSE(embedder_->sessions_loaded());
  // Release is not final: the next analyze succeeds although the sessions were unloaded just
  // before.
  EXPECT_TRUE(provider->analyze({input_blob(), preview, platform::Uuid::random_v4()}));

  auto missing = provider->analyze({input_blob(), dir_ / "gone.png", platform::Uuid::random_v4()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MlErrorKind::Io);
}

TEST_F(ImageTower, RefusesProfilesOutsideTheContract) {
  const ModelProfileDescriptor good = visual_embedding_profile(receipt_, platform::Uuid::random_v4());
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ModelProfileDescriptor&);
  };
  // Each case breaks one field. The dimension cases show that the value must be the JSON integer
  // 768: both 768.0 and the text "768" are refused.
  const std::vector<Case> cases = {
      {"semantic capability", [](ModelProfileDescriptor& p) { p.capability = "semantic_embedding"; }},
      {"blank version", [](ModelProfileDescriptor& p) { p.profile_version = " \t "; }},
      {"512 dimensions", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = 512; }},
      {"768 as a float", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = 768.0; }},
      {"768 as text", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = "768"; }},
      {"no dimensions", [](ModelProfileDescriptor& p) { p.manifest.erase("dimensions"); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not add up and each refusal has one cause.
    ModelProfileDescriptor profile = good;
    c.change(profile);
    auto refused = open_shared_image_tower(embedder_, profile);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), "curation provider output violates its model profile contract") << c.what;
  }
  // The count is 1 when the fixture's own pointer is the last one left; a reference kept by a
  // failed open would raise it.
  EXPECT_EQ(embedder_.use_count(), 1) << "a refused tower keeps no reference to the embedder";
  // The unchanged profile opens, so the refusals above come from the changes and not from the
  // setup.
  EXPECT_TRUE(open_shared_image_tower(embedder_, good));
}

TEST_F(ImageTower, FaceProviderAnswersThroughTheInterface) {
  const fs::path task = dir_ / "landmarker.task";
  // The temporary stream closes at the end of this statement, so the line is on disk before open
  // gets the path. It describes one face, which the counts of 1 below rely on.
  std::ofstream(task) << "face 0.1 0.1 0.4 0.6\n";
  auto face = FaceCurationProvider::open(AMBRISA_ML_LANDMARKER_STANDIN, task, face_curation_profile(buffalo_model_pins()),
                                         nullptr, nullptr);
  ASSERT_TRUE(face) << face.error().message();
  std::shared_ptr<CurationProvider> provider = as_curation_provider(*face);
  EXPECT_EQ(provider->name(), (*face)->name());
  EXPECT_EQ(provider->version(), (*face)->profile_version());
  ASSERT_EQ(provider->profiles().size(), (*face)->model_profiles().size());
  EXPECT_EQ(provider->profiles()[0].capability, "face_curation");

  const fs::path preview = red_preview();
  auto bundle = provider->analyze({input_blob(), preview, platform::Uuid::random_v4()});
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_TRUE(bundle->face);
  EXPECT_EQ(bundle->face->value.detected_face_count, 1U);
  EXPECT_FALSE(bundle->visual_embedding);
  auto meshes = provider->face_landmarks_in_file(preview);
  ASSERT_TRUE(meshes) << meshes.error().message();
  // Two layers to unwrap: the call succeeded, and it has landmarks to give, unlike the image
  // tower.
  ASSERT_TRUE(*meshes);
  EXPECT_EQ((*meshes)->size(), 1U);
  provider->release();
  // A null provider gives a null interface pointer instead of a wrapper around nothing.
  EXPECT_EQ(as_curation_provider(nullptr), nullptr);
}

}  // namespace
}  // namespace ambrisa::ml
