// The executor's check of an analysis job's preview image before it reports
// progress: refusals, the thumbnail recovery it asks for, and the pass.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
using db::JobKind;
namespace fs = std::filesystem;

// One migrated database and one space for the whole test, with helpers to put a job into the
// running state and to read a single value back.
struct Catalog {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();

  // Queues a job and marks it running with a direct update, so the test chooses which job runs
  // instead of depending on the queue's order.
  db::Job claim(JobKind kind, const std::string& payload) {
    // The random key keeps the cases apart: several share a kind and an asset, and none may be
    // answered with an earlier case's job.
    auto id = db::enqueue_job(database.pool(), space, kind, "key:" + platform::Uuid::random_v4().to_string(),
                              db::Json{payload});
    EXPECT_TRUE(id.has_value());
    auto conn = database.pool().acquire();
    // Sets what a claimed job carries: an owner, a lease ten minutes ahead and a raised attempt
    // count. RETURNING * hands the updated row to read_job_row.
    auto row = (*conn)->query_one(
        "UPDATE jobs SET state = 'running', lease_owner = $2, lease_expires_at = now() + interval '10 minutes', "
        "attempt_count = attempt_count + 1 WHERE job_id = $1 RETURNING *",
        {*id, platform::Uuid::random_v4()});
    EXPECT_TRUE(row.has_value());
    auto job = db::read_job_row(*row);
    EXPECT_TRUE(job.has_value());
    return *job;
  }
  // Wraps the query as a scalar subquery cast to text, so it must yield one column and at most one
  // row.
  std::string text(const std::string& sql, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one("SELECT (" + sql + ")::text AS v", params);
    auto value = row->get<std::optional<std::string>>("v");
    // The outer test covers a failed read and the inner one an SQL NULL; both come back as the
    // text "NULL".
    return value && *value ? **value : "NULL";
  }
};

TEST(AnalysisInput, MissingPreviewsAskForTheirTierAgainAndFailTheJob) {
  Catalog catalog;
  const auto dir = fs::temp_directory_path() / ("analysis-input-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "preview.webp") << "x";
  const ExecutorContext context{catalog.database.pool(), std::make_shared<library::LibraryContext>(
                                                             catalog.database.pool(), dir / "cache"), {}};
  const auto asset = platform::Uuid::random_v4().to_string();
  // Pastes the path into raw JSON without escaping, so it must hold no quote or backslash.
  const auto with = [&](const std::string& preview) {
    return R"({"assetId":")" + asset + R"(","previewPath":")" + preview + R"("})";
  };
  const std::string queued = "analysis input is missing for asset " + asset + "; queued ";
  struct Case {
    JobKind kind;
    std::string payload;
    std::string message;
  };
  // The first three payloads lack a usable asset id: a number, text that is no UUID, and an array
  // in place of an object. The rest show which tier is asked for again. A missing preview.webp or
  // preview.jpg asks for the preview tier; no path, the differently cased Preview.webp and a
  // folder ask for the grid.
  const std::vector<Case> cases{
      {JobKind::AnalyzePetAsset, R"({"assetId": 7, "previewPath": "/x"})", "analysis job has no valid assetId"},
      {JobKind::AnalyzeCurationAsset, R"({"assetId": "not-a-uuid"})", "analysis job has no valid assetId"},
      {JobKind::AnalyzeSemanticAsset, "[1]", "analysis job has no valid assetId"},
      {JobKind::AnalyzePetAsset, R"({"assetId":")" + asset + R"("})", queued + "grid thumbnail recovery"},
      {JobKind::AnalyzePetAsset, with((dir / "gone/preview.webp").string()), queued + "preview thumbnail recovery"},
      {JobKind::AnalyzeCurationAsset, with((dir / "gone/preview.jpg").string()), queued + "preview thumbnail recovery"},
      {JobKind::AnalyzePetAsset, with((dir / "gone/Preview.webp").string()), queued + "grid thumbnail recovery"},
      {JobKind::AnalyzePetAsset, with((dir / "folder").string()), queued + "grid thumbnail recovery"},
      // An existing preview passes; the worker's missing runtime is the next refusal.
      {JobKind::AnalyzePetAsset, with((dir / "preview.webp").string()),
       "local pet runtime is not configured for the worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto job = catalog.claim(c.kind, c.payload);
    // No runtimes are supplied, so even the job whose preview exists ends in an error, and the
    // message tells how far it got.
    auto outcome = execute_job(context, {}, LaneSet{}, job);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.message);
    // A failed check records no progress of the job's own.
    const bool passed = c.message.starts_with("local");
    // progress_total stays NULL when the input check refuses the job and is 1 once the check has
    // passed, although that job fails right afterwards.
    EXPECT_EQ(catalog.text("SELECT progress_total FROM jobs WHERE job_id = $1", {job.job_id}),
              passed ? "1" : "NULL");
  }
  fs::remove_all(dir);
}

}  // namespace
