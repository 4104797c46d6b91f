// The analyze_curation_asset branch end to end: the real libvips quality
// provider and a stand-in face provider joined as the worker joins its
// providers, a real catalog, thumbnails made by the thumbnail branch, jobs
// queued after the thumbnail, by escalation and by the stale curation
// backfill, and run through a lane.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/ml/libvips_quality.hpp"
#include "grid_asset_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using namespace ambrisa::tessit;
using ambrisa::tessit::testing::Fixture;

// Corners are fractions of the picture's width and height. The default of 478 landmarks is what
// the cases below treat as a full set.
ml::FaceInstanceDetection face(std::uint16_t index, float left, float top, float right, float bottom,
                               std::uint16_t landmarks = 478) {
  return {left, top, right, bottom, index, landmarks};
}

ml::CurationSignalBundle faces_bundle(std::vector<ml::FaceInstanceDetection> faces, std::vector<std::string> named = {}) {
  ml::CurationSignalBundle b;
  b.face_instances = std::move(faces);
  // With no names the identity part stays absent, which is different from being present and empty.
  if (!named.empty()) {
    b.face_identity.emplace();
    for (auto& text : named) {
      ml::FaceIdentityEmbedding record;
      record.face_instance_id = std::move(text);
      b.face_identity->value.push_back(std::move(record));
    }
  }
  return b;
}

// A face asks for a closer look when it is small or has fewer than 478 landmarks, unless an
// identity record names its index.
TEST(CurationEscalation, SmallOrIncompleteFacesAskForACloserLook) {
  struct Case {
    const char* name;
    ml::CurationSignalBundle bundle;
    bool closer;
  };
  // Names are read as numbers: "03" and "+3" both mean face 3, while "-3" and "3a" name none.
  // 70000 cut to 16 bits would be 70000 - 65536 = 4464, so that case fails if a name is narrowed
  // without a range check. The box 0.1 wide and 0.3 high shows that one short side is enough.
  const std::vector<Case> cases = {
      {"no faces", faces_bundle({}), false},
      {"large full faces", faces_bundle({face(0, 0.1F, 0.1F, 0.3F, 0.3F), face(1, 0.5F, 0.5F, 0.9F, 0.9F)}), false},
      {"0.1 wide, 0.3 high", faces_bundle({face(0, 0.2F, 0.2F, 0.3F, 0.5F)}), true},
      {"477 landmarks", faces_bundle({face(0, 0.1F, 0.1F, 0.9F, 0.9F, 477)}), true},
      {"477 landmarks, named by identity", faces_bundle({face(3, 0.1F, 0.1F, 0.9F, 0.9F, 477)}, {"03"}), false},
      {"named with a plus", faces_bundle({face(3, 0.2F, 0.2F, 0.21F, 0.21F)}, {"+3"}), false},
      {"negative names none", faces_bundle({face(3, 0.2F, 0.2F, 0.21F, 0.21F)}, {"-3"}), true},
      {"trailing letter names none", faces_bundle({face(3, 0.2F, 0.2F, 0.21F, 0.21F)}, {"3a"}), true},
      {"above 16 bits names none", faces_bundle({face(4464, 0.2F, 0.2F, 0.21F, 0.21F)}, {"70000"}), true},
      {"not a number counts as nothing", faces_bundle({face(0, 0.1F, 0.1F, NAN, 0.9F)}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(face_needs_closer_look(c.bundle), c.closer) << c.name;
}

TEST(CurationEscalation, TimeLimitComesFromTheEnvironmentWithinItsRange) {
  // 30 and 3600 are accepted, while 10 and 3601 fall outside the range and give the default of 300
  // instead of the nearest bound. "60s" is refused as a whole, not read as 60. A null pointer
  // stands for an unset variable.
  const std::pair<const char*, long> cases[] = {{nullptr, 300}, {"10", 300}, {"3601", 300}, {"30", 30},
                                                 {"3600", 3600}, {"60s", 300}, {"", 300}};
  for (const auto& [text, seconds] : cases) {
    if (text) ::setenv("AMBRISA_CURATION_JOB_TIMEOUT_SECONDS", text, 1);
    else ::unsetenv("AMBRISA_CURATION_JOB_TIMEOUT_SECONDS");
    // The message picks a word for the null case, because a null character pointer must not be
    // streamed as text.
    EXPECT_EQ(curation_job_timeout().count(), seconds) << (text ? text : "unset");
  }
  ::unsetenv("AMBRISA_CURATION_JOB_TIMEOUT_SECONDS");
}

// The face member of the worker's provider, standing in for the face models:
// it reports the faces it is given, counts its runs and can be held.
class StandinFaces final : public ml::CurationProvider {
 public:
  std::string name() const override { return "standin-faces"; }
  std::string version() const override { return "faces-v1"; }
  std::vector<ml::ModelProfileDescriptor> profiles() const override { return {face_profile(), identity_profile()}; }
  // Records the run and its input before waiting, so a held run already counts. The wait gives up
  // the mutex, which lets hold, runs and inputs be called from the test's thread meanwhile.
  std::expected<ml::CurationSignalBundle, ml::MlError> analyze(const ml::CurationAnalysisRequest& request) override {
    {
      std::unique_lock lock(mutex_);
      ++runs_;
      // Keeps the file name alone, which is enough to tell a grid input from a preview.
      inputs_.push_back(request.preview_path.filename().string());
      released_.wait(lock, [&] { return !held_; });
    }
    ml::CurationSignalBundle b;
    b.face = ml::FeatureOutput<ml::AssetFaceSignals>{face_profile(), {}, skipped_evidence_};
    b.face->value.detected_face_count = static_cast<std::uint16_t>(faces_.size());
    // The status is incomplete even with faces given; whether identity results count as done then
    // depends on the skipped evidence.
    b.face->value.evidence_status = ml::EvidenceStatus::incomplete;
    b.face_instances = faces_;
    return b;
  }
  void release() override {}

  // Built from default profile ids on each call, so a test can find the matching job by this id
  // without holding the provider.
  static ml::ModelProfileDescriptor face_profile() {
    return {ml::CurationProfileIds{}.face_curation, "face_curation", "faces-v1", nlohmann::json::object()};
  }
  static ml::ModelProfileDescriptor identity_profile() {
    return {ml::CurationProfileIds{}.face_identity_embedding, "face_identity_embedding", "identity-v1",
            {{"dimensions", 512}, {"elementType", "float32"}, {"normalization", "l2"}, {"distance", "cosine"}}};
  }

  // Takes no lock, and analyze reads both members after releasing its own, so call this while no
  // run is active.
  void set_faces(std::vector<ml::FaceInstanceDetection> faces, bool skipped) {
    faces_ = std::move(faces);
    skipped_evidence_ = nlohmann::json::object();
    if (skipped) {
      // Every face skipped by the identity stage: the identity results count as complete.
      nlohmann::json indexes = nlohmann::json::array();
      // Faces 0 and 1 give [0, 1]: the evidence names each face that has no embedding.
      for (const auto& f : faces_) indexes.push_back(f.face_index);
      skipped_evidence_["identity"] = {{"profileId", identity_profile().model_profile_id.to_string()},
                                       {"skippedFaceIndexes", indexes}};
    }
  }
  // The flag changes under the same mutex the waiting run checks it with, so a release cannot slip
  // between its check and its sleep.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    released_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  std::vector<ml::FaceInstanceDetection> faces_;
  nlohmann::json skipped_evidence_ = nlohmann::json::object();
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int runs_ = 0;
  std::vector<std::string> inputs_;
};

// Joins the two providers into one runtime and runs the grid thumbnail, so each test starts with
// curation jobs already queued. In this class run_lane gets true for thumbnail work and false for
// the analysis jobs.
class CurationJob : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path vips = fixture_.root / "runtime/libvips/bin/vips";
    fs::create_directories(vips.parent_path());
    std::ofstream(vips) << "program";
    auto quality = ml::open_zevir_quality_provider(vips, ml::zevir_quality_profile(ml::CurationProfileIds{}.zevir_quality));
    ASSERT_TRUE(quality) << quality.error().message();
    auto composite = ml::compose_curation_providers({*quality, faces_});
    ASSERT_TRUE(composite) << composite.error().message();
    runtimes_.curation = std::make_shared<CurationRuntime>(*composite);
    // The grid thumbnail, which queues the asset's curation jobs.
    fixture_.queue_thumbnail("grid");
    auto tally = fixture_.run_lane(runtimes_, true);
    ASSERT_TRUE(tally) << tally.error().message();
  }

  // Joins one expression over the curation jobs into a single text. Ordering by input tier and
  // then by key makes the result repeatable and puts grid before preview.
  std::string jobs(const std::string& select, const std::string& where = "true") {
    return fixture_.value("SELECT string_agg(" + select + ", ' | ' ORDER BY payload->>'analysisInputTier', " +
                          "deduplication_key) AS v FROM jobs WHERE kind = 'analyze_curation_asset' AND " + where);
  }
  std::expected<LaneSummary, WorkerJobError> run_analysis() { return fixture_.run_lane(runtimes_, false); }

  // Declared first and so destroyed last: the database and the folder are still there while the
  // runtimes and the provider are taken down.
  Fixture fixture_;
  std::shared_ptr<StandinFaces> faces_ = std::make_shared<StandinFaces>();
  AnalysisRuntimes runtimes_;
};

// Quality and faces are queued as separate jobs, so the lane completes two jobs for one picture.
TEST_F(CurationJob, GridThumbnailQueuesVisualAndFaceJobsThatStoreTheirSignals) {
  EXPECT_EQ(jobs("(payload->>'queueClass') || ' ' || (payload->>'analysisInputTier') || ' ' || "
                 "jsonb_array_length(payload->'analysisProfiles')"),
            "live grid 1 | live grid 2");  // quality alone, then both face profiles
  // Marking both faces as skipped makes the identity results complete without any embedding, which
  // the repeated run below relies on.
  faces_->set_faces({face(0, 0.1F, 0.1F, 0.5F, 0.6F), face(1, 0.5F, 0.2F, 0.9F, 0.7F)}, true);
  auto tally = run_analysis();
  ASSERT_TRUE(tally) << tally.error().message();
  EXPECT_EQ(tally->completed_curation, 2u) << jobs("coalesce(last_error, state::text)");
  EXPECT_EQ(fixture_.value("SELECT count(*)::text AS v FROM asset_quality_signals WHERE overall_score BETWEEN 0 AND 1 "
                           "AND exposure_score BETWEEN 0 AND 1"),
            "1");
  // Joins the stored count with the number of instance rows, so a count of 2 without its two rows
  // would fail.
  EXPECT_EQ(fixture_.value("SELECT detected_face_count::text || ' ' || (SELECT count(*) FROM asset_face_instances) "
                           "AS v FROM asset_face_signals"),
            "2 2");
  // Large faces with all their landmarks need no closer look.
  EXPECT_EQ(fixture_.value("SELECT count(*)::text AS v FROM jobs WHERE kind = 'generate_thumbnail' AND "
                           "state = 'queued'"),
            "0");

  // Asked again, complete results are not computed twice.
  fixture_.sql("UPDATE jobs SET deduplication_key = deduplication_key || ':old' WHERE kind = 'analyze_curation_asset'");
  // The finished curation jobs have just had their keys changed, so the next thumbnail can queue
  // new ones instead of being given those.
  const int before = faces_->runs();
  fixture_.queue_thumbnail("grid");
  fixture_.sql("UPDATE jobs SET deduplication_key = deduplication_key || ':again' WHERE kind = 'generate_thumbnail' "
               "AND state = 'succeeded'");
  ASSERT_TRUE(fixture_.run_lane(runtimes_, true));
  auto again = run_analysis();
  ASSERT_TRUE(again) << again.error().message();
  // Both new jobs are completed, yet the run count stays the same: complete stored results are
  // accepted without calling the face provider.
  EXPECT_EQ(again->completed_curation, 2u);
  EXPECT_EQ(faces_->runs(), before);
}

TEST_F(CurationJob, SmallFacesAskForThePreviewAndItsThumbnailQueuesTheCloserLook) {
  faces_->set_faces({face(0, 0.2F, 0.2F, 0.3F, 0.5F)}, false);  // 50 of 500 wide
  // The analysis succeeds and stores what it found; the closer look is extra work queued beside it
  // and not a failure of this job.
  ASSERT_TRUE(run_analysis());
  EXPECT_EQ(jobs("state::text"), "succeeded | succeeded");
  // The escalation is a request for a preview thumbnail. No face job on the preview exists until
  // that thumbnail has been made.
  EXPECT_EQ(fixture_.value("SELECT (payload->>'tier') || ' ' || (payload->>'analysisEscalation') AS v FROM jobs "
                           "WHERE kind = 'generate_thumbnail' AND state = 'queued'"),
            "preview true");

  // The preview thumbnail queues the face job on the preview, which recomputes the faces.
  ASSERT_TRUE(fixture_.run_lane(runtimes_, true));
  EXPECT_EQ(jobs("payload->>'queueClass'", "payload->>'analysisInputTier' = 'preview'"), "live");
  const int before = faces_->runs();
  ASSERT_TRUE(run_analysis());
  // One more run proves that the face results from the grid are not taken as the answer for the
  // preview, and the recorded file name shows which input was used.
  EXPECT_EQ(faces_->runs(), before + 1);
  EXPECT_EQ(faces_->inputs().back(), "preview.webp");
  EXPECT_EQ(jobs("state::text", "payload->>'analysisInputTier' = 'preview'"), "succeeded");
}

// The time limit ends the waiting and not the run itself, so the test also has to keep the catalog
// alive until the dropped run is through.
TEST_F(CurationJob, ARunPastTheTimeLimitFailsTheJobAndIsLeftToFinish) {
  auto conn = fixture_.database.pool().acquire();
  // Claims straight from the queue, because analyze_curation_job is called here without a lane and
  // needs a job that is already running.
  db::ClaimOptions options;
  options.lease_owner = platform::Uuid::random_v4();
  options.space_id = fixture_.space;
  options.allow_curation = true;
  options.catalog_lane = false;
  // The face job comes second in the queue's order; claim until it is reached.
  std::optional<db::Job> claimed;
  for (int i = 0; i < 2 && !claimed; ++i) {
    auto job = db::claim_next_job(**conn, options);
    ASSERT_TRUE(job && *job);
    // The quality job holds another profile id, so searching the payload text for the face profile
    // picks the right job. A quality job claimed on the way simply stays claimed.
    if ((**job).payload.text.find(StandinFaces::face_profile().model_profile_id.to_string()) != std::string::npos) {
      claimed = **job;
    }
  }
  ASSERT_TRUE(claimed);
  // Held before the call, so the provider cannot finish within the limit of one second.
  faces_->hold(true);
  const library::LibraryContext library(fixture_.database.pool(), fixture_.root / "cache");
  auto outcome = analyze_curation_job(*runtimes_.curation, *claimed, fixture_.database.pool(), library,
                                      platform::CancellationToken(), std::chrono::seconds(1));
  // Released before any check that could end the test; otherwise the run would wait on a provider
  // that is being taken down. The loop that follows waits up to 200 times 25 ms, about five
  // seconds, for the signals.
  faces_->hold(false);
  // The dropped run goes on and stores its signals; the catalog outlives it.
  for (int i = 0; i < 200 && fixture_.value("SELECT count(*)::text AS v FROM asset_face_signals") == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(fixture_.value("SELECT count(*)::text AS v FROM asset_face_signals"), "1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "curation job timed out after 1s; source/model was not completed");
  // The call reports the timeout and leaves the row as it was; settling the job's state is left to
  // the caller.
  EXPECT_EQ(fixture_.value("SELECT state::text AS v FROM jobs WHERE job_id = '" + claimed->job_id.to_string() + "'"),
            "running");
}

// Walks one asset through the backfill: results missing, a failed job in the way, the grid file
// gone, results complete with a skipped face, and lastly a repair on the preview. Each stage
// relies on the rows left by the one before.
TEST_F(CurationJob, StaleBackfillQueuesMissingResultsAndRepairsSkippedFaces) {
  std::vector<std::string> lines;
  const auto log = [&lines](const std::string& line) { lines.push_back(line); };
  const auto backfill = [&] {
    return backfill_stale_curation(fixture_.database.pool(), fixture_.space, *runtimes_.curation, 500, log);
  };
  // Removes the jobs that the thumbnail queued in SetUp, so the asset has neither results nor
  // jobs.
  fixture_.sql("DELETE FROM jobs WHERE kind = 'analyze_curation_asset'");

  // A failed job covering every profile holds the asset back.
  auto queued = backfill();
  ASSERT_TRUE(queued) << queued.error();
  // Unlike the thumbnail, which queues two jobs, the backfill puts the quality profile and both
  // face profiles into one.
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(jobs("(payload->>'queueClass') || ' ' || (payload->>'repairMissingResults') || ' ' || "
                 "jsonb_array_length(payload->'analysisProfiles')"),
            "backfill true 3");
  fixture_.sql("UPDATE jobs SET state = 'failed' WHERE kind = 'analyze_curation_asset'");
  // The fallback 9 is a count that no check expects, so an error cannot pass as "nothing queued".
  EXPECT_EQ(backfill().value_or(9), 0u);
  fixture_.sql("DELETE FROM jobs WHERE kind = 'analyze_curation_asset'");

  // A grid thumbnail whose file is gone is skipped silently.
  const std::string grid = fixture_.value("SELECT cache_path AS v FROM thumbnail_artifacts WHERE tier = 'grid'");
  // Moves the file away while its row stays, and puts it back afterwards for the analysis further
  // down.
  fs::rename(grid, grid + ".away");
  EXPECT_EQ(backfill().value_or(9), 0u);
  fs::rename(grid + ".away", grid);

  // Analysed with a skipped face: complete results, then a live repair on the preview once it exists.
  faces_->set_faces({face(0, 0.1F, 0.1F, 0.6F, 0.7F)}, true);
  ASSERT_EQ(backfill().value_or(9), 1u);
  ASSERT_TRUE(run_analysis());
  ASSERT_EQ(jobs("state::text"), "succeeded");
  // Changing the keys keeps the finished jobs from answering for later requests, so the zero that
  // follows comes from the asset's state and not from a matching key.
  fixture_.sql("UPDATE jobs SET deduplication_key = deduplication_key || ':done'");
  EXPECT_EQ(backfill().value_or(9), 0u);  // no preview thumbnail yet
  fixture_.queue_thumbnail("preview");
  ASSERT_TRUE(fixture_.run_lane(runtimes_, true));
  EXPECT_EQ(backfill().value_or(9), 1u);
  // A repair for skipped faces is queued as live although the backfill asks for it, and its
  // revision ends in the repair suffix.
  EXPECT_EQ(jobs("(payload->>'queueClass') || ' ' || (payload->>'profileRevision' LIKE '%:missing-result-repair-v1')",
                 "payload->>'analysisInputTier' = 'preview'"),
            "live true");
  // Its repair job, in whatever state, keeps the asset from being repaired again.
  EXPECT_EQ(backfill().value_or(9), 0u);
  // The streamed text is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
  // A limit of zero is refused with an error and is not treated as a pass that queues nothing.
  EXPECT_FALSE(backfill_stale_curation(fixture_.database.pool(), fixture_.space, *runtimes_.curation, 0, log));
}

}  // namespace
