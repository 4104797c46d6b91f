// The server's analysis planners over a real catalog: receipts read from the
// runtime root, profiles registered, one job per candidate with its payload
// and key, the candidates' rules, repeated passes and the receipts' refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "support/semantic_standins.hpp"
#include "projectors/analysis_scheduler.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using ambrisa::platform::Uuid;
using nlohmann::json;
using testing::CommandTest;
using testing::SeedAsset;

// A receipt as an installed pack carries it; the planner reads nothing else of the pack.
const json kSiglipReceipt = ambrisa::ml::testing::semantic_standin_receipt(
    {std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')});

const json kPetReceipt = {{"license", "Apache-2.0"},
                          {"profileVersion", "pets-1"},
                          {"detector", {{"model", "detector"}}},
                          {"recognizer", {{"model", "recognizer"}}}};

class AnalysisScheduler : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    runtime_ = scratch_ / "runtime";
    fs::create_directories(runtime_ / "models");
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(runtime_ / "models" / name) << text; }
  // A picture with a grid thumbnail of its current original.
  Uuid picture(const Uuid& source, const SeedAsset& spec = {}) {
    const Uuid asset = make_asset(source, spec);
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT asset_id, "
        "'grid', '/cache/' || asset_id::text || '/grid.webp', 10, original_blob_hash FROM assets WHERE asset_id = $1",
        {asset});
    return asset;
  }
  std::vector<std::string> queued(const std::string& kind) {
    std::vector<std::string> assets;
    for (const auto& row : sql("SELECT payload->>'assetId' AS a FROM jobs WHERE kind = $1 ORDER BY 1", {kind})) {
      assets.push_back(row.get<std::string>("a").value_or(""));
    }
    return assets;
  }
  fs::path runtime_;
};

TEST_F(AnalysisScheduler, SemanticAndPetJobsForTheirCandidates) {
  const Uuid source = make_source(scratch_);
  const Uuid plain = picture(source);
  const Uuid archived = picture(source, {.archived = true});
  const Uuid trashed = picture(source);
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  picture(source, {.media_kind = "video"});
  make_asset(source);                                 // no grid thumbnail
  picture(source, {.file_state = "missing"});         // no live source
  write("siglip2-base-224.json", kSiglipReceipt.dump());
  write("pet-recognition-v1.json", kPetReceipt.dump());

  ASSERT_TRUE(plan_semantic_backfill(pool(), space(), runtime_));
  ASSERT_TRUE(plan_pet_backfill(pool(), space(), runtime_));
  EXPECT_EQ(queued("analyze_semantic_asset"), std::vector<std::string>{plain.to_string()});
  std::vector<std::string> pets{plain.to_string(), archived.to_string()};
  std::sort(pets.begin(), pets.end());
  EXPECT_EQ(queued("analyze_pet_asset"), pets);

  const auto job = sql("SELECT deduplication_key, payload::text AS p FROM jobs WHERE kind = 'analyze_semantic_asset'");
  const std::string blob = sql("SELECT original_blob_hash FROM assets WHERE asset_id = $1", {plain})[0]
                               .get<std::string>("original_blob_hash")
                               .value();
  const std::string version = "siglip2-base-patch16-224-onnx-standin-1-r2";
  EXPECT_EQ(job[0].get<std::string>("deduplication_key").value(),
            "asset:" + plain.to_string() + ":blob:" + blob + ":provider:siglip2-base-onnx:profile:" + version);
  const json payload = json::parse(job[0].get<std::string>("p").value());
  EXPECT_EQ(payload, (json{{"assetId", plain.to_string()},
                           {"sourceBlob", blob},
                           {"previewPath", "/cache/" + plain.to_string() + "/grid.webp"},
                           {"analysisProfiles", {"85e36577-709f-4be5-9d44-6eb3a36f86bc"}},
                           {"profileRevision", version},
                           {"sourceRevision", blob},
                           {"queueClass", "backfill"}}));
  const auto pet_key = sql("SELECT deduplication_key FROM jobs WHERE kind = 'analyze_pet_asset' AND payload->>'assetId' = $1",
                           {plain.to_string()});
  EXPECT_EQ(pet_key[0].get<std::string>("deduplication_key").value(),
            "asset:" + plain.to_string() + ":blob:" + blob + ":pet-profile:pets-1");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM model_profiles WHERE space_id = $1", {space()})[0].get<std::int64_t>("n").value(), 3);

  // A second pass queues nothing new; a failed job of the original blocks the asset.
  ASSERT_TRUE(plan_semantic_backfill(pool(), space(), runtime_));
  ASSERT_TRUE(plan_pet_backfill(pool(), space(), runtime_));
  EXPECT_EQ(sql("SELECT count(*) AS n FROM jobs")[0].get<std::int64_t>("n").value(), 3);
  sql("UPDATE jobs SET state = 'failed' WHERE kind = 'analyze_pet_asset'");
  ASSERT_TRUE(plan_pet_backfill(pool(), space(), runtime_));
  EXPECT_EQ(sql("SELECT count(*) AS n FROM jobs WHERE kind = 'analyze_pet_asset'")[0].get<std::int64_t>("n").value(), 2);
}

TEST_F(AnalysisScheduler, ReceiptRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> siglip;
    std::optional<std::string> pet;
    std::string semantic_error;  // prefix
    std::string pet_error;       // prefix
  };
  json no_license = kPetReceipt;
  no_license["license"] = "MIT";
  json no_version = kPetReceipt;
  no_version.erase("profileVersion");
  json no_detector = kPetReceipt;
  no_detector.erase("detector");
  json no_recognizer = kPetReceipt;
  no_recognizer.erase("recognizer");
  const Case cases[] = {
      {"no receipts", std::nullopt, std::nullopt, "failed to read SigLIP2 receipt: No such file or directory",
       "failed to open pet receipt: No such file or directory"},
      {"not JSON", "{", "[", "invalid SigLIP2 receipt JSON: ", "invalid pet receipt: "},
      {"license", kSiglipReceipt.dump(), no_license.dump(), "", "pet receipt license is invalid"},
      {"version", kSiglipReceipt.dump(), no_version.dump(), "", "pet receipt profileVersion is missing"},
      {"detector", kSiglipReceipt.dump(), no_detector.dump(), "", "pet detector receipt is missing"},
      {"recognizer", kSiglipReceipt.dump(), no_recognizer.dump(), "", "pet recognizer receipt is missing"},
  };
  for (const Case& c : cases) {
    fs::remove(runtime_ / "models" / "siglip2-base-224.json");
    fs::remove(runtime_ / "models" / "pet-recognition-v1.json");
    if (c.siglip) write("siglip2-base-224.json", *c.siglip);
    if (c.pet) write("pet-recognition-v1.json", *c.pet);
    auto semantic = plan_semantic_backfill(pool(), space(), runtime_);
    if (c.semantic_error.empty()) {
      EXPECT_TRUE(semantic) << c.name << ": " << semantic.error();
    } else {
      ASSERT_FALSE(semantic) << c.name;
      EXPECT_TRUE(semantic.error().starts_with(c.semantic_error)) << c.name << ": " << semantic.error();
    }
    auto pet = plan_pet_backfill(pool(), space(), runtime_);
    ASSERT_FALSE(pet) << c.name;
    EXPECT_TRUE(pet.error().starts_with(c.pet_error)) << c.name << ": " << pet.error();
  }
}

}  // namespace
}  // namespace corbrin
