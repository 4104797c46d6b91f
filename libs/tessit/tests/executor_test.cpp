// The executor frame against a real catalog: the first progress report, the
// refusals of kinds this worker cannot run, and the cancellation watch.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/tessit/cancel_watch.hpp"
#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
using namespace std::chrono_literals;
using db::JobKind;

// One migrated database and one random space for a test. Jobs are enqueued and claimed under that
// space, and assertions read the jobs table back through the same pool.
struct Catalog {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();
  const db::Pool& pool() { return database.pool(); }

  // Enqueues a job and claims it at once, so the returned copy carries the lease owner that the
  // row holds. The claim filters by space and lane, not by kind or id, so no other claimable job
  // should be waiting in the space. The random key keeps two calls of the same kind distinct.
  db::Job claim(JobKind kind, const std::string& payload, bool catalog_lane) {
    auto id = db::enqueue_job(pool(), space, kind, "key:" + platform::Uuid::random_v4().to_string(), db::Json{payload});
    EXPECT_TRUE(id.has_value());
    auto conn = pool().acquire();
    db::ClaimOptions options;
    options.lease_owner = platform::Uuid::random_v4();
    options.space_id = space;
    options.allow_semantic = true;
    options.allow_ocr = true;
    options.catalog_lane = catalog_lane;
    auto job = db::claim_next_job(**conn, options);
    EXPECT_TRUE(job && *job);
    return **job;
  }

  // Evaluates an SQL expression against the job's row. The cast to text lets numbers be compared
  // as strings, so a total of 1 reads as "1", and an SQL NULL comes back as the word "NULL".
  std::string column(const platform::Uuid& job, const std::string& expression) {
    auto conn = pool().acquire();
    auto row = (*conn)->query_one("SELECT (" + expression + ")::text AS v FROM jobs WHERE job_id = $1", {job});
    auto value = row->get<std::optional<std::string>>("v");
    return value && *value ? **value : "NULL";
  }
};

ExecutorContext context_for(Catalog& catalog) {
  return {catalog.pool(), std::make_shared<library::LibraryContext>(catalog.pool(), "/tmp"), tool_paths("/rt")};
}

// The payload has both a relativePath and a path, and the report is expected to show the relative
// one. The branch reads the row while it runs, which proves that the report was already written
// and visible to other connections by then.
TEST(Executor, FirstProgressReportCarriesTheDetailThenTheBranchRuns) {
  Catalog catalog;
  auto job = catalog.claim(JobKind::HashAsset, R"({"relativePath": "2024/a.jpg", "path": "/x"})", true);
  bool ran = false;
  JobBranches branches;
  branches[JobKind::HashAsset] = [&ran, &catalog](const ExecutorContext&, const LaneSet&, const db::Job& claimed,
                                                  const platform::CancellationToken& signal)
      -> std::expected<void, std::string> {
    ran = true;
    EXPECT_FALSE(signal.is_cancelled());
    EXPECT_EQ(catalog.column(claimed.job_id, "progress_detail"), "2024/a.jpg");
    EXPECT_EQ(catalog.column(claimed.job_id, "progress_total"), "1");
    return {};
  };
  // The flag is checked as well as the result, because the expectations inside the branch would be
  // skipped silently if it were never called.
  EXPECT_TRUE(execute_job(context_for(catalog), branches, LaneSet{}, job).has_value());
  EXPECT_TRUE(ran);
}

// The branch map is empty in each call here, so the errors come from execute_job itself and not
// from a handler.
TEST(Executor, RefusalsAndTheLostLease) {
  Catalog catalog;
  const auto context = context_for(catalog);
  struct Case {
    JobKind kind;
    bool catalog_lane;
    std::string message;
    std::string payload = "{}";
  };
  // The semantic job names an asset and a preview that exists, so it reaches the runtime check.
  const auto preview = std::filesystem::temp_directory_path() /
                       ("executor-preview-" + platform::Uuid::random_v4().to_string() + ".webp");
  std::ofstream(preview) << "x";
  const Case cases[] = {
      {JobKind::AnalyzeOcrAsset, false, "OCR jobs are handled by the dedicated OCR worker lane"},
      {JobKind::AnalyzeSemanticAsset, false, "local semantic search runtime is not configured for the worker",
       R"({"assetId":")" + platform::Uuid::random_v4().to_string() + R"(","previewPath":")" + preview.string() +
           R"("})"},
      {JobKind::GenerateThumbnail, true, "this worker cannot run generate_thumbnail jobs yet"},
  };
  for (const auto& c : cases) {
    auto job = catalog.claim(c.kind, c.payload, c.catalog_lane);
    auto outcome = execute_job(context, {}, LaneSet{}, job);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.message);
    // The refusal comes after the first report.
    EXPECT_EQ(catalog.column(job.job_id, "progress_total"), "1");
  }

  std::filesystem::remove(preview);

  // The row keeps the owner it was claimed with, and only the local copy gets a new one, which is
  // how a worker looks after its lease has passed to another. The payload is an array with no
  // relativePath to show, yet the error expected is the lease one.
  auto stolen = catalog.claim(JobKind::HashAsset, "[1, 2]", true);
  stolen.lease_owner = platform::Uuid::random_v4();
  auto lost = execute_job(context, {}, LaneSet{}, stolen);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "job lease was lost before progress could be recorded");
}

// The payload has a relativePath that could have been reported, so a NULL total shows that the
// report was skipped for this kind. The branch's own error text must come through unchanged.
TEST(Executor, AnImportScanGetsNeitherReportNorWatch) {
  Catalog catalog;
  auto job = catalog.claim(JobKind::ImportScan, R"({"relativePath": "x"})", true);
  JobBranches branches;
  branches[JobKind::ImportScan] = [](const ExecutorContext&, const LaneSet&, const db::Job&,
                                     const platform::CancellationToken&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("library job was canceled"));
  };
  auto outcome = execute_job(context_for(catalog), branches, LaneSet{}, job);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "library job was canceled");
  EXPECT_EQ(catalog.column(job.job_id, "progress_total"), "NULL");
}

TEST(CancelWatch, RaisesTheSignalSoonAfterTheRowIsCanceledAndNotForAPause) {
  Catalog catalog;
  auto job = catalog.claim(JobKind::HashAsset, "{}", true);
  // The watch starts while the job is running, so both the pause and the cancellation below happen
  // under its eyes.
  CancelWatch watch(catalog.pool(), job.job_id);
  {
    auto conn = catalog.pool().acquire();
    ASSERT_TRUE(db::set_job_paused(**conn, job.job_id, true).has_value());
  }
  // That nothing happens can only be shown by waiting: the signal must still be down 150 ms after
  // the pause was written.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(watch.signal().is_cancelled());
  {
    auto conn = catalog.pool().acquire();
    ASSERT_TRUE(db::cancel_job(**conn, job.job_id).has_value());
  }
  // Waits up to 100 × 10 ms, about one second, but leaves as soon as the signal is up, so the
  // usual run stays short.
  for (int i = 0; i < 100 && !watch.signal().is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.signal().is_cancelled());
}

TEST(CancelWatch, AnUnreachableCatalogIsRetriedQuietly) {
  // The host is a socket directory that does not exist. Creating the pool must still succeed, so
  // the failure appears when the watch tries to use a connection. Failing to read the row must not
  // be taken for a cancellation.
  auto pool = db::Pool::create("postgresql://nobody@/nodb?host=/nonexistent-dir", {});
  ASSERT_TRUE(pool.has_value());
  CancelWatch watch(*pool, platform::Uuid::random_v4(), 5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watch.signal().is_cancelled());
}

}  // namespace

namespace {

// The job is left queued, because run_lane_batch does the claiming. The branch raises started, the
// canceler then cancels the row, and the signal handed to the branch is what lets it return.
TEST(Executor, CancelingARunningJobStopsItsBranchAndTheJobEndsCanceled) {
  Catalog catalog;
  const auto id = db::enqueue_job(catalog.pool(), catalog.space, JobKind::HashAsset, "hash:slow", db::Json{"{}"});
  ASSERT_TRUE(id.has_value());
  std::atomic<bool> started{false};
  JobBranches branches;
  branches[JobKind::HashAsset] = [&started](const ExecutorContext&, const LaneSet&, const db::Job&,
                                            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    started = true;
    // Gives up after 500 × 10 ms, about five seconds, and then returns a different message, so a
    // watch that does not fire ends the wait instead of hanging the test.
    for (int i = 0; i < 500 && !signal.is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
    if (signal.is_cancelled()) return std::unexpected(std::string("library job was canceled"));
    return std::unexpected(std::string("the watch never fired"));
  };
  auto context = std::make_shared<ExecutorContext>(context_for(catalog));
  LaneSet lanes;
  lanes.space_id = catalog.space;
  // Waits for the branch to start, so that the cancellation hits a running job and not a queued
  // one, which could be canceled without the watch taking part.
  std::jthread canceler([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    auto conn = catalog.pool().acquire();
    static_cast<void>(db::cancel_job(**conn, *id));
  });
  auto tally = run_lane_batch(catalog.pool(), lanes, [context, branches](const db::Job& job, const LaneSet& set) {
    return execute_job(*context, branches, set, job);
  });
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  EXPECT_EQ(*tally, LaneSummary{});  // a canceled job counts nowhere
  // The branch returned an error, but the cancellation was in the row first: the state stays
  // canceled and the error text is not stored as a failure.
  EXPECT_EQ(catalog.column(*id, "state"), "canceled");
  EXPECT_EQ(catalog.column(*id, "last_error"), "NULL");
}

}  // namespace
