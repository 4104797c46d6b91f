// The lane batch against a real catalog: claims, execution through a test
// executor, and the settlement of failed attempts.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
using db::JobKind;

// Runs lane batches and sweeps against a real database and checks which jobs are claimed and in
// what state they end. Each test enqueues jobs through a Catalog, passes a LaneSet and an executor
// to the lane code, and compares the summary and the job columns. An executor finishes a
// successful job itself; when it returns an error, settling the job is left to the batch. The
// Catalog comes first in every test, so it outlives the pools and executors that work on its
// database.
struct Catalog {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();

  db::Pool& pool() { return const_cast<db::Pool&>(database.pool()); }

  // The tests give each job of a kind its own key, so no enqueue is folded into an earlier one.
  platform::Uuid enqueue(JobKind kind, const std::string& key, const std::string& payload = "{}") {
    auto id = db::enqueue_job(pool(), space, kind, key, db::Json{payload});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return *id;
  }

  // One column of one job, as text.
  std::string column(const platform::Uuid& job, const std::string& expression) {
    // The expression is pasted into the statement, so it can be a calculation as well as a column
    // name. The job id is bound as a parameter.
    auto conn = pool().acquire();
    auto row = (*conn)->query_one("SELECT (" + expression + ")::text AS v FROM jobs WHERE job_id = $1", {job});
    EXPECT_TRUE(row.has_value()) << row.error().message();
    auto value = row->get<std::optional<std::string>>("v");
    return value && *value ? **value : "NULL";
  }
};

// An executor that completes every job except those of `failing` kind.
JobExecutor completing_except(db::Pool pool, std::optional<JobKind> failing, std::atomic<int>& runs) {
  // The pool is captured by value and the counter by reference, so the counter has to outlive the
  // executor.
  return [pool, failing, &runs](const db::Job& job, const LaneSet&) -> std::expected<void, std::string> {
    // Counted before the failure check, so failing runs are included.
    ++runs;
    if (failing && job.kind == *failing) return std::unexpected("test failure of " + job.deduplication_key);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto done = db::finish_job(**conn, job);
    if (!done) return std::unexpected(done.error().message());
    // finish_job has two ways to fail: an error when the statement fails, and false when the job
    // no longer belongs to this claim.
    if (!*done) return std::unexpected(std::string("lease lost"));
    return {};
  };
}

// One lane for catalog jobs of a single space. run_lane stays unset, because run_lane_batch is
// given its executor directly; the sweep test fills it in.
LaneSet catalog_set(const platform::Uuid& space) {
  LaneSet set;
  set.lanes = 1;
  set.catalog_class = true;
  set.space_id = space;
  return set;
}

TEST(JobLane, EmptyQueueAnswersZerosAtOnce) {
  Catalog catalog;
  std::atomic<int> runs{0};
  auto tally = run_lane_batch(catalog.pool(), catalog_set(catalog.space), completing_except(catalog.pool(), {}, runs));
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  EXPECT_EQ(*tally, LaneSummary{});
  EXPECT_EQ(runs.load(), 0);
}

TEST(JobLane, ClaimsAtMostSixteenCompletesAndRequeuesWithBackOff) {
  Catalog catalog;
  std::vector<platform::Uuid> hashes;
  // With the scan there are 18 jobs for a batch of 16. The first batch takes the scan and 15
  // hashes, which leaves 2 hashes for the second.
  for (int i = 0; i < 17; ++i) hashes.push_back(catalog.enqueue(JobKind::HashAsset, "hash:" + std::to_string(i)));
  const auto failing = catalog.enqueue(JobKind::ImportScan, "scan:1");
  std::atomic<int> runs{0};
  auto executor = completing_except(catalog.pool(), JobKind::ImportScan, runs);
  auto set = catalog_set(catalog.space);

  auto first = run_lane_batch(catalog.pool(), set, executor);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The import scan ranks first; it fails once and comes back after 5 s.
  EXPECT_EQ(first->completed, 15u);
  EXPECT_EQ(first->requeued, 1u);
  EXPECT_EQ(runs.load(), 16);
  EXPECT_EQ(catalog.column(failing, "state"), "queued");
  EXPECT_EQ(catalog.column(failing, "attempt_count"), "1");
  EXPECT_EQ(catalog.column(failing, "last_error"), "test failure of scan:1");
  // The database works out the difference with its own clock, so the test machine's clock plays no
  // part. The lower bound of 3 leaves two seconds for a slow run between the failure and this
  // query.
  const double wait = std::stod(catalog.column(failing, "extract(epoch FROM available_at - now())"));
  EXPECT_GT(wait, 3.0);
  EXPECT_LE(wait, 5.0);

  // The seventeenth and later jobs wait for the next batch; the failed scan is not yet available.
  auto second = run_lane_batch(catalog.pool(), set, executor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->completed, 2u);
  EXPECT_EQ(second->requeued, 0u);
  for (const auto& id : hashes) EXPECT_EQ(catalog.column(id, "state"), "succeeded");
}

TEST(JobLane, TheThirdFailedAttemptFailsTheJob) {
  Catalog catalog;
  const auto job = catalog.enqueue(JobKind::ExtractMetadata, "meta:1");
  std::atomic<int> runs{0};
  auto executor = completing_except(catalog.pool(), JobKind::ExtractMetadata, runs);
  std::vector<LaneSummary> tallies;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto tally = run_lane_batch(catalog.pool(), catalog_set(catalog.space), executor);
    ASSERT_TRUE(tally.has_value()) << tally.error().message();
    tallies.push_back(*tally);
    // Make the back-off pass without waiting for it.
    auto conn = catalog.pool().acquire();
    // After the third attempt this touches a job that has already failed; only the time changes,
    // and the state checked below stays.
    ASSERT_TRUE((*conn)->execute("UPDATE jobs SET available_at = now() WHERE job_id = $1", {job}).has_value());
  }
  EXPECT_EQ(tallies[0].requeued, 1u);
  EXPECT_EQ(tallies[1].requeued, 1u);
  EXPECT_EQ(tallies[2].failed, 1u);
  EXPECT_EQ(catalog.column(job, "state"), "failed");
  // A job that fails for good gets a completion time as well.
  EXPECT_NE(catalog.column(job, "completed_at"), "NULL");
}

TEST(JobLane, ACanceledJobIsLeftAloneAndAPauseRequestParksIt) {
  Catalog catalog;
  const auto canceled = catalog.enqueue(JobKind::HashAsset, "hash:cancel");
  const auto paused = catalog.enqueue(JobKind::HashAsset, "hash:pause");
  auto pool = catalog.pool();
  std::atomic<int> runs{0};
  // Acts out a request that arrives during the run: the row is changed first, then the executor
  // stops with an error. The batch has to read the job's state again instead of treating the error
  // as a failed attempt.
  JobExecutor executor = [pool, canceled](const db::Job& job, const LaneSet&) -> std::expected<void, std::string> {
    auto conn = pool.acquire();
    if (job.job_id == canceled) {
      static_cast<void>(db::cancel_job(**conn, job.job_id));
    } else {
      static_cast<void>(db::set_job_paused(**conn, job.job_id, true));
    }
    return std::unexpected(std::string("stopped"));
  };
  static_cast<void>(runs);
  auto tally = run_lane_batch(pool, catalog_set(catalog.space), executor);
  ASSERT_TRUE(tally.has_value()) << tally.error().message();
  // Neither job counts as completed, requeued or failed.
  EXPECT_EQ(*tally, LaneSummary{});
  EXPECT_EQ(catalog.column(canceled, "state"), "canceled");
  EXPECT_EQ(catalog.column(paused, "state"), "paused");
  // Parking the job uses up the request, so the flag does not linger on the paused row.
  EXPECT_EQ(catalog.column(paused, "pause_requested"), "false");
}

TEST(JobLane, ALostLeaseWhileRecordingAFailureEndsTheBatch) {
  Catalog catalog;
  const auto job = catalog.enqueue(JobKind::HashAsset, "hash:stolen");
  auto pool = catalog.pool();
  JobExecutor executor = [pool](const db::Job& claimed, const LaneSet&) -> std::expected<void, std::string> {
    // Another worker takes the job over while this one runs it.
    auto conn = pool.acquire();
    // A new lease owner makes this worker's claim stale, so its failure may no longer be written
    // to the row.
    static_cast<void>((*conn)->execute("UPDATE jobs SET lease_owner = $2 WHERE job_id = $1",
                                       {claimed.job_id, platform::Uuid::random_v4()}));
    return std::unexpected(std::string("decoder crashed"));
  };
  auto tally = run_lane_batch(pool, catalog_set(catalog.space), executor);
  ASSERT_FALSE(tally.has_value());
  // The message keeps the executor's own error, which would otherwise be lost because it could not
  // be stored with the job.
  EXPECT_EQ(tally.error().message(), "job lease was lost while recording failure for " + job.to_string() +
                                         " (HashAsset); original dispatch error: decoder crashed");
  // The row now belongs to the other owner, so the batch leaves its state alone.
  EXPECT_EQ(catalog.column(job, "state"), "running");
}

TEST(JobLane, TheClassKeepsCatalogAndAnalysisKindsApart) {
  Catalog catalog;
  const auto semantic = catalog.enqueue(JobKind::AnalyzeSemanticAsset, "semantic:1");
  const auto hash = catalog.enqueue(JobKind::HashAsset, "hash:1");
  std::atomic<int> runs{0};
  auto executor = completing_except(catalog.pool(), {}, runs);
  auto set = catalog_set(catalog.space);
  ASSERT_TRUE(run_lane_batch(catalog.pool(), set, executor).has_value());
  EXPECT_EQ(catalog.column(hash, "state"), "succeeded");
  EXPECT_EQ(catalog.column(semantic, "state"), "queued");
  // An analysis lane without the semantic runtime never takes it either.
  set.catalog_class = false;
  ASSERT_TRUE(run_lane_batch(catalog.pool(), set, executor).has_value());
  EXPECT_EQ(catalog.column(semantic, "state"), "queued");
}

TEST(JobLane, SixteenConcurrentLanesRunEveryJobOnce) {
  Catalog catalog;
  for (int i = 0; i < 200; ++i) catalog.enqueue(JobKind::HashAsset, "hash:" + std::to_string(i));
  std::mutex mutex;
  // A multiset keeps repeats, so a job that ran twice would raise its size above 200.
  std::multiset<std::string> seen;
  auto pool = catalog.pool();
  JobExecutor executor = [pool, &mutex, &seen](const db::Job& job, const LaneSet&) -> std::expected<void, std::string> {
    {
      // The lock covers only the insert. Holding it during the database work would make the
      // sixteen lanes take turns.
      std::lock_guard lock(mutex);
      seen.insert(job.deduplication_key);
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto done = db::finish_job(**conn, job);
    if (!done || !*done) return std::unexpected(std::string("not finished"));
    return {};
  };
  LaneSet set = catalog_set(catalog.space);
  set.lanes = 16;
  set.run_lane = catalog_lane(pool, executor);
  std::uint64_t completed = 0;
  // Sixteen lanes of 16 jobs could take 256 in one sweep, but lanes claiming at the same moment
  // may share the jobs unevenly. Further sweeps collect the rest, and the limit of 20 stops a
  // queue that does not drain.
  for (int sweep = 0; sweep < 20 && completed < 200; ++sweep) {
    auto totals = run_lane_sweep(set);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    completed += totals->completed;
  }
  EXPECT_EQ(completed, 200u);
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 200u);
}

TEST(CutToCharacters, CountsScalarValuesNotBytes) {
  EXPECT_EQ(cut_to_characters("abc", 2), "ab");
  // Each character here takes two bytes, c3 a9. Cutting three of them to 2 keeps four bytes and
  // never splits a pair.
  EXPECT_EQ(cut_to_characters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cut_to_characters(std::string(5000, 'x'), 4096).size(), 4096u);
  EXPECT_EQ(cut_to_characters("short", 4096), "short");
}

}  // namespace
