// The remote worker's pet and curation steps end to end: a real server over a
// real catalog on 127.0.0.1 and one remote worker run with stand-in pet and
// curation runtimes, through claim, preview and result, then the projector.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/library/context.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "projectors/projector_curation_results.hpp"
#include "projectors/projector_pet_results.hpp"
#include "remote_worker_setup.hpp"
#include "test_client.hpp"
#include "worker_test_images.hpp"

namespace corbrin {
namespace {

namespace remote = ambrisa::tessit::remote;
using ambrisa::platform::Uuid;
using nlohmann::json;

constexpr const char* kPetDetector = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
constexpr const char* kPetIdentity = "ff786f3a-a088-4418-a899-a82f063a092c";
constexpr const char* kQuality = "13000ff7-e66b-441f-ab49-b66375df7ebe";

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The version "v1" and the empty manifest repeat what the test inserts into model_profiles; keep
// the two in step, together with the capability names passed in.
json descriptor(const char* id, const char* capability) {
  return {{"modelProfileId", id}, {"capability", capability}, {"profileVersion", "v1"}, {"manifest", json::object()}};
}

// Finds one cat when the preview says "cat" in its comment, with a unit embedding.
class StandInPets : public remote::PetImageRuntime {
 public:
  // The outcome depends on the preview's bytes alone, and the float argument is ignored. Without
  // the marker the result still names both profiles and carries an empty list of detections.
  std::expected<json, std::string> analyse_pet_image(const std::filesystem::path& image, float) override {
    const std::string bytes = file_text(image);
    json detections = json::array();
    if (bytes.find("a cat") != std::string::npos) {
      std::vector<float> embedding(512, 0.0f);
      // A single 1 among 512 zeros gives length 1, whichever position is used.
      embedding[5] = 1.0f;
      // The four bounds all differ, so an edge stored in the wrong column would show up in the
      // test's comparison of left and bottom.
      detections.push_back({{"detectionIndex", 0}, {"species", "cat"}, {"confidence", 0.75}, {"left", 0.2},
                            {"top", 0.25}, {"right", 0.6}, {"bottom", 0.9}, {"embedding", embedding}});
    }
    return json{{"detectorProfile", descriptor(kPetDetector, "pet_detection")},
                {"identityProfile", descriptor(kPetIdentity, "pet_identity_embedding")},
                {"detections", detections}};
  }
};

// A quality signal only; it records what it was given.
class StandInCuration : public remote::CurationRuntime {
 public:
  // The result has no faces, so the quality signal is all there is to apply later. Its three
  // scores differ, which lets the test tell sharpness, 0.75, from the other two.
  std::expected<json, std::string> analyse_curation_asset(const std::string& source_blob,
                                                          const std::filesystem::path& image, const Uuid& asset,
                                                          const Uuid& space) override {
    // Joins the arguments with a word that shows whether the right preview arrived: "sharp" if the
    // file holds that marker, "?" if not. Each call overwrites the text of the one before.
    seen = source_blob + " " + asset.to_string() + " " + space.to_string() + " " +
           (file_text(image).find("sharp") != std::string::npos ? "sharp" : "?");
    return json{{"faceInstances", json::array()},
                {"quality", {{"profile", descriptor(kQuality, "zevir_quality")},
                             {"value", {{"overallScore", 0.5}, {"sharpnessScore", 0.75}, {"exposureScore", 0.25}}},
                             {"evidence", {{"by", "stand-in"}}}}}};
  }
  // Public so that the test can read it once the run has returned.
  std::string seen;
};

TEST(RemoteWorkerSteps, PetAndCurationJobsGoThroughClaimPreviewAndResult) {
  ambrisa::testsupport::MigratedDatabase database;
  auto catalog = Catalog::open(database.url());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ServerState state = testing::test_state();
  ASSERT_TRUE((*catalog)->ensure_space(state.space));
  state.catalog = *catalog;
  const auto temp = std::filesystem::temp_directory_path() / ("corbrin-steps-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(temp / "cache");
  state.library_context = std::make_shared<ambrisa::library::LibraryContext>((*catalog)->pool(), temp / "cache");
  testing::TestServer server(state);
  const std::string space = state.space.to_string();
  const auto& pool = (*catalog)->pool();
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);

  // Both model file sets, so the worker offers pet and curation work.
  testing::write_stand_in_files(temp / "runtime", testing::kSemanticWorkerFiles);
  testing::write_stand_in_files(temp / "runtime", testing::kPetWorkerFiles);
  // Two different strings of 64 characters stand as blob hashes, so a result filed under the other
  // asset's blob would be noticed.
  const std::string pet_blob(64, '1');
  const std::string curation_blob(64, '2');
  const std::string pet_asset = Uuid::random_v4().to_string();
  const std::string curation_asset = Uuid::random_v4().to_string();
  const json pet_payload = {{"assetId", pet_asset}, {"sourceBlob", pet_blob},
                            {"analysisProfiles", {kPetDetector, kPetIdentity}}};
  const json curation_payload = {{"assetId", curation_asset}, {"sourceBlob", curation_blob},
                                 {"analysisProfiles", {kQuality}}};
  // The placeholders are numbered by parameter and not by place in the text: in the assets
  // statement $3 is the space and serves both rows, while $2 and $5 are their blobs. One job of
  // each kind is enough, so fixed words do as deduplication keys.
  const std::vector<std::pair<const char*, ambrisa::db::Params>> statements = {
      {"INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
       "($1, $4, 'pet_detection', 'v1', '{}'), ($2, $4, 'pet_identity_embedding', 'v1', '{}'), "
       "($3, $4, 'zevir_quality', 'v1', '{}')",
       {std::string(kPetDetector), std::string(kPetIdentity), std::string(kQuality), space}},
      {"INSERT INTO blobs (blob_hash) VALUES ($1), ($2)", {pet_blob, curation_blob}},
      {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES "
       "($1, $3, $2, 'image'), ($4, $3, $5, 'image')",
       {pet_asset, pet_blob, space, curation_asset, curation_blob}},
      {"INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES "
       "(gen_random_uuid(), $1, 'analyze_pet_asset', 'pet', $2), "
       "(gen_random_uuid(), $1, 'analyze_curation_asset', 'curation', $3)",
       {space, ambrisa::db::Json{pet_payload.dump()}, ambrisa::db::Json{curation_payload.dump()}}},
  };
  for (const auto& [sql, params] : statements) {
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  ASSERT_TRUE(testing::store_preview(pool, temp / "cache", pet_asset, pet_blob, testing::test_jpeg("a cat")));
  ASSERT_TRUE(testing::store_preview(pool, temp / "cache", curation_asset, curation_blob, testing::test_jpeg("sharp")));

  const std::map<std::string, std::string> env = {{"AMBRISA_REMOTE_API_URL", server.url("")},
                                                  {"TESSIT_TOKEN", testing::kWorkerToken},
                                                  {"TESSIT_ID", Uuid::random_v4().to_string()},
                                                  {"TESSIT_NAME", "pets and curation"},
                                                  {"AMBRISA_RUNTIME_ROOT", (temp / "runtime").string()}};
  // The test keeps its own reference, so the object and its record outlive the runtimes handed to
  // the worker.
  auto curation = std::make_shared<StandInCuration>();
  remote::RemoteWorkerHooks hooks;
  hooks.env = testing::env_of(env);
  // Checks inside the hook that the files written above were recognised. EXPECT lets the hook go
  // on and return its runtimes even if they were not. The semantic runtime stays unset, in line
  // with the offer below.
  hooks.load_runtimes = [curation](const remote::RemoteWorkerConfig&, const remote::RemoteCapabilities& found) {
    EXPECT_TRUE(found.pet_files && found.analysis_files);
    remote::RemoteRuntimes runtimes;
    runtimes.pet = std::make_unique<StandInPets>();
    runtimes.curation = curation;
    return std::expected<remote::RemoteRuntimes, ambrisa::tessit::WorkerError>(std::move(runtimes));
  };
  hooks.offer = {.semantic = false, .curation = true, .pet = true};
  // One cycle claims one job of each kind; the second finds nothing left.
  int cycles = 0;
  // The counter lets two pauses pass and ends the run at the third.
  hooks.wait_or_interrupt = [&cycles](std::chrono::nanoseconds) { return ++cycles > 2; };
  hooks.temp_root = temp / "tmp";
  const auto end = remote::run_remote_worker(hooks);
  // Stops the test on a failed run, since the checks below need its results.
  ASSERT_TRUE(end) << end.error().message();

  // Folds both jobs into one string, with a fixed order by kind. In SQL a null in the
  // concatenation makes that job's text null and string_agg skips it, so a job without a progress
  // detail would be absent and the comparison would fail.
  auto jobs = (*conn)->query_one(
      "SELECT string_agg(kind || ' ' || state || ' ' || attempt_count || ' ' || progress_detail, ', ' ORDER BY kind) AS v "
      "FROM jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs->get<std::string>("v"),
            "analyze_curation_asset succeeded 1 Result accepted, analyze_pet_asset succeeded 1 Result accepted");
  // Shows that the worker passed on the blob, asset and space of the curation job, and the preview
  // stored for it.
  EXPECT_EQ(curation->seen, curation_blob + " " + curation_asset + " " + space + " sharp");
  // Throws if the folder was never created, so the check can't pass merely because the path is
  // absent.
  EXPECT_TRUE(std::filesystem::is_empty(temp / "tmp" / "ambrisa-worker")) << "no preview is left behind";

  // The parked pet result, once applied, is the stand-in's cat on the asset.
  EXPECT_EQ(apply_pending_pet_results(pool), 1u);
  auto cat = (*conn)->query_one(
      "SELECT asset_id::text || ' ' || species || ' ' || confidence || ' ' || bounds_left || ' ' || bounds_bottom AS v "
      "FROM asset_pet_detections");
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(*cat->get<std::string>("v"), pet_asset + " cat 0.75 0.2 0.9");
  // The parked bundle, once applied, is the stand-in's quality signal for the asset's original.
  EXPECT_EQ(apply_pending_curation_results(pool, nullptr), 1u);
  // The ->> operator takes the evidence value as plain text, without JSON quotes, so it can be
  // joined to the other columns.
  auto quality = (*conn)->query_one(
      "SELECT asset_id::text || ' ' || source_blob_hash || ' ' || sharpness_score || ' ' || (evidence->>'by') AS v "
      "FROM asset_quality_signals");
  ASSERT_TRUE(quality) << quality.error().message();
  // The blob hash ties the signal to the original that was analysed, and 0.75 is the sharpness
  // score, not the overall 0.5.
  EXPECT_EQ(*quality->get<std::string>("v"), curation_asset + " " + curation_blob + " 0.75 stand-in");

  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

}  // namespace
}  // namespace corbrin
