/*
 * Checks how curation analysis requests become rows of the jobs table, using a migrated database
 * and a provider that never analyses anything. The fixture supplies a preview file, an input and
 * that provider; a test calls an enqueue function and then reads the stored row back through SQL.
 * The tests cover the exact payload and key of a live job, the choice between a new and an
 * existing job over a sequence of requests, and refusals that leave the table empty. The sequence
 * test depends on step order, since each request meets the jobs and states left by those before
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;
using ml::AnalysisJobInput;
using ml::CurationAnalysisRequest;
using ml::CurationProvider;
using ml::CurationSignalBundle;
using ml::MlError;
using ml::MlErrorKind;
using ml::ModelProfileDescriptor;
using ml::testing::TempFolder;

// A provider that serves two profiles and whose version the test can change,
// for the enqueue paths that never run an analysis.
class TwoProfileProvider final : public CurationProvider {
 public:
  // This text becomes part of the deduplication key, so the key expected in the live job test
  // changes with it.
  std::string name() const override { return "composite-curation"; }
  // The version starts the job's profileRevision and is left out of the deduplication key, which
  // lets a test change the revision while the key stays the same.
  std::string version() const override { return version_; }
  std::vector<ModelProfileDescriptor> profiles() const override { return {a, b}; }
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest&) override {
    return std::unexpected(MlError::message("not run here"));
  }
  void release() override {}

  // The ids are random for each provider object, so expectations have to read them from the
  // provider instead of spelling them out.
  ModelProfileDescriptor a{platform::Uuid::random_v4(), "visual_embedding", "va", nlohmann::json::object()};
  ModelProfileDescriptor b{platform::Uuid::random_v4(), "zevir_quality", "vb", nlohmann::json::object()};
  std::string version_ = "siglip2-image-embedder:va+libvips-quality:vb";
};

// Each test gets its own database, folder and provider, so job counts and the changed provider
// version do not carry over from one test to the next.
class CurationEnqueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The preview has to exist as a regular file, or the enqueue is refused; its content is plain
    // text, because nothing here decodes it.
    std::ofstream(dir_ / "PREVIEW.webp") << "picture";
    input_ = {std::string(64, 'e'), dir_ / "PREVIEW.webp", platform::Uuid::random_v4(), platform::Uuid::random_v4()};
  }

  std::string text_of(const std::string& query, const db::Params& params = {}) {
    return testsupport::sql_text(db_.pool(), query, params);
  }
  // Moves a job straight to a state without running it. A failed assertion in here returns from
  // this helper alone, and the calling test goes on.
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
  // The profile ids appear twice, as requested and as analysis profiles, and the source blob also
  // serves as source revision. The profile revision is the provider version, a colon and the ids
  // as a compact JSON array, for example version:["a","b"].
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
  // Comparing parsed JSON makes the order of object members irrelevant, while a missing or an
  // extra member still fails the test.
  EXPECT_EQ(nlohmann::json::parse(text_of("SELECT payload FROM jobs WHERE job_id = $1::uuid", {job})), expected);
  EXPECT_EQ(text_of("SELECT kind FROM jobs WHERE job_id = $1::uuid", {job}), "analyze_curation_asset");
  EXPECT_EQ(text_of("SELECT space_id FROM jobs WHERE job_id = $1::uuid", {job}), input_.space_id.to_string());
  // The key names asset, blob, provider, input tier and the ids joined by commas in request order.
  // It holds neither the provider version nor the force flag, so requests that differ in those
  // alone meet the same earlier jobs.
  EXPECT_EQ(text_of("SELECT deduplication_key FROM jobs WHERE job_id = $1::uuid", {job}),
            "asset:" + asset + ":blob:" + input_.source_blob + ":provider:composite-curation:input:preview:profiles:" +
                a + "," + b);
}

TEST_F(CurationEnqueue, QueuePolicyOverRequestsInTurn) {
  const auto A = provider_->a.model_profile_id;
  const auto B = provider_->b.model_profile_id;
  // One request and what it must lead to. The version and flags go into the call, same_as and
  // outcome describe the answer, and then_state prepares the table for the following steps.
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
  // The first three steps share one job, which then succeeds: an unchanged revision reuses it,
  // while a repair inserts a second job under the same key. Version v2 inserts again; once that
  // job has failed, an unforced request gets it back as ExistingFailed and a forced one inserts.
  // The last two steps insert although a job for {A, B} is still queued, because "B,A" and "A,A"
  // form other keys.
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
  // Maps a step's description to its job id, so descriptions must be unique and same_as must spell
  // an earlier one exactly; at() throws for an unknown name.
  std::map<std::string, platform::Uuid> jobs;
  for (const Step& s : steps) {
    // The version is set before the call because the revision is built from what the provider
    // reports at that moment.
    provider_->version_ = s.version;
    auto result = enqueue_asset_analysis_jobs(db_.pool(), provider_, input_, s.ids, "backfill", s.force, s.repair);
    ASSERT_TRUE(result) << s.what << ": " << result.error().message();
    EXPECT_EQ(result->outcome, s.outcome) << s.what;
    // Both Existing and ExistingFailed count as reused; of the outcomes in the table, Inserted
    // alone does not.
    EXPECT_EQ(result->reused(), s.outcome != O::Inserted) << s.what;
    if (s.same_as != nullptr) {
      EXPECT_EQ(result->job_id, jobs.at(s.same_as)) << s.what;
    } else {
      // A new job must differ from every job seen so far, not just from the one of the preceding
      // step.
      for (const auto& [name, id] : jobs) EXPECT_NE(result->job_id, id) << s.what << " vs " << name;
    }
    jobs.emplace(s.what, result->job_id);
    // The state is changed after the checks and applies to the returned job. After the third step
    // that is the job of "fresh asset", which is why the fourth step sees a success.
    if (s.then_state != nullptr) set_state(result->job_id, s.then_state);
  }
  // A repair carries the ordinary revision plus a suffix, so its success can be told apart from
  // that of an ordinary run.
  const std::string repair = jobs.at("repair after success").to_string();
  EXPECT_EQ(text_of("SELECT payload->>'profileRevision' FROM jobs WHERE job_id = $1::uuid", {repair}),
            "v1:[\"" + A.to_string() + "\",\"" + B.to_string() + "\"]:missing-result-repair-v1");
  // Two jobs have a v1 revision, the fresh one and the repair, and a distinct count of 1 proves
  // that they share a key.
  EXPECT_EQ(text_of("SELECT count(DISTINCT deduplication_key) FROM jobs WHERE payload->>'profileRevision' LIKE 'v1:%'"),
            "1");
  const std::string repeated = jobs.at("repeated id").to_string();
  EXPECT_TRUE(text_of("SELECT deduplication_key FROM jobs WHERE job_id = $1::uuid", {repeated})
                  .ends_with(":profiles:" + A.to_string() + "," + A.to_string()));
  // A repeated id is kept as given: the key ends in "A,A" and both profile lists hold two entries
  // instead of one.
  EXPECT_EQ(text_of("SELECT payload->'requestedProfiles' = payload->'analysisProfiles' AND "
                    "jsonb_array_length(payload->'analysisProfiles') = 2 FROM jobs WHERE job_id = $1::uuid",
                    {repeated}),
            "true");
}

// Every refusal has to happen before anything is inserted, which the count at the end checks for
// all the requests together.
TEST_F(CurationEnqueue, RefusalsWriteNothing) {
  // A folder with an image's name shows that a path which merely exists is not enough; it must be
  // a file.
  fs::create_directories(dir_ / "grid.jpg");
  struct Case {
    const char* what;
    fs::path preview;
    std::vector<platform::Uuid> ids;
    std::string message;
  };
  // The last case pairs a known profile with an unknown one: a single unknown id refuses the whole
  // request instead of queueing the known part.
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
  // The byte 0xFF never occurs in valid UTF-8. The file is created, so the request passes the
  // missing-preview check and fails where the path has to become JSON text.
  const fs::path odd = dir_ / std::string("\xFF.jpg");
  std::ofstream(odd) << "picture";
  auto in = input_;
  in.preview_path = odd;
  auto refused = enqueue_live_analysis(db_.pool(), provider_, in);
  ASSERT_FALSE(refused);
  // Stops the test before the next lines dereference the pointer, which is null when the error
  // wraps something else.
  ASSERT_TRUE(refused.error().ml_error());
  EXPECT_EQ(refused.error().ml_error()->kind(), MlErrorKind::Json);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(text_of("SELECT count(*) FROM jobs"), "0");
}

// An AnalysisError gives the wrapped error's message unchanged, and the accessor for the kind it
// does not hold returns null.
TEST(AnalysisErrorMessage, RendersAsTheWrappedError) {
  const db::DbError catalog(db::ClientError::of(db::ClientError::Kind::PoolClosed));
  const AnalysisError from_catalog(catalog);
  EXPECT_EQ(from_catalog.message(), catalog.message());
  ASSERT_NE(from_catalog.db_error(), nullptr);
  EXPECT_EQ(from_catalog.ml_error(), nullptr);
  const AnalysisError from_model(MlError::fixed(MlErrorKind::NoCapabilities));
  EXPECT_EQ(from_model.message(), "curation provider produced no capabilities");
  EXPECT_EQ(from_model.db_error(), nullptr);
}

}  // namespace
}  // namespace ambrisa::tessit
