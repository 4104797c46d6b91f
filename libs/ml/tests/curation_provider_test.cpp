#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/face_profiles.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A provider that serves two profiles and whose version the test can change,
// for the enqueue paths that never run an analysis.
class TwoProfileProvider final : public CurationProvider {
 public:
  std::string name() const override { return "composite-curation"; }
  std::string version() const override { return version_; }
  std::vector<ModelProfileDescriptor> profiles() const override { return {a, b}; }
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest&) override {
    return std::unexpected(MlError::message("not run here"));
  }
  void release() override {}

  ModelProfileDescriptor a{platform::Uuid::random_v4(), "visual_embedding", "va", nlohmann::json::object()};
  ModelProfileDescriptor b{platform::Uuid::random_v4(), "zevir_quality", "vb", nlohmann::json::object()};
  std::string version_ = "siglip2-image-embedder:va+libvips-quality:vb";
};

class CurationEnqueue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "PREVIEW.webp") << "picture";
    input_ = {std::string(64, 'e'), dir_ / "PREVIEW.webp", platform::Uuid::random_v4(), platform::Uuid::random_v4()};
  }

  std::string text_of(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(db_.pool(), query, params);
  }
  void set_state(const platform::Uuid& job, const std::string& state) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE jobs SET state = $2 WHERE job_id = $1",
                                 {job, state}));
  }

  testsupport::MigratedDatabase db_;
  TempFolder dir_{"curation-enqueue"};
  AnalysisJobInput input_;
  std::shared_ptr<TwoProfileProvider> provider_ = std::make_shared<TwoProfileProvider>();
};

TEST_F(CurationEnqueue, LiveJobCarriesPayloadKeyAndRevisions) {
  auto live = enqueue_live_analysis(db_.pool(), provider_, input_);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->outcome, db::EnqueueOutcome::Inserted);
  const std::string a = provider_->a.model_profile_id.to_string();
  const std::string b = provider_->b.model_profile_id.to_string();
  const std::string asset = input_.asset_id.to_string();
  const nlohmann::json ids = {a, b};
  const nlohmann::json expected = {{"assetId", asset},
                                   {"sourceBlob", input_.source_blob},
                                   {"previewPath", input_.preview_path.string()},
                                   {"requestedProfiles", ids},
                                   {"force", true},
                                   {"analysisProfiles", ids},
                                   {"profileRevision", provider_->version_ + ":[\"" + a + "\",\"" + b + "\"]"},
                                   {"repairMissingResults", false},
                                   {"sourceRevision", input_.source_blob},
                                   {"queueClass", "live"},
                                   {"analysisInputTier", "preview"}};
  const std::string job = live->job_id.to_string();
  EXPECT_EQ(nlohmann::json::parse(text_of("SELECT payload FROM jobs WHERE job_id = $1::uuid", {job})), expected);
  EXPECT_EQ(text_of("SELECT kind FROM jobs WHERE job_id = $1::uuid", {job}), "analyze_curation_asset");
  EXPECT_EQ(text_of("SELECT space_id FROM jobs WHERE job_id = $1::uuid", {job}), input_.space_id.to_string());
  EXPECT_EQ(text_of("SELECT deduplication_key FROM jobs WHERE job_id = $1::uuid", {job}),
            "asset:" + asset + ":blob:" + input_.source_blob + ":provider:composite-curation:input:preview:profiles:" +
                a + "," + b);
}

TEST_F(CurationEnqueue, QueuePolicyOverRequestsInTurn) {
  const auto A = provider_->a.model_profile_id;
  const auto B = provider_->b.model_profile_id;
  struct Step {
    const char* what;
    std::vector<platform::Uuid> ids;
    bool force;
    bool repair;
    const char* version;        // provider version for this request
    const char* same_as;        // earlier step whose job stands for it, or nullptr for a new job
    db::EnqueueOutcome outcome;
    const char* then_state;     // state the job is moved to afterwards, or nullptr
  };
  using O = db::EnqueueOutcome;
  const std::vector<Step> steps = {
      {"fresh asset", {A, B}, false, false, "v1", nullptr, O::Inserted, nullptr},
      {"same request while queued", {A, B}, false, false, "v1", "fresh asset", O::Existing, nullptr},
      {"repair while the ordinary job is queued", {A, B}, false, true, "v1", "fresh asset", O::Existing, "succeeded"},
      {"unchanged revision after success", {A, B}, false, false, "v1", "fresh asset", O::Existing, nullptr},
      {"repair after success", {A, B}, false, true, "v1", nullptr, O::Inserted, "succeeded"},
      {"changed profile", {A, B}, false, false, "v2", nullptr, O::Inserted, "failed"},
      {"unforced after a failure", {A, B}, false, false, "v2", "changed profile", O::ExistingFailed, nullptr},
      {"forced after a failure", {A, B}, true, false, "v2", nullptr, O::Inserted, nullptr},
      {"other order is another key", {B, A}, false, false, "v2", nullptr, O::Inserted, nullptr},
      {"repeated id", {A, A}, false, false, "v2", nullptr, O::Inserted, nullptr},
  };
  std::map<std::string, platform::Uuid> jobs;
  for (const Step& s : steps) {
    provider_->version_ = s.version;
    auto result = enqueue_asset_analysis_jobs(db_.pool(), provider_, input_, s.ids, "backfill", s.force, s.repair);
    ASSERT_TRUE(result) << s.what << ": " << result.error().message();
    EXPECT_EQ(result->outcome, s.outcome) << s.what;
    EXPECT_EQ(result->reused(), s.outcome != O::Inserted) << s.what;
    if (s.same_as != nullptr) {
      EXPECT_EQ(result->job_id, jobs.at(s.same_as)) << s.what;
    } else {
      for (const auto& [name, id] : jobs) EXPECT_NE(result->job_id, id) << s.what << " vs " << name;
    }
    jobs.emplace(s.what, result->job_id);
    if (s.then_state != nullptr) set_state(result->job_id, s.then_state);
  }
  const std::string repair = jobs.at("repair after success").to_string();
  EXPECT_EQ(text_of("SELECT payload->>'profileRevision' FROM jobs WHERE job_id = $1::uuid", {repair}),
            "v1:[\"" + A.to_string() + "\",\"" + B.to_string() + "\"]:missing-result-repair-v1");
  EXPECT_EQ(text_of("SELECT count(DISTINCT deduplication_key) FROM jobs WHERE payload->>'profileRevision' LIKE 'v1:%'"),
            "1");
  const std::string repeated = jobs.at("repeated id").to_string();
  EXPECT_TRUE(text_of("SELECT deduplication_key FROM jobs WHERE job_id = $1::uuid", {repeated})
                  .ends_with(":profiles:" + A.to_string() + "," + A.to_string()));
  EXPECT_EQ(text_of("SELECT payload->'requestedProfiles' = payload->'analysisProfiles' AND "
                    "jsonb_array_length(payload->'analysisProfiles') = 2 FROM jobs WHERE job_id = $1::uuid",
                    {repeated}),
            "true");
}

TEST_F(CurationEnqueue, RefusalsWriteNothing) {
  fs::create_directories(dir_ / "grid.jpg");
  struct Case {
    const char* what;
    fs::path preview;
    std::vector<platform::Uuid> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing preview", dir_ / "gone.jpg", {provider_->a.model_profile_id},
       "curation preview is missing: " + (dir_ / "gone.jpg").string()},
      {"folder preview", dir_ / "grid.jpg", {provider_->a.model_profile_id},
       "curation preview is missing: " + (dir_ / "grid.jpg").string()},
      {"no profile", input_.preview_path, {}, "curation provider produced no capabilities"},
      {"unknown profile", input_.preview_path, {provider_->a.model_profile_id, platform::Uuid::random_v4()},
       "curation provider produced no capabilities"},
  };
  for (const Case& c : cases) {
    auto in = input_;
    in.preview_path = c.preview;
    auto refused = enqueue_asset_analysis_jobs(db_.pool(), provider_, in, c.ids, "live", false, false);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
  }
  const fs::path odd = dir_ / std::string("\xFF.jpg");
  std::ofstream(odd) << "picture";
  auto in = input_;
  in.preview_path = odd;
  auto refused = enqueue_live_analysis(db_.pool(), provider_, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlErrorKind::Json);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(text_of("SELECT count(*) FROM jobs"), "0");
}

std::string input_blob() { return std::string(64, 'c'); }

class ImageTower : public ::testing::Test {
 protected:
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
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n40 30\n255\n";
      for (int i = 0; i < 40 * 30; ++i) out << static_cast<char>(255) << '\0' << '\0';
    }
    const auto png = dir_ / "preview.png";
    const std::string line = "vips copy " + ppm.string() + " " + png.string() + " >/dev/null 2>&1";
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
  EXPECT_EQ(bundle->visual_embedding->value, direct->vector);
  auto red = embedder_->embed_text("red");
  ASSERT_TRUE(red);
  double similarity = 0;
  for (std::size_t i = 0; i < red->vector.size(); ++i) similarity += red->vector[i] * direct->vector[i];
  EXPECT_GT(similarity, 0.9);
  EXPECT_EQ(bundle->visual_embedding->evidence,
            (nlohmann::json{{"provider", "siglip2-image-embedder"},
                            {"dimensions", 768},
                            {"source", "shared-siglip2-image-tower"}}));
  EXPECT_FALSE(bundle->copy_fingerprint || bundle->quality || bundle->face || bundle->face_identity);
  EXPECT_TRUE(bundle->face_instances.empty());
  EXPECT_EQ(provider->face_landmarks_in_file(preview).value(), std::nullopt);

  // The tower shares the embedder: releasing it frees the semantic sessions too.
  provider->release();
  EXPECT_FALSE(embedder_->sessions_loaded());
  EXPECT_TRUE(provider->analyze({input_blob(), preview, platform::Uuid::random_v4()}));

  auto missing = provider->analyze({input_blob(), dir_ / "gone.png", platform::Uuid::random_v4()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MlErrorKind::Io);
}

TEST_F(ImageTower, RefusesProfilesOutsideTheContract) {
  const ModelProfileDescriptor good = visual_embedding_profile(receipt_, platform::Uuid::random_v4());
  struct Case {
    const char* what;
    void (*change)(ModelProfileDescriptor&);
  };
  const std::vector<Case> cases = {
      {"semantic capability", [](ModelProfileDescriptor& p) { p.capability = "semantic_embedding"; }},
      {"blank version", [](ModelProfileDescriptor& p) { p.profile_version = " \t "; }},
      {"512 dimensions", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = 512; }},
      {"768 as a float", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = 768.0; }},
      {"768 as text", [](ModelProfileDescriptor& p) { p.manifest["dimensions"] = "768"; }},
      {"no dimensions", [](ModelProfileDescriptor& p) { p.manifest.erase("dimensions"); }},
  };
  for (const Case& c : cases) {
    ModelProfileDescriptor profile = good;
    c.change(profile);
    auto refused = open_shared_image_tower(embedder_, profile);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), "curation provider output violates its model profile contract") << c.what;
  }
  EXPECT_EQ(embedder_.use_count(), 1) << "a refused tower keeps no reference to the embedder";
  EXPECT_TRUE(open_shared_image_tower(embedder_, good));
}

TEST_F(ImageTower, FaceProviderAnswersThroughTheInterface) {
  const fs::path task = dir_ / "landmarker.task";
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
  ASSERT_TRUE(*meshes);
  EXPECT_EQ((*meshes)->size(), 1U);
  provider->release();
  EXPECT_EQ(as_curation_provider(nullptr), nullptr);
}

}  // namespace
}  // namespace ambrisa::ml
