// The server's curation runtime over a real catalog: re-analysis of a
// curation group through the command endpoint, and the curation planner of
// the analysis scheduler (backfill on grid thumbnails, face repair on
// previews). The runtime's provider only names its profiles: both paths read
// nothing else of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "command_fixture.hpp"
#include "projectors/analysis_scheduler.hpp"
#include "support/curation_standins.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
namespace ml = ambrisa::ml;
using ambrisa::platform::Uuid;
using nlohmann::json;
using testing::CommandTest;

const Uuid kVisual = *Uuid::parse("d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72");
const Uuid kQuality = *Uuid::parse("13000ff7-e66b-441f-ab49-b66375df7ebe");
const Uuid kFace = *Uuid::parse("8e63731c-25b2-42cd-9fb9-c623fa540191");
const Uuid kIdentity = *Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");

std::shared_ptr<const ambrisa::tessit::CurationRuntime> runtime_of(std::vector<std::pair<Uuid, std::string>> named) {
  std::vector<ml::ModelProfileDescriptor> profiles;
  for (auto& [id, capability] : named) profiles.push_back({id, capability, "1", json{{"model", capability}}});
  return std::make_shared<ambrisa::tessit::CurationRuntime>(std::make_shared<ml::testing::ProfileOnlyProvider>(std::move(profiles), "server-test", "7"));
}

// A profile list as the catalog writes a JSON array back as text.
std::string profile_list(const std::vector<Uuid>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i].to_string() + "\"";
  return out + "]";
}

std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class ServerCuration : public CommandTest {
 protected:
  void restart_with(std::shared_ptr<const ambrisa::tessit::CurationRuntime> runtime) {
    server_.reset();
    state_.local_ai_services = std::move(runtime);
    server_ = std::make_unique<testing::TestServer>(state_);
  }
  // A thumbnail row of the asset's current original; the file is written when asked.
  fs::path thumbnail(const Uuid& asset, const std::string& tier, bool write_file) {
    const fs::path file = scratch_ / "cache" / asset.to_string() / (tier + ".webp");
    if (write_file) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "webp";
    }
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT asset_id, "
        "$2, $3, 4, original_blob_hash FROM assets WHERE asset_id = $1",
        {asset, tier, file.string()});
    return file;
  }
  Uuid group(const std::vector<Uuid>& members) {
    const Uuid profile = Uuid::random_v4();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, $2, "
        "'curation', $1::text, '{}'::jsonb)",
        {profile, space()});
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, merge_feasibility, "
        "recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES ($1, $2, $3, 'burst', 'keep_best', "
        "'not_worthwhile', $4, 0.9, 10)",
        {id, space(), profile, members.front()});
    for (std::size_t i = 0; i < members.size(); ++i) {
      sql("INSERT INTO curation_group_assets (group_id, space_id, asset_id, role, rank, reasons) VALUES ($1, $2, $3, "
          "$4, $5, '[]'::jsonb)",
          {id, space(), members[i], std::string(i == 0 ? "recommended" : "remove_candidate"),
           static_cast<std::int32_t>(i)});
    }
    return id;
  }
  // "asset tier class repair profiles" of every curation job, by asset then tier.
  std::vector<std::string> curation_jobs() {
    std::vector<std::string> out;
    for (const auto& row :
         sql("SELECT concat_ws(' ', payload->>'assetId', payload->>'analysisInputTier', payload->>'queueClass', "
             "payload->>'repairMissingResults', payload->>'analysisProfiles') AS j FROM jobs WHERE kind = "
             "'analyze_curation_asset' ORDER BY payload->>'assetId', payload->>'analysisInputTier'")) {
      out.push_back(row.get<std::string>("j").value_or(""));
    }
    return out;
  }
};

TEST_F(ServerCuration, ReanalysisThroughTheEndpoint) {
  const Uuid source = make_source(scratch_);
  const Uuid first = make_asset(source), second = make_asset(source);
  const Uuid pending = group({first, second});
  struct Case {
    json input;
    long status;
    std::string body;
  };
  // Without the runtime every call is refused before its input is read.
  const std::string unconfigured = error_body("conflict", "server curation runtime is not configured");
  for (const Case& c : {Case{{{"groupId", "bad"}}, 409, unconfigured},
                        Case{{{"groupId", pending.to_string()}}, 409, unconfigured}}) {
    const auto response = post("reanalyze_curation_group", c.input.dump());
    EXPECT_EQ(response.status, c.status) << c.input;
    EXPECT_EQ(response.body, c.body);
  }

  restart_with(runtime_of({{kVisual, "visual_embedding"}, {kFace, "face_curation"}}));
  thumbnail(first, "preview", true);
  const Uuid dismissed = group({first});
  sql("UPDATE curation_groups SET review_state = 'dismissed' WHERE group_id = $1", {dismissed});
  const std::string gone = error_body("conflict", "curation group is no longer pending");
  const Case cases[] = {
      {json::object(), 400, error_body("invalid_request", "groupId is required")},
      {{{"groupId", "bad"}}, 400, error_body("invalid_request", "groupId must be a UUID")},
      {{{"groupId", Uuid::random_v4().to_string()}}, 409, gone},
      {{{"groupId", dismissed.to_string()}}, 409, gone},
      // The second member has no preview and its only file is not on disk.
      {{{"groupId", pending.to_string()}}, 409, error_body("conflict", "curation source is unavailable")},
  };
  for (const Case& c : cases) {
    const auto response = post("reanalyze_curation_group", c.input.dump());
    EXPECT_EQ(response.status, c.status) << c.input;
    EXPECT_EQ(response.body, c.body) << c.input;
  }
  EXPECT_TRUE(curation_jobs().empty());  // nothing queued before every member had its input

  // The second member's original file is on disk: it is the input.
  const auto files = sql("SELECT relative_path FROM asset_sources WHERE asset_id = $1", {second});
  const fs::path original = scratch_ / files[0].get<std::string>("relative_path").value_or("");
  fs::create_directories(original.parent_path());
  std::ofstream(original) << std::string(1000, 'j');
  // The length and modification time the catalog observed.
  const timespec observed[2] = {{0, 5}, {0, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), observed, 0), 0);
  EXPECT_EQ(call("reanalyze_curation_group", {{"groupId", pending.to_string()}}), 2);
  const std::string profiles = profile_list({kVisual, kFace});
  std::vector<std::string> expected = {first.to_string() + " preview live false " + profiles,
                                       second.to_string() + " custom live false " + profiles};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(curation_jobs(), expected);
  // Asked again while those jobs wait: the queue's own jobs stand for the request.
  EXPECT_EQ(call("reanalyze_curation_group", {{"groupId", pending.to_string()}}), 2);
  EXPECT_EQ(curation_jobs().size(), 2U);
}

TEST_F(ServerCuration, PlannerBackfillsThenRepairsSkippedFaces) {
  const auto runtime = runtime_of({{kVisual, "visual_embedding"},
                                   {kQuality, "zevir_quality"},
                                   {kFace, "face_curation"},
                                   {kIdentity, "face_identity_embedding"}});
  const Uuid source = make_source(scratch_);
  const Uuid plain = make_asset(source);
  thumbnail(plain, "grid", true);
  const Uuid archived = make_asset(source, {.archived = true});
  thumbnail(archived, "grid", true);
  const Uuid file_gone = make_asset(source);
  thumbnail(file_gone, "grid", false);  // its row stays, its file does not: no job, no line
  const Uuid missing = make_asset(source, {.file_state = "missing"});
  thumbnail(missing, "grid", true);
  make_asset(source);  // no grid thumbnail

  ASSERT_TRUE(plan_curation_backfill(pool(), space(), *runtime));
  EXPECT_EQ(sql("SELECT model_profile_id FROM model_profiles WHERE space_id = $1 AND model_profile_id = ANY($2::uuid[])",
                {space(), "{" + kVisual.to_string() + "," + kQuality.to_string() + "," + kFace.to_string() + "," +
                              kIdentity.to_string() + "}"})
                .size(),
            4U);
  const std::string all = profile_list({kVisual, kQuality, kFace, kIdentity});
  std::vector<std::string> expected = {plain.to_string() + " grid backfill true " + all,
                                       archived.to_string() + " grid backfill true " + all};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(curation_jobs(), expected);

  // A picture whose face signal skipped faces is sent again on its preview, once per original.
  const Uuid faces = make_asset(source);
  thumbnail(faces, "preview", true);
  sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
      "evidence_status, evidence) SELECT asset_id, space_id, $2, original_blob_hash, 2, 'incomplete', "
      "'{\"identity\": {\"skippedFaceIndexes\": [1]}}'::jsonb FROM assets WHERE asset_id = $1",
      {faces, kFace});
  ASSERT_TRUE(plan_curation_backfill(pool(), space(), *runtime));
  const std::string face_pair = profile_list({kFace, kIdentity});
  expected.push_back(faces.to_string() + " preview live true " + face_pair);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(curation_jobs(), expected);
  sql("UPDATE jobs SET state = 'failed' WHERE payload->>'assetId' = $1", {faces.to_string()});
  ASSERT_TRUE(plan_curation_backfill(pool(), space(), *runtime));
  EXPECT_EQ(curation_jobs(), expected);

  // Without the face identity capability there is no face repair.
  sql("DELETE FROM jobs");
  ASSERT_TRUE(plan_curation_backfill(pool(), space(), *runtime_of({{kFace, "face_curation"}})));
  for (const std::string& job : curation_jobs()) EXPECT_EQ(job.find(" preview "), std::string::npos) << job;

  // A runtime with none of the four capabilities plans nothing and fails nothing.
  sql("DELETE FROM jobs");
  ASSERT_TRUE(plan_curation_backfill(pool(), space(), *runtime_of({{Uuid::random_v4(), "copy_fingerprint"}})));
  EXPECT_TRUE(curation_jobs().empty());
}

TEST_F(ServerCuration, ARefusedProfileEndsThePlanner) {
  sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, $2, "
      "'visual_embedding', 'older', '{}'::jsonb)",
      {kVisual, space()});
  const auto planned = plan_curation_backfill(pool(), space(), *runtime_of({{kVisual, "visual_embedding"}}));
  ASSERT_FALSE(planned);
  EXPECT_FALSE(planned.error().empty());
  EXPECT_TRUE(curation_jobs().empty());
}

}  // namespace
}  // namespace corbrin
