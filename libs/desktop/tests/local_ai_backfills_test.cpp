// The background loop's model backfills over a real catalog: which pictures
// the curation pass sends on their grid thumbnails and the face repair on
// their previews, which ones the semantic and text-recognition passes queue,
// how many a pass takes, the lines written for a request the queue refuses,
// the curation pass's check line once per run and each new failure once, and
// the loop running them with services a command brought up.
// The curation service's provider only names its profiles; the semantic and
// OCR services run on stand-in packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ambrisa/desktop/maintenance/local_ai_backfills.hpp"
#include "ambrisa/desktop/maintenance/local_analysis_services.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/ocr_engine.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "space_catalog_test.hpp"
#include "support/curation_standins.hpp"
#include "support/ocr_standins.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

const ml::CurationProfileIds kIds;
const std::vector<std::pair<Uuid, std::string>> kFourCapabilities = {
    {kIds.visual_embedding, "visual_embedding"},
    {kIds.zevir_quality, "zevir_quality"},
    {kIds.face_curation, "face_curation"},
    {kIds.face_identity_embedding, "face_identity_embedding"}};

std::string checked(std::uint64_t count) {
  return "Ambrisa curation backfill checked; candidates evaluated=" + std::to_string(count);
}

// How one thumbnail tier of a picture stands in the catalog and the cache.
enum class Thumb { None, RowOnly, File, OfOlderOriginal };

struct Picture {
  std::string kind = "image";
  bool archived = false;
  bool trashed = false;
  std::string file_state = "discovered";
  Thumb grid = Thumb::File;
  Thumb preview = Thumb::None;
};

// Where a picture stands, and whether the curation pass and the semantic and
// OCR passes queue it (their candidate queries agree on everything else).
struct Placement {
  std::string label;
  Picture spec;
  bool curation = false;
  bool semantic_and_ocr = false;
};
const std::vector<Placement> kPlacements = {
    {"image", {}, true, true},
    {"raw", {.kind = "raw_image"}, true, true},
    {"live", {.kind = "live_zevir"}, true, true},
    // Only the curation pass takes archived pictures.
    {"archived", {.archived = true}, true, false},
    {"video", {.kind = "video"}, false, false},
    {"trashed", {.trashed = true}, false, false},
    {"file missing", {.file_state = "missing"}, false, false},
    // The curation pass skips it silently; the others do not look at files.
    {"grid file gone", {.grid = Thumb::RowOnly}, false, true},
    {"grid of an older original", {.grid = Thumb::OfOlderOriginal}, false, false},
    {"no grid", {.grid = Thumb::None}, false, false},
};

class LocalAiBackfills : public desktop_test::SpaceCatalogTest {
 public:
  LocalAiBackfills() : SpaceCatalogTest("ai-backfills") {}
  std::vector<std::string> lines;
  CurationBackfillReport report;
  Uuid source = Uuid::random_v4();

  void SetUp() override {
    SpaceCatalogTest::SetUp();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) VALUES ($1, "
        "$2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {source, space, (dir / "source").string()});
    // Requests for the pictures listed here fail in the catalog, as any refused insert would.
    sql("CREATE TABLE refused_requests (asset_id text NOT NULL, kind text NOT NULL, tier text)");
    sql("CREATE FUNCTION refuse_listed_requests() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF EXISTS (SELECT 1 "
        "FROM refused_requests r WHERE r.asset_id = NEW.payload->>'assetId' AND r.kind = NEW.kind AND (r.tier IS NULL "
        "OR r.tier = NEW.payload->>'analysisInputTier')) THEN RAISE EXCEPTION 'the test refuses this job'; END IF; "
        "RETURN NEW; END $$");
    sql("CREATE TRIGGER refuse_listed_requests BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION "
        "refuse_listed_requests()");
  }

  void turn(const LocalAiServices& services) {
    run_local_ai_backfills(services, database.pool(), space, report,
                           [this](const std::string& line) { lines.push_back(line); });
  }
  // The check line of the next pass, as if the program had just started.
  std::string counted_turn(const LocalAiServices& services) {
    report = {};
    lines.clear();
    turn(services);
    return lines.empty() ? std::string("<no line>") : lines.back();
  }

  // A curation service whose one member names these profiles, registered for
  // the space as the pass registers them (so results can be stored before it runs).
  std::shared_ptr<ml::CompositeCurationProvider> curation(const std::vector<std::pair<Uuid, std::string>>& named) {
    std::vector<ml::ModelProfileDescriptor> profiles;
    for (const auto& [id, capability] : named) {
      profiles.push_back({id, capability, "1", nlohmann::json{{"model", capability}}});
      auto registered = tessit::ensure_analysis_model_profiles(database.pool(), space, profiles.back());
      EXPECT_TRUE(registered) << registered.error().message();
    }
    return std::make_shared<ml::CompositeCurationProvider>(
        std::vector<std::shared_ptr<ml::CurationProvider>>{
            std::make_shared<ml::testing::ProfileOnlyProvider>(std::move(profiles), "desktop-test", "3")},
        "v1");
  }
  void add_semantic(LocalAiServices& services) {
    auto encoder = ml::testing::open_semantic_standin(dir / "semantic");
    ASSERT_TRUE(encoder) << encoder.error();
    services.semantic_encoder = *encoder;
    services.semantic = commands::semantic_runtime_over(
        std::make_shared<const ml::SemanticQueryService>(*encoder, services.budget, ml::kDefaultAiRunRequest));
  }
  void add_ocr(LocalAiServices& services) {
    auto ocr_root = ml::testing::make_ocr_standin_root(dir / "ocr");
    ASSERT_TRUE(ocr_root) << ocr_root.error();
    auto ocr = ml::read_ocr_model_manifest(dir / "ocr");
    ASSERT_TRUE(ocr && *ocr) << (ocr ? "no pack" : ocr.error());
    services.ocr = *ocr;
  }
  std::string profiles() {
    return text(
        "SELECT coalesce(string_agg(capability, ',' ORDER BY capability), '') AS t FROM model_profiles WHERE "
        "space_id = $1",
        {space});
  }
  std::string profile_of(const std::string& capability) {
    return text("SELECT model_profile_id::text AS t FROM model_profiles WHERE space_id = $1 AND capability = $2",
                {space, capability});
  }

  // A picture with one source file, imported after the ones made before it,
  // named `label` in what queued() reports.
  Uuid picture(const std::string& label, const Picture& spec = {}) {
    const Uuid id = Uuid::random_v4();
    const std::string hash = new_blob();
    const std::string path = "photos/" + id.to_string() + ".jpg";
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, imported_at, is_archived, trashed_at) "
        "VALUES ($1, $2, $3, $4, timestamptz '2024-01-01 00:00:00+00' + make_interval(mins => $5), $6, CASE WHEN $7 "
        "THEN now() END)",
        {id, space, hash, spec.kind, static_cast<std::int32_t>(labels_.size()), spec.archived, spec.trashed});
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, 1, 1, $3)",
        {source, path, spec.file_state});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {source, path, id});
    thumbnail(id, "grid", spec.grid);
    thumbnail(id, "preview", spec.preview);
    labels_[id.to_string()] = label;
    return id;
  }
  // The pictures of kPlacements; the labels of those `sent` holds.
  std::vector<std::string> place_pictures(bool Placement::*sent) {
    std::vector<std::string> labels;
    for (const Placement& placement : kPlacements) {
      picture(placement.label, placement.spec);
      if (placement.*sent) labels.push_back(placement.label);
    }
    return labels;
  }
  // A face signal of the picture's current original under the face profile.
  void face_signal(const Uuid& asset, int faces, const std::string& evidence) {
    sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
        "evidence_status, evidence) SELECT asset_id, space_id, $2, original_blob_hash, $3, 'incomplete', $4::jsonb "
        "FROM "
        "assets WHERE asset_id = $1",
        {asset, kIds.face_curation, static_cast<std::int32_t>(faces), evidence});
  }
  void face_instance(const Uuid& asset, int index) {
    sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
        "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2, "
        "original_blob_hash, $3, 0.1, 0.1, 0.5, 0.5, 478 FROM assets WHERE asset_id = $1",
        {asset, kIds.face_curation, static_cast<std::int16_t>(index)});
  }
  // The visual embedding and quality signals of the picture's current original.
  void visual_results(const Uuid& asset) {
    sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
        "SELECT asset_id, space_id, $2, original_blob_hash, '[0.6, 0.8]'::vector FROM assets WHERE asset_id = $1",
        {asset, kIds.visual_embedding});
    sql("INSERT INTO asset_quality_signals (asset_id, space_id, model_profile_id, source_blob_hash, overall_score, "
        "sharpness_score, exposure_score) SELECT asset_id, space_id, $2, original_blob_hash, 0.5, 0.5, 0.5 FROM assets "
        "WHERE asset_id = $1",
        {asset, kIds.zevir_quality});
  }
  // A stopped job of `kind` for the picture; `blob` names another original
  // than its current one. Its key is its own, so it never stands in for a request.
  void stopped_job(const Uuid& asset, const std::string& kind, const std::string& state, nlohmann::json payload,
                   const std::optional<std::string>& blob = std::nullopt, const std::string& detail = "") {
    payload["assetId"] = asset.to_string();
    if (blob) payload["sourceBlob"] = *blob;
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, state, progress_detail) SELECT $1, "
        "space_id, $2, $3, jsonb_set($4::jsonb, '{sourceBlob}', to_jsonb(COALESCE($4::jsonb->>'sourceBlob', "
        "original_blob_hash))), $5, NULLIF($6, '') FROM assets WHERE asset_id = $7",
        {Uuid::random_v4(), kind, "test:" + Uuid::random_v4().to_string(), payload.dump(), state, detail, asset});
  }
  // The profiles the picture's curation job asks for, followed by
  // "repairing" when it asks to repair missing results (flag and revision).
  std::string repair_request(const Uuid& asset) {
    const std::string shape = text(
        "SELECT concat_ws(' ', payload->>'analysisProfiles', (payload->>'repairMissingResults' = 'true' AND "
        "payload->>'profileRevision' LIKE '%:missing-result-repair-v1')::text) AS t FROM jobs WHERE kind = "
        "'analyze_curation_asset' AND payload->>'assetId' = $1",
        {asset.to_string()});
    const auto space_at = shape.rfind(' ');
    if (space_at == std::string::npos) return shape;
    const std::string repairing = shape.substr(space_at + 1) == "true" ? " repairing" : "";
    return nlohmann::json::parse(shape.substr(0, space_at)).dump() + repairing;
  }
  void refuse(const Uuid& asset, const std::string& kind, const std::optional<std::string>& tier = std::nullopt) {
    sql("INSERT INTO refused_requests (asset_id, kind, tier) VALUES ($1, $2, $3)",
        {asset.to_string(), kind, tier ? db::Param(*tier) : db::Param(std::nullopt)});
  }

  // The queued jobs of `kind`, each as its picture's label followed, for
  // curation jobs, by the input tier and the queue class; sorted.
  std::vector<std::string> queued(const std::string& kind) {
    auto conn = database.pool().acquire();
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto rows = (*conn)->query(
        "SELECT payload->>'assetId' AS asset, concat_ws(' ', payload->>'analysisInputTier', payload->>'queueClass') AS "
        "detail FROM jobs WHERE space_id = $1 AND kind = $2 AND state = 'queued'",
        {space, kind});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      const std::string detail = row.get<std::string>("detail").value_or("");
      out.push_back(labels_[row.get<std::string>("asset").value_or("")] +
                    (kind == "analyze_curation_asset" ? " " + detail : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, std::string> labels_;

  std::string new_blob() {
    std::string hash = Uuid::random_v4().to_string() + Uuid::random_v4().to_string();
    std::erase(hash, '-');
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    return hash;
  }
  void thumbnail(const Uuid& asset, const std::string& tier, Thumb thumb) {
    if (thumb == Thumb::None) return;
    const fs::path file = dir / "cache" / asset.to_string() / (tier + ".webp");
    if (thumb != Thumb::RowOnly) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "webp";
    }
    const std::optional<std::string> older =
        thumb == Thumb::OfOlderOriginal ? std::optional<std::string>(new_blob()) : std::nullopt;
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT asset_id, "
        "$2, $3, 4, COALESCE($4::text, original_blob_hash) FROM assets WHERE asset_id = $1",
        {asset, tier, file.string(), older ? db::Param(*older) : db::Param(std::nullopt)});
  }
};

TEST_F(LocalAiBackfills, CurationSendsEachPictureLackingAResultOnItsGridThumbnail) {
  LocalAiServices services;
  services.curation = curation(kFourCapabilities);
  const std::string all_four =
      nlohmann::json::array({kIds.visual_embedding.to_string(), kIds.zevir_quality.to_string(),
                             kIds.face_curation.to_string(), kIds.face_identity_embedding.to_string()})
          .dump();
  std::vector<std::string> sent;
  for (const std::string& label : place_pictures(&Placement::curation)) sent.push_back(label + " grid backfill");

  const Uuid complete = picture("complete");
  visual_results(complete);
  face_signal(complete, 0, "{}");
  const Uuid no_quality = picture("no quality");
  visual_results(no_quality);
  sql("DELETE FROM asset_quality_signals WHERE asset_id = $1", {no_quality});
  face_signal(no_quality, 0, "{}");
  const Uuid faces_short = picture("a face instance short");
  visual_results(faces_short);
  face_signal(faces_short, 2, "{}");
  face_instance(faces_short, 0);
  // One face without its identity embedding: done when the evidence skipped it
  // under the running identity profile, missing otherwise.
  const std::string skipped_under = R"({"identity": {"skippedFaceIndexes": [0], "profileId": ")";
  const Uuid identity_skipped = picture("identity skipped");
  visual_results(identity_skipped);
  face_signal(identity_skipped, 1, skipped_under + kIds.face_identity_embedding.to_string() + "\"}}");
  face_instance(identity_skipped, 0);
  const Uuid identity_other = picture("identity skipped by another profile");
  visual_results(identity_other);
  face_signal(identity_other, 1, skipped_under + Uuid::random_v4().to_string() + "\"}}");
  face_instance(identity_other, 0);

  const nlohmann::json every_profile = {{"analysisProfiles", nlohmann::json::parse(all_four)}};
  stopped_job(picture("held back"), "analyze_curation_asset", "failed", every_profile);
  stopped_job(picture("held back while paused"), "analyze_curation_asset", "paused", every_profile);
  stopped_job(picture("failed for some profiles"), "analyze_curation_asset", "failed",
              {{"analysisProfiles", {kIds.visual_embedding.to_string()}}});
  stopped_job(picture("failed for an older original"), "analyze_curation_asset", "canceled", every_profile,
              std::string(64, 'c'));

  turn(services);
  for (const char* label : {"a face instance short", "failed for an older original", "failed for some profiles",
                            "identity skipped by another profile", "no quality"}) {
    sent.push_back(std::string(label) + " grid backfill");
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(queued("analyze_curation_asset"), sent);
  EXPECT_EQ(lines, std::vector<std::string>{checked(sent.size())});
  // Every profile of the service, in its order, asking for the missing results.
  const Uuid image = *Uuid::parse(text("SELECT payload->>'assetId' AS t FROM jobs WHERE state = 'queued' LIMIT 1", {}));
  EXPECT_EQ(repair_request(image), all_four + " repairing");

  // While those wait, each pass finds them again and the queue's job stands for the request.
  EXPECT_EQ(counted_turn(services), checked(sent.size()));
  EXPECT_EQ(queued("analyze_curation_asset"), sent);
}

TEST_F(LocalAiBackfills, FaceRepairSendsSkippedFacesToThePreviewOnceAsLiveWork) {
  LocalAiServices services;
  services.curation = curation(kFourCapabilities);
  const std::string skipped = R"({"identity": {"skippedFaceIndexes": [1]}})";
  // Without a grid thumbnail none of them is a grid candidate.
  const auto faces = [&](const std::string& label, Picture spec, const std::string& evidence) {
    spec.grid = Thumb::None;
    const Uuid id = picture(label, spec);
    face_signal(id, 2, evidence);
    return id;
  };
  const Uuid repaired = faces("skipped", {.preview = Thumb::File}, skipped);
  faces("source file missing", {.file_state = "missing", .preview = Thumb::File}, skipped);
  faces("archived", {.archived = true, .preview = Thumb::File}, skipped);
  faces("nothing skipped", {.preview = Thumb::File}, "{}");
  faces("empty skip list", {.preview = Thumb::File}, R"({"identity": {"skippedFaceIndexes": []}})");
  faces("preview file gone", {.preview = Thumb::RowOnly}, skipped);
  faces("no preview", {}, skipped);
  faces("preview of an older original", {.preview = Thumb::OfOlderOriginal}, skipped);
  faces("trashed", {.trashed = true, .preview = Thumb::File}, skipped);
  faces("video", {.kind = "video", .preview = Thumb::File}, skipped);
  const nlohmann::json attempt = {
      {"analysisInputTier", "preview"},
      {"repairMissingResults", true},
      {"profileRevision", "v1:[]:missing-result-repair-v1"},
      {"analysisProfiles", {kIds.face_curation.to_string(), kIds.face_identity_embedding.to_string()}}};
  stopped_job(faces("attempted", {.preview = Thumb::File}, skipped), "analyze_curation_asset", "succeeded", attempt);
  stopped_job(faces("attempted for an older original", {.preview = Thumb::File}, skipped), "analyze_curation_asset",
              "failed", attempt, std::string(64, 'd'));

  turn(services);
  const std::vector<std::string> sent = {"archived preview live", "attempted for an older original preview live",
                                         "skipped preview live", "source file missing preview live"};
  EXPECT_EQ(queued("analyze_curation_asset"), sent);
  EXPECT_EQ(lines, std::vector<std::string>{checked(sent.size())});
  EXPECT_EQ(repair_request(repaired),
            nlohmann::json::array({kIds.face_curation.to_string(), kIds.face_identity_embedding.to_string()}).dump() +
                " repairing");

  // A repair is tried once per original: its job, even failed, keeps the picture out.
  sql("UPDATE jobs SET state = 'failed' WHERE state = 'queued'");
  EXPECT_EQ(counted_turn(services), checked(0));
  EXPECT_TRUE(queued("analyze_curation_asset").empty());

  // Without the face identity capability there is no repair.
  sql("DELETE FROM jobs");
  LocalAiServices faces_only;
  faces_only.curation = curation({{kIds.face_curation, "face_curation"}});
  EXPECT_EQ(counted_turn(faces_only), checked(0));
  EXPECT_TRUE(queued("analyze_curation_asset").empty());
}

TEST_F(LocalAiBackfills, ARefusedCurationRequestWritesItsSkipLineAndThePassGoesOn) {
  LocalAiServices services;
  services.curation = curation(kFourCapabilities);
  const std::string skipped = R"({"identity": {"skippedFaceIndexes": [0]}})";
  refuse(picture("refused"), "analyze_curation_asset", "grid");
  picture("accepted");
  const Uuid refused_repair = picture("refused repair", {.grid = Thumb::None, .preview = Thumb::File});
  face_signal(refused_repair, 1, skipped);
  refuse(refused_repair, "analyze_curation_asset", "preview");
  const Uuid accepted_repair = picture("accepted repair", {.grid = Thumb::None, .preview = Thumb::File});
  face_signal(accepted_repair, 1, skipped);

  turn(services);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("curation backfill candidate skipped: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("high-resolution face candidate skipped: ")) << lines[1];
  for (int i = 0; i < 2; ++i) EXPECT_NE(lines[i].find("the test refuses this job"), std::string::npos) << lines[i];
  EXPECT_EQ(lines[2], checked(2));
  EXPECT_EQ(queued("analyze_curation_asset"),
            (std::vector<std::string>{"accepted grid backfill", "accepted repair preview live"}));

  // Both come back on the next pass, which no longer refuses them; the waiting
  // grid job is found again, the waiting repair is not.
  sql("DELETE FROM refused_requests");
  EXPECT_EQ(counted_turn(services), checked(3));
  EXPECT_EQ(queued("analyze_curation_asset"),
            (std::vector<std::string>{"accepted grid backfill", "accepted repair preview live", "refused grid backfill",
                                      "refused repair preview live"}));
}

TEST_F(LocalAiBackfills, CurationReportsItsCheckOnceAndEachNewFailureOnce) {
  LocalAiServices services;
  services.curation = curation({});

  turn(services);
  turn(services);
  ASSERT_EQ(lines, std::vector<std::string>{checked(0)});

  // The candidate query fails while the thumbnail table is away: one line for
  // the same failure however many passes repeat it.
  sql("ALTER TABLE thumbnail_artifacts RENAME TO thumbnail_artifacts_away");
  turn(services);
  turn(services);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Ambrisa curation backfill scan failed: ")) << lines[1];
  EXPECT_NE(lines[1].find("thumbnail_artifacts"), std::string::npos) << lines[1];

  // A success in between prints nothing (the check is printed once a run) and
  // makes the same failure print again.
  sql("ALTER TABLE thumbnail_artifacts_away RENAME TO thumbnail_artifacts");
  turn(services);
  EXPECT_EQ(lines.size(), 2u);
  sql("ALTER TABLE thumbnail_artifacts RENAME TO thumbnail_artifacts_away");
  turn(services);
  sql("ALTER TABLE thumbnail_artifacts_away RENAME TO thumbnail_artifacts");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], lines[1]);
}

TEST_F(LocalAiBackfills, SemanticAndTextRecognitionRunUnderTheirOwnServicesOnly) {
  LocalAiServices services;
  turn(services);
  EXPECT_EQ(profiles(), "");

  add_semantic(services);
  turn(services);
  EXPECT_EQ(profiles(), "semantic_embedding");

  add_ocr(services);
  turn(services);
  EXPECT_EQ(profiles(), "ocr,semantic_embedding");
  // Neither pass writes a line, and without a curation service no check line comes.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(LocalAiBackfills, SemanticAndTextRecognitionQueueUnarchivedPicturesLackingTheirResult) {
  LocalAiServices services;
  add_semantic(services);
  add_ocr(services);
  turn(services);  // registers both profiles, so results can be stored for them
  const std::string semantic = profile_of("semantic_embedding");
  const std::string ocr = profile_of("ocr");

  const std::vector<std::string> both = place_pictures(&Placement::semantic_and_ocr);

  // Each kind's own result or stopped job keeps a picture out of that kind only.
  const Uuid embedded = picture("embedded");
  sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) SELECT "
      "asset_id, space_id, $2::uuid, original_blob_hash, '[0.6, 0.8]'::vector FROM assets WHERE asset_id = $1",
      {embedded, semantic});
  const Uuid read = picture("text read");
  sql("INSERT INTO asset_ocr_observations (asset_id, space_id, model_profile_id, source_blob_hash, language, "
      "rotation_degrees, text_content) SELECT asset_id, space_id, $2::uuid, original_blob_hash, 'en', 0, 'ab' FROM "
      "assets WHERE asset_id = $1",
      {read, ocr});
  stopped_job(picture("semantic failed"), "analyze_semantic_asset", "failed", {{"analysisProfiles", {semantic}}});
  stopped_job(picture("semantic failed for another profile"), "analyze_semantic_asset", "failed",
              {{"analysisProfiles", {Uuid::random_v4().to_string()}}});
  stopped_job(picture("no text found"), "analyze_ocr_asset", "succeeded", {{"modelProfileId", ocr}}, std::nullopt,
              "ocr:no_text");
  stopped_job(picture("text found before"), "analyze_ocr_asset", "succeeded", {{"modelProfileId", ocr}});
  stopped_job(picture("ocr canceled"), "analyze_ocr_asset", "canceled", {{"modelProfileId", ocr}});
  stopped_job(picture("ocr failed for another profile"), "analyze_ocr_asset", "failed",
              {{"modelProfileId", Uuid::random_v4().to_string()}});
  stopped_job(picture("ocr failed for an older original"), "analyze_ocr_asset", "failed", {{"modelProfileId", ocr}},
              std::string(64, 'e'));

  turn(services);
  std::vector<std::string> semantic_sent = both;
  for (const char* label :
       {"no text found", "ocr canceled", "ocr failed for an older original", "ocr failed for another profile",
        "semantic failed for another profile", "text found before", "text read"}) {
    semantic_sent.emplace_back(label);
  }
  std::sort(semantic_sent.begin(), semantic_sent.end());
  std::vector<std::string> ocr_sent = both;
  for (const char* label : {"embedded", "ocr failed for an older original", "ocr failed for another profile",
                            "semantic failed", "semantic failed for another profile", "text found before"}) {
    ocr_sent.emplace_back(label);
  }
  std::sort(ocr_sent.begin(), ocr_sent.end());
  EXPECT_EQ(queued("analyze_semantic_asset"), semantic_sent);
  EXPECT_EQ(queued("analyze_ocr_asset"), ocr_sent);
  EXPECT_TRUE(lines.empty()) << lines.front();

  // The OCR job as the worker reads it back.
  const Uuid image =
      *Uuid::parse(text("SELECT payload->>'assetId' AS t FROM jobs WHERE kind = 'analyze_ocr_asset' AND "
                        "state = 'queued' ORDER BY payload->>'assetId' LIMIT 1",
                        {}));
  const std::string blob = text("SELECT original_blob_hash AS t FROM assets WHERE asset_id = $1", {image});
  const std::string version =
      text("SELECT profile_version AS t FROM model_profiles WHERE model_profile_id = $1::uuid", {ocr});
  EXPECT_EQ(
      text("SELECT deduplication_key AS t FROM jobs WHERE kind = 'analyze_ocr_asset' AND payload->>'assetId' = $1",
           {image.to_string()}),
      "asset:" + image.to_string() + ":blob:" + blob + ":provider:ocr-cjk:profile:" + version);
  const nlohmann::json payload = nlohmann::json::parse(
      text("SELECT payload::text AS t FROM jobs WHERE kind = 'analyze_ocr_asset' AND payload->>'assetId' = $1",
           {image.to_string()}));
  EXPECT_EQ(payload, (nlohmann::json{{"assetId", image.to_string()},
                                     {"sourceBlob", blob},
                                     {"previewPath", text("SELECT cache_path AS t FROM thumbnail_artifacts WHERE "
                                                          "asset_id = $1 AND tier = 'grid'",
                                                          {image})},
                                     {"modelProfileId", ocr}}));

  // Passes while the jobs wait add none.
  const std::string jobs_now = text("SELECT count(*)::text AS t FROM jobs", {});
  turn(services);
  EXPECT_EQ(text("SELECT count(*)::text AS t FROM jobs", {}), jobs_now);
}

TEST_F(LocalAiBackfills, SemanticAndTextRecognitionStopAtTheirFirstRefusedRequest) {
  LocalAiServices services;
  add_semantic(services);
  add_ocr(services);
  picture("first");
  const Uuid second = picture("second");
  picture("third");
  refuse(second, "analyze_semantic_asset");
  refuse(second, "analyze_ocr_asset");

  turn(services);
  EXPECT_EQ(queued("analyze_semantic_asset"), std::vector<std::string>{"first"});
  EXPECT_EQ(queued("analyze_ocr_asset"), std::vector<std::string>{"first"});
  EXPECT_TRUE(lines.empty()) << lines.front();

  // The rest wait for a pass that can queue them.
  sql("DELETE FROM refused_requests");
  turn(services);
  const std::vector<std::string> all = {"first", "second", "third"};
  EXPECT_EQ(queued("analyze_semantic_asset"), all);
  EXPECT_EQ(queued("analyze_ocr_asset"), all);
}

TEST_F(LocalAiBackfills, APassTakesAHundredOfEachKindAndSixtyFourFaceRepairs) {
  LocalAiServices services;
  services.curation = curation(kFourCapabilities);
  add_semantic(services);
  add_ocr(services);
  char label[32];
  for (int i = 0; i < 101; ++i) {
    std::snprintf(label, sizeof label, "grid %03d", i);
    picture(label);
  }
  for (int i = 0; i < 65; ++i) {
    std::snprintf(label, sizeof label, "faces %03d", i);
    face_signal(picture(label, {.grid = Thumb::None, .preview = Thumb::File}), 1,
                R"({"identity": {"skippedFaceIndexes": [0]}})");
  }

  turn(services);
  EXPECT_EQ(lines, std::vector<std::string>{checked(164)});
  // The oldest imports first: the last of each group waits for the next pass.
  std::vector<std::string> curation_sent, sent;
  for (int i = 0; i < 100; ++i) {
    std::snprintf(label, sizeof label, "grid %03d", i);
    sent.emplace_back(label);
    curation_sent.push_back(std::string(label) + " grid backfill");
  }
  for (int i = 0; i < 64; ++i) {
    std::snprintf(label, sizeof label, "faces %03d preview live", i);
    curation_sent.emplace_back(label);
  }
  std::sort(curation_sent.begin(), curation_sent.end());
  EXPECT_EQ(queued("analyze_curation_asset"), curation_sent);
  EXPECT_EQ(queued("analyze_semantic_asset"), sent);
  EXPECT_EQ(queued("analyze_ocr_asset"), sent);

  // The next pass finds the waiting pictures again (their results are still
  // missing) without a second job, and the face repair takes the last one.
  EXPECT_EQ(counted_turn(services), checked(101));
  EXPECT_EQ(queued("analyze_curation_asset").size(), 165u);
  EXPECT_EQ(queued("analyze_semantic_asset"), sent);
  EXPECT_EQ(queued("analyze_ocr_asset"), sent);
}

// A command brings the services up while the loop waits out its retry: the
// loop writes no initialised line and runs their backfills on its next turn.
TEST_F(LocalAiBackfills, TheLoopBackfillsWithTheServicesACommandBroughtUp) {
  using namespace std::chrono_literals;
  const fs::path root = dir / "runtime";
  const fs::path receipt = ml::siglip2_receipt_path(root);
  fs::create_directories(receipt.parent_path());
  std::ofstream(receipt) << "{}";  // an incomplete semantic pack: the first attempt fails
  fs::create_directories(dir / "source");
  picture("image");

  LocalAnalysisSettings settings;
  settings.library = std::make_shared<library::LibraryContext>(database.pool(), dir / "cache");
  settings.space_id = space;
  settings.local_ai = std::make_shared<LocalAiContext>();
  settings.runtime_root = root;
  settings.turn_wait = 10ms;
  settings.local_ai_retry = 1h;
  auto written = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  settings.ai_status_line = [written, mutex](const std::string& line) {
    std::lock_guard lock(*mutex);
    written->push_back(line);
  };
  const auto written_count = [&] {
    std::lock_guard lock(*mutex);
    return written->size();
  };
  {
    // Each wait ends as soon as what it waits for has happened.
    LocalAnalysisServices task(settings);
    for (int i = 0; i < 3000 && written_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(written_count(), 1u);

    // The pack is repaired, with the OCR pack beside it, and a command starts the services.
    fs::remove(receipt);
    auto ocr_root = ml::testing::make_ocr_standin_root(root);
    ASSERT_TRUE(ocr_root) << ocr_root.error();
    auto runtime = ml::testing::install_runtime_library(root);
    ASSERT_TRUE(runtime) << runtime.error();
    auto started = settings.local_ai->get(root, {});
    ASSERT_TRUE(started && (*started)->ocr) << (started ? "no OCR service" : started.error());
    for (int i = 0; i < 3000 && queued("analyze_ocr_asset").empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(queued("analyze_ocr_asset"), std::vector<std::string>{"image"});
  std::lock_guard lock(*mutex);
  ASSERT_EQ(written->size(), 1u);
  EXPECT_TRUE(
      written->front().starts_with("Ambrisa local AI services are unavailable; retrying initialization in 60 "
                                   "seconds: "))
      << written->front();
}

}  // namespace
}  // namespace ambrisa::desktop::maintenance
