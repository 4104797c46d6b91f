// The job queue's row protocol on a migrated catalog: claims under
// concurrency, leases, back-off, the guarded transitions and claim ordering.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::MigratedDatabase;

// Any result as a yes/no result, keeping its error.
template <class T>
std::expected<bool, DbError> failure(const std::expected<T, DbError>& result) {
  // The value is dropped and the error is copied, so calls with different result types fit into
  // one table of yes/no results.
  if (!result) return std::unexpected(result.error());
  return true;
}

// Fixture for the queue tests. gtest builds a new one for each test, so each test starts with its
// own database object and a freshly drawn space. The helpers take a connection per call, so what a
// test writes through them is visible to the claims that follow.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = Uuid::random_v4();
    // The space must exist before the tests insert jobs and assets that name it.
    ASSERT_TRUE(ensure_space(db_.pool(), space_));
  }

  // Moves the connection out of the temporary result, so the caller owns it and its scope decides
  // how long it is held.
  PooledConnection conn() { return std::move(*db_.pool().acquire()); }

  // The ASSERT leaves this helper but not the calling test: after a failed statement the test is
  // marked failed and carries on with its next line.
  void sql(const std::string& text, const Params& params = {}) {
    auto c = conn();
    auto done = c->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }

  // Inserts a queued job and returns its id.
  Uuid add(JobKind kind, const std::string& payload = "{}", const std::string& key = "") {
    const Uuid id = Uuid::random_v4();
    // Without a key the job's own id serves as deduplication key, so two calls of add() cannot
    // collide by accident.
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5)",
        {id, space_, job_kind_text(kind), key.empty() ? id.to_string() : key, Json{payload}});
    return id;
  }

  // Options that shut nothing out: all four analysis switches are on and no lane is set here. A
  // test narrows the returned copy when it wants a rule to bite.
  ClaimOptions claimer(const Uuid& owner) {
    ClaimOptions o;
    o.lease_owner = owner;
    o.space_id = space_;
    o.allow_curation = o.allow_semantic = o.allow_pet = o.allow_ocr = true;
    return o;
  }

  // For places where a job must be there. A database error and an empty queue both throw, with
  // different texts, and gtest reports the exception as a failure. Tests that expect an empty
  // queue call claim_next_job directly.
  Job claim(const Uuid& owner) {
    auto c = conn();
    auto job = claim_next_job(*c, claimer(owner));
    if (!job) throw std::runtime_error(job.error().message());
    if (!*job) throw std::runtime_error("nothing to claim");
    return **job;
  }

  // Reads one SQL expression over the job's row as text. The expression is spliced into the
  // statement, not bound, so it must be literal SQL from the test. SQL NULL comes back as the text
  // "NULL"; since || with a NULL part gives NULL, callers wrap nullable columns in coalesce.
  std::string column(const Uuid& job, const std::string& expression) {
    auto c = conn();
    auto row = c->query_one("SELECT (" + expression + ")::text AS v FROM jobs WHERE job_id = $1", {job});
    if (!row) throw std::runtime_error(row.error().message());
    return row->get<std::optional<std::string>>("v")->value_or("NULL");
  }

  MigratedDatabase db_;
  Uuid space_;
};

// Sixteen threads drain one queue, each with its own connection and lease owner. Claimed jobs are
// left running under their leases, so a job seen twice would mean that two claimers got the same
// row.
TEST_F(Jobs, SixteenClaimersTakeEachOfTwoThousandJobsOnce) {
  // The series number goes into the deduplication key, which keeps the 2000 rows distinct within
  // the space.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
      "SELECT gen_random_uuid(), $1, 'hash_asset', 'k' || n, '{}' FROM generate_series(1, 2000) n",
      {space_});
  std::mutex mutex;
  std::vector<Uuid> claimed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      auto c = conn();
      const ClaimOptions options = claimer(Uuid::random_v4());
      for (;;) {
        auto job = claim_next_job(*c, options);
        // A failed ASSERT returns from the lambda, so it ends this thread alone; the others go on
        // and the counts below then show the gap.
        ASSERT_TRUE(job) << job.error().message();
        // An empty claim ends this claimer. Others may still be busy, which does no harm to the
        // total: a row that was locked just now belongs to the session that is claiming it.
        if (!*job) break;
        // Taken after the claim, so the claims themselves overlap and the mutex guards nothing but
        // the vector.
        std::lock_guard lock(mutex);
        claimed.push_back((*job)->job_id);
      }
    });
  }
  // After the joins no thread writes to the vector, so it is read without the mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.size(), 2000u);
  // The size alone is not enough: one job claimed twice and another missed would still give 2000
  // entries, but 1999 distinct ids.
  EXPECT_EQ(std::set<Uuid>(claimed.begin(), claimed.end()).size(), 2000u);
}

TEST_F(Jobs, RowsHeldByOtherSessionsArePassedOverNotWaitedFor) {
  // More held rows than a claim shortlists, all ahead of the one free row.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, available_at) "
      "SELECT gen_random_uuid(), $1, 'import_scan', 'k' || n, '{}', now() - make_interval(secs => 1000 - n) "
      "FROM generate_series(1, 100) n",
      {space_});
  const Uuid free = add(JobKind::HashAsset);
  // The row locks last as long as this transaction, so the holder has to stay open until both
  // claims below are done.
  auto holder = *db_.pool().begin();
  ASSERT_TRUE(holder->execute("SELECT job_id FROM jobs WHERE kind = 'import_scan' FOR UPDATE"));
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, free);
  auto c = conn();
  // What is left is locked, and the answer must be "nothing" at once. A claim that waited would
  // hang the test, because the rollback comes later on this same thread.
  EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));
  ASSERT_TRUE(holder.rollback());
  // With the locks gone a scan can be claimed, and its count of 1 shows that being passed over was
  // not counted as an attempt.
  EXPECT_EQ(claim(Uuid::random_v4()).attempt_count, 1);
}

TEST_F(Jobs, ExpiredLeaseIsTakenOverAndTheOldOwnerIsLockedOut) {
  const Uuid id = add(JobKind::HashAsset);
  const Uuid first = Uuid::random_v4();
  // This copy keeps the first owner's lease data. It is used again below, after the row has moved
  // on to another owner.
  const Job a = claim(first);
  EXPECT_EQ(a.attempt_count, 1);
  EXPECT_EQ(a.lease_owner, first);
  {
    auto c = conn();
    EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // leased: nothing to take
  }
  // Moves the expiry into the past instead of waiting for the lease to run out.
  sql("UPDATE jobs SET lease_expires_at = now() - interval '1 second' WHERE job_id = $1", {id});
  const Job b = claim(Uuid::random_v4());
  EXPECT_EQ(b.job_id, id);
  // A takeover counts as a further attempt, so a job whose workers keep dying still uses up its
  // attempts.
  EXPECT_EQ(b.attempt_count, 2);
  auto c = conn();
  // The row now names the second owner, so calls made with the first owner's copy match nothing.
  // They answer false, not an error, and leave the row to its new owner.
  EXPECT_FALSE(*update_job_progress(*c, a, 1, 2, std::nullopt));
  EXPECT_FALSE(*finish_job(*c, a));
  // The same call with the current owner's copy succeeds, so the refusals above come from the
  // owner and not from the arguments.
  EXPECT_TRUE(*update_job_progress(*c, b, 1, 2, "half"));

  // Lease recovery puts an expired running job back in the queue.
  sql("UPDATE jobs SET lease_expires_at = now() - interval '1 second', pause_requested = true WHERE job_id = $1", {id});
  // Recovery returns the number of rows it put back. It clears the lease and the pause request but
  // keeps the attempt count at 2, so recovery does not hand out fresh attempts.
  EXPECT_EQ(*recover_expired_leases(*c, space_), 1u);
  EXPECT_EQ(column(id, "state || ' ' || coalesce(lease_owner::text, '-') || ' ' || pause_requested || ' ' || attempt_count"),
            "queued - false 2");
}

TEST_F(Jobs, FailedAttemptsBackOffFiveThenThirtySecondsThenFail) {
  const Uuid id = add(JobKind::HashAsset);
  // One pair per attempt: the state after the failure and the seconds until the job is available
  // again. A failed job has no delay to show, so its CASE yields NULL.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"queued", "5"}, {"queued", "30"}, {"failed", "NULL"}};
  for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
    SCOPED_TRACE(attempt + 1);
    // Each round needs a new claim, since failing the job ended the previous lease; the claim also
    // raises the attempt count that picks the next delay.
    const Job job = claim(Uuid::random_v4());
    auto c = conn();
    auto state = fail_job(*c, job, "boom " + std::to_string(attempt + 1));
    // Two layers are checked: the call had no error, and it did change the job, which it reports
    // by returning the new state.
    ASSERT_TRUE(state && *state);
    EXPECT_EQ(job_state_text(**state), expected[attempt].first);
    // The reading comes a little after fail_job set the time, so the difference is slightly short,
    // such as 4.99; rounding brings it back to 5.
    EXPECT_EQ(column(id, "CASE WHEN state = 'queued' THEN round(extract(epoch FROM available_at - now()))::text END"),
              expected[attempt].second);
    if (**state == JobState::Queued) {
      EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // not yet available
      // Ends the back-off by hand. Otherwise claim() at the top of the next round would find
      // nothing and throw.
      sql("UPDATE jobs SET available_at = now() WHERE job_id = $1", {id});
    }
  }
  // The row keeps the text of the last failure, not the first, along with three attempts and a
  // completion time.
  EXPECT_EQ(column(id, "last_error || ' ' || attempt_count || ' ' || (completed_at IS NOT NULL)"), "boom 3 3 true");
}

// A table of state changes, each tried on a freshly claimed job. Each case checks both the yes/no
// answer and the columns left behind, so a refused change that still wrote something is caught.
TEST_F(Jobs, GuardedTransitions) {
  struct Case {
    const char* name;
    std::string setup;  // an UPDATE of the job after it was claimed ("" keeps it running)
    // Gets the job as it was when claimed. Changes made by the setup are in the row but not in
    // this copy.
    std::function<std::expected<bool, DbError>(Connection&, const Job&)> apply;
    bool changed;
    std::string columns;  // state, pause_requested, lease set, completed_at set, progress, detail
  };
  // Pausing and resuming go by job id alone and need no lease, unlike the worker's own calls,
  // which pass the whole job.
  const auto pause = [](Connection& c, const Job& j) { return set_job_paused(c, j.job_id, true); };
  const auto resume = [](Connection& c, const Job& j) { return set_job_paused(c, j.job_id, false); };
  // A pause is immediate for a queued job but only a request for a running one, which keeps its
  // lease. finish_job turns such a request into "paused", while complete_remote_job refuses and
  // leaves the job running. Several setups change the state alone, which is why a succeeded or
  // queued row can still show a lease as set.
  const std::vector<Case> cases = {
      {"pause running", "", pause, true, "running true true false 0/-"},
      {"pause queued", "state = 'queued', lease_owner = NULL, lease_expires_at = NULL", pause, true,
       "paused false false false 0/-"},
      {"pause succeeded", "state = 'succeeded'", pause, false, "succeeded false true false 0/-"},
      {"resume paused", "state = 'paused'", resume, true, "queued false true false 0/-"},
      {"resume queued", "state = 'queued'", resume, false, "queued false true false 0/-"},
      {"finish", "progress_total = 7", [](Connection& c, const Job& j) { return finish_job(c, j); }, true,
       "succeeded false false true 7/7 Complete"},
      {"finish after a pause request", "pause_requested = true",
       [](Connection& c, const Job& j) { return finish_job(c, j); }, true, "paused false false false 0/- Complete"},
      {"pause on request", "pause_requested = true",
       [](Connection& c, const Job& j) { return pause_job_on_request(c, j); }, true, "paused false false false 0/-"},
      {"pause on request without one", "", [](Connection& c, const Job& j) { return pause_job_on_request(c, j); },
       false, "running false true false 0/-"},
      {"progress of a canceled job", "state = 'canceled'",
       [](Connection& c, const Job& j) { return update_job_progress(c, j, 1, std::nullopt, std::nullopt); }, false,
       "canceled false true false 0/-"},
      {"progress with lease renewal", "",
       [](Connection& c, const Job& j) { return report_job_progress(c, j, 2, 4, "step", 60); }, true,
       "running false true false 2/4 step"},
      {"cancel running", "",
       [](Connection& c, const Job& j) -> std::expected<bool, DbError> {
         // cancel_job answers with an optional value rather than a yes/no, so this adapts it to
         // the table and also checks that the value names the job's kind.
         auto canceled = cancel_job(c, j.job_id);
         if (!canceled) return std::unexpected(canceled.error());
         return canceled->has_value() && (*canceled)->kind == JobKind::HashAsset;
       },
       true, "canceled false false false 0/-"},
      {"remote completion by the lease owner", "",
       [](Connection& c, const Job& j) { return complete_remote_job(c, j.job_id, *j.lease_owner, "Complete"); }, true,
       "succeeded false false false 1/1 Complete"},
      {"remote completion after the lease expired", "lease_expires_at = now() - interval '1 second'",
       [](Connection& c, const Job& j) { return complete_remote_job(c, j.job_id, *j.lease_owner, "Complete"); }, false,
       "running false true false 0/-"},
      {"remote completion with a pause request", "pause_requested = true",
       [](Connection& c, const Job& j) { return complete_remote_job(c, j.job_id, *j.lease_owner, "Complete"); }, false,
       "running true true false 0/-"},
      {"remote completion by another worker", "",
       [](Connection& c, const Job& j) { return complete_remote_job(c, j.job_id, Uuid::random_v4(), "Complete"); },
       false, "running false true false 0/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Retires what the previous case left claimable, such as a running job with an expired lease;
    // otherwise the claim below could pick that row instead of the new one.
    sql("UPDATE jobs SET state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, pause_requested = false "
        "WHERE state IN ('queued', 'running')");
    const Uuid id = add(JobKind::HashAsset);
    const Job job = claim(Uuid::random_v4());
    ASSERT_EQ(job.job_id, id);
    // Runs after the claim, so it overrides the running state and the lease that the claim has
    // just written.
    if (!c.setup.empty()) sql("UPDATE jobs SET " + c.setup + " WHERE job_id = $1", {id});
    auto connection = conn();
    auto changed = c.apply(*connection, job);
    // A transition refused by its guard is a plain false. An error here means that the statement
    // itself failed.
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    // Builds one line from the row, with "-" for an unknown total and nothing for a missing
    // detail. The "finish" case with a total of 7 reads "succeeded false false true 7/7 Complete":
    // finishing raises the completed count to the total.
    EXPECT_EQ(column(id, "state || ' ' || pause_requested || ' ' || (lease_owner IS NOT NULL) || ' ' || "
                         "(completed_at IS NOT NULL) || ' ' || progress_completed || '/' || "
                         "coalesce(progress_total::text, '-') || coalesce(' ' || progress_detail, '')"),
              c.columns);
  }
}

// Bad arguments must be turned down with their own messages and leave the job as it was.
TEST_F(Jobs, ChecksBeforeAnyStatement) {
  add(JobKind::HashAsset);
  // A properly leased job, so that the calls which pass it fail because of the bad argument and
  // not for want of a lease.
  const Job job = claim(Uuid::random_v4());
  Job unleased = job;
  unleased.lease_owner.reset();
  auto c = conn();
  ClaimOptions no_lease = claimer(Uuid::random_v4());
  no_lease.lease_seconds = 0;
  JobRetryPolicy no_attempts;
  no_attempts.max_attempts = 0;
  // The calls run while this list is being built, top to bottom, on one connection and one job.
  // failure() flattens the results that carry something other than a bool.
  const std::vector<std::pair<std::expected<bool, DbError>, std::string>> cases = {
      {failure(claim_next_job(*c, no_lease)), "job lease duration must be positive"},
      {update_job_progress(*c, job, -1, std::nullopt, std::nullopt), "invalid job progress"},
      {update_job_progress(*c, job, 5, 4, std::nullopt), "invalid job progress"},
      {update_job_progress(*c, unleased, 1, 2, std::nullopt), "job completion requires an active lease owner"},
      {report_job_progress(*c, job, 1, 2, std::nullopt, 0), "job lease duration must be positive"},
      {finish_job(*c, unleased), "job completion requires an active lease owner"},
      {failure(fail_job(*c, job, "x", no_attempts)),
       "job retry policy requires positive max attempts and a nonnegative delay"},
      {failure(claim_remote_job(*c, space_, Uuid::random_v4(), JobKind::AnalyzePetAsset, 10)),
       "compute worker registration or heartbeat is invalid"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }
  // After all the refused calls the job is still running with zero progress; state and count are
  // joined without a space.
  EXPECT_EQ(column(job.job_id, "state || progress_completed"), "running0");
}

TEST_F(Jobs, ClaimOrderAndCandidateRules) {
  // Each row: the jobs present (kind, payload), then the payload marker the claim must return first.
  struct Case {
    const char* name;
    std::vector<std::pair<JobKind, std::string>> jobs;
    // Three-valued: true admits catalog kinds, false admits analysis kinds, and empty applies no
    // lane filter.
    std::optional<bool> lane;
    std::string first;  // the "n" of the claimed payload, "" for nothing
  };
  // In the two-job cases the expected job is inserted second, so plain insertion order would give
  // the wrong answer. Among the thumbnails 5 beats 1, and the text "9" is not a JSON number, so it
  // counts as 0 instead of winning.
  const std::vector<Case> cases = {
      {"kind rank: scans before hashes", {{JobKind::HashAsset, R"({"n":"a"})"}, {JobKind::ImportScan, R"({"n":"b"})"}}, {}, "b"},
      {"interactive first", {{JobKind::ImportScan, R"({"n":"a"})"}, {JobKind::HashAsset, R"({"n":"b","interactive":true})"}}, {}, "b"},
      {"live before backfill",
       {{JobKind::HashAsset, R"({"n":"a","queueClass":"backfill"})"}, {JobKind::HashAsset, R"({"n":"b"})"}}, {}, "b"},
      {"thumbnail epoch descending",
       {{JobKind::GenerateThumbnail, R"({"n":"a","priorityEpoch":1})"},
        {JobKind::GenerateThumbnail, R"({"n":"b","priorityEpoch":5})"},
        {JobKind::GenerateThumbnail, R"({"n":"c","priorityEpoch":"9"})"}},
       {}, "b"},
      {"malformed payload members do not break the claim",
       {{JobKind::GenerateThumbnail, R"({"n":"a","priorityEpoch":{"x":1},"queueClass":5,"assetId":"nope","interactive":"yes"})"}},
       {}, "a"},
      {"catalog lane skips analysis", {{JobKind::AnalyzeOcrAsset, R"({"n":"a"})"}, {JobKind::HashAsset, R"({"n":"b"})"}}, true, "b"},
      {"analysis lane skips catalog kinds", {{JobKind::HashAsset, R"({"n":"a"})"}, {JobKind::AnalyzePetAsset, R"({"n":"b"})"}}, false, "b"},
      {"analysis lane with only catalog kinds", {{JobKind::ImportScan, R"({"n":"a"})"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Jobs of the previous case would compete with this one's, so each case starts from an empty
    // table.
    sql("DELETE FROM jobs");
    for (const auto& [kind, payload] : c.jobs) add(kind, payload);
    ClaimOptions options = claimer(Uuid::random_v4());
    options.catalog_lane = c.lane;
    auto connection = conn();
    auto job = claim_next_job(*connection, options);
    ASSERT_TRUE(job) << job.error().message();
    if (c.first.empty()) {
      // Here an empty claim is the right result, and there is no payload to look at, so the case
      // ends.
      EXPECT_FALSE(*job);
      continue;
    }
    ASSERT_TRUE(*job);
    // Lets PostgreSQL read the marker out of the payload, which spares the test a JSON parser of
    // its own.
    auto marker = connection->query_one("SELECT $1::jsonb->>'n' AS n", {(*job)->payload});
    EXPECT_EQ(*marker->get<std::string>("n"), c.first);
  }
}

// The claim's order written as one sort over every candidate: the queue's
// rules stated plainly, to check the index-served claim against.
constexpr const char* kPlainClaimOrder = R"(
SELECT j.job_id FROM jobs j
WHERE j.state IN ('queued', 'running')
  AND ((j.state = 'queued' AND j.available_at <= now()) OR (j.state = 'running' AND j.lease_expires_at < now()))
  AND ($1::uuid IS NULL OR j.space_id = $1)
  AND (j.kind <> 'analyze_curation_asset' OR $2)
  AND (j.kind NOT IN ('analyze_semantic_asset', 'analyze_video_moment_asset') OR $3)
  AND (j.kind <> 'analyze_pet_asset' OR $4)
  AND (j.kind <> 'analyze_ocr_asset' OR $5)
  AND ($6::boolean IS NULL OR (j.kind IN ('import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
                                           'observe_sidecar', 'observe_media_pairs')) = $6)
  AND NOT (COALESCE(j.payload->>'queueClass', 'live') = 'backfill'
    AND EXISTS (SELECT 1 FROM assets a WHERE a.space_id = j.space_id AND a.media_kind = 'video'
                AND a.asset_id::text = lower(j.payload->>'assetId'))
    AND EXISTS (SELECT 1 FROM jobs o WHERE o.space_id = j.space_id AND o.state IN ('queued', 'running')
                AND o.kind IN ('generate_thumbnail', 'analyze_curation_asset', 'analyze_semantic_asset',
                               'analyze_pet_asset', 'analyze_ocr_asset')
                AND NOT EXISTS (SELECT 1 FROM assets v WHERE v.space_id = o.space_id AND v.media_kind = 'video'
                                AND v.asset_id::text = lower(o.payload->>'assetId'))))
ORDER BY
  CASE WHEN j.payload->'interactive' = 'true'::jsonb THEN 0 ELSE 1 END,
  CASE WHEN COALESCE(j.payload->>'queueClass', 'live') = 'backfill' AND j.created_at < now() - make_interval(secs => $7) THEN 0
       WHEN COALESCE(j.payload->>'queueClass', 'live') = 'live' AND j.created_at < now() - make_interval(secs => $8) THEN 0
       WHEN COALESCE(j.payload->>'queueClass', 'live') = 'live' THEN 1 ELSE 2 END,
  CASE j.kind WHEN 'import_scan' THEN 0 WHEN 'generate_thumbnail' THEN 1 WHEN 'extract_metadata' THEN 2
       WHEN 'hash_asset' THEN 3 WHEN 'observe_sidecar' THEN 4 WHEN 'observe_media_pairs' THEN 4 ELSE 5 END,
  CASE WHEN j.kind = 'generate_thumbnail' AND jsonb_typeof(j.payload->'priorityEpoch') = 'number'
       THEN (j.payload->>'priorityEpoch')::numeric ELSE 0 END DESC,
  j.available_at, j.created_at
LIMIT 1)";

// Claims until nothing is left, each claim checked against the first row of
// the plain order; `finish` says whether a claimed job finishes or stays
// running. `claims` counts the jobs claimed.
void drain_in_plain_order(Connection& c, const ClaimOptions& options, const std::function<bool()>& finish, int& claims) {
  // Has no step limit: the loop ends when the plain order finds no candidate, or at the first
  // failed check. Each claim takes one row out of the candidates, so the queue shrinks.
  for (int step = 0;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Must run before the claim, which changes the very rows being ranked. The values follow $1 to
    // $8: an empty space or lane becomes NULL and switches that filter off, and the two promotion
    // ages are cast to double for make_interval.
    auto expected = c.query(kPlainClaimOrder, {options.space_id, options.allow_curation, options.allow_semantic,
                                               options.allow_pet, options.allow_ocr, options.catalog_lane,
                                               static_cast<double>(options.backfill_promotion_seconds),
                                               static_cast<double>(options.live_promotion_seconds)});
    ASSERT_TRUE(expected) << expected.error().message();
    auto job = claim_next_job(c, options);
    ASSERT_TRUE(job) << job.error().message();
    if (expected->empty()) {
      // Both sides must run dry together; a job claimed here would be one that the plain rules
      // exclude.
      EXPECT_FALSE(*job);
      return;
    }
    ASSERT_TRUE(*job);
    // Compared as text so that a mismatch prints two readable ids.
    ASSERT_EQ((*job)->job_id.to_string(), (*expected)[0].get<Uuid>("job_id")->to_string());
    // The ASSERT macros need a function returning void, so the count goes back through the
    // reference.
    ++claims;
    // A job left unfinished is no candidate while its lease lasts, but it still counts as running
    // work for the video backfill rule in later steps.
    if (finish()) {
      ASSERT_TRUE(finish_job(c, **job));
    }
  }
}

TEST_F(Jobs, ClaimTakesTheFirstRowOfThePlainOrderOnRandomQueues) {
  // Jobs in a second space show that a claim limited to one space skips better-ranked rows
  // elsewhere.
  const Uuid other_space = Uuid::random_v4();
  ASSERT_TRUE(ensure_space(db_.pool(), other_space));
  // Video and image assets in both spaces, for the video backfill hold.
  std::vector<std::pair<Uuid, Uuid>> assets;  // (asset, space)
  // Even numbers go to the test's space and odd ones to the other, and the first four are videos,
  // so each space gets two videos and two images.
  for (int i = 0; i < 8; ++i) {
    const Uuid asset = Uuid::random_v4();
    const Uuid& space = i % 2 == 0 ? space_ : other_space;
    // One hex digit repeated 64 times, a different digit per asset, so the blob hashes are
    // distinct.
    const std::string blob(64, "0123456789abcdef"[i]);
    sql("INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, 1)", {blob});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, $4, now())",
        {asset, space, blob, std::string(i < 4 ? "video" : "image")});
    assets.emplace_back(asset, space);
  }
  // Thumbnails are listed three times because the epoch ranks that kind alone; more of them means
  // more rows decided by it.
  const std::vector<JobKind> kinds = {
      JobKind::ImportScan, JobKind::HashAsset, JobKind::ExtractMetadata, JobKind::GenerateThumbnail,
      JobKind::GenerateThumbnail, JobKind::GenerateThumbnail, JobKind::AnalyzeCurationAsset, JobKind::ObserveSidecar,
      JobKind::ObserveMediaPairs, JobKind::AnalyzeSemanticAsset, JobKind::AnalyzeVideoMomentAsset,
      JobKind::AnalyzePetAsset, JobKind::AnalyzeOcrAsset};
  // Of these just the JSON value true makes a job interactive. The text "true" does not, nor does
  // a missing member.
  const std::vector<std::string> interactive = {"", R"("interactive":true,)", R"("interactive":false,)",
                                                R"("interactive":"true",)"};
  // A missing class and a JSON null both count as live. "bulk" and 5 are neither live nor
  // backfill, so they rank with young backfill and do not move up with age.
  const std::vector<std::string> classes = {"",  "", R"("queueClass":"live",)", R"("queueClass":"backfill",)",
                                            R"("queueClass":"backfill",)", R"("queueClass":"bulk",)",
                                            R"("queueClass":null,)", R"("queueClass":5,)"};
  // Numbers rank from high to low, fractions included, so -2 comes after a job without an epoch,
  // which counts as 0. The text and the array count as 0 too.
  const std::vector<std::string> epochs = {"", R"("priorityEpoch":0,)", R"("priorityEpoch":3,)", R"("priorityEpoch":7,)",
                                           R"("priorityEpoch":-2,)", R"("priorityEpoch":2.5,)",
                                           R"("priorityEpoch":"9",)", R"("priorityEpoch":[9],)"};
  // Ages kept well away from the 30 s and 300 s promotion ages, so that the
  // few milliseconds between the two statements cannot move a row's rank.
  const std::vector<int> ages = {2, 12, 45, 120, 250, 350, 900, 4000};

  // The fixed seed makes a failing round repeatable in its mix of jobs, although the generated ids
  // differ from run to run.
  std::mt19937 random(20261219);
  // An entry listed twice is drawn twice as often; that is how the lists above set their weights.
  const auto pick = [&](const auto& values) { return values[random() % values.size()]; };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sql("DELETE FROM jobs");
    for (int n = 0; n < 160; ++n) {
      const Uuid& space = random() % 4 == 0 ? other_space : space_;
      std::string asset;
      // Two thirds of the jobs name a real asset; the others have either an id that matches
      // nothing or none at all. The asset is drawn without regard to the job's space, so some jobs
      // name a video of the other space, which must not hold them back.
      if (random() % 3 != 0) {
        const auto& [id, asset_space] = assets[random() % assets.size()];
        // Half of the ids are written in upper case. The plain order lowers the payload's text
        // before comparing, so both spellings must find the same asset.
        const std::string text = random() % 2 == 0 ? id.to_string() : [&] {
          std::string upper = id.to_string();
          for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return upper;
        }();
        asset = R"("assetId":")" + text + "\",";
      } else if (random() % 2 == 0) {
        asset = R"("assetId":"nope",)";
      }
      // Each fragment brings its own trailing comma and "n" closes the object, so the JSON stays
      // valid whichever fragments are empty.
      const std::string payload = "{" + pick(interactive) + pick(classes) + pick(epochs) + asset + R"("n":)" +
                                  std::to_string(n) + "}";
      // Unique times (microseconds apart) so that the order has no ties.
      const std::string created = "now() - make_interval(secs => " + std::to_string(pick(ages)) + " + " +
                                  std::to_string(n) + " / 1000000.0)";
      // One job in ten is not available for another hour, two become available a second after
      // their creation, and the rest at the moment of creation.
      const int availability = static_cast<int>(random() % 10);
      const std::string available = availability == 0   ? "now() + interval '1 hour'"
                                    : availability < 3   ? created + " + interval '1 second'"
                                                         : created;
      // Out of twelve, one is running with an expired lease and can be claimed, one is running
      // under a valid lease and cannot, one is done, and nine are queued.
      const int status = static_cast<int>(random() % 12);
      const std::string state = status == 0 ? "'running', gen_random_uuid(), now() - interval '1 minute'"
                                : status == 1 ? "'running', gen_random_uuid(), now() + interval '1 hour'"
                                : status == 2 ? "'succeeded', NULL, NULL"
                                              : "'queued', NULL, NULL";
      // Times and state are SQL expressions and so go into the text; the other values are bound.
      // Both times use the now() of one statement, so their distance is exact.
      sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, created_at, available_at, state, "
          "lease_owner, lease_expires_at) VALUES (gen_random_uuid(), $1, $2, $3, $4, " + created + ", " + available +
              ", " + state + ")",
          {space, job_kind_text(pick(kinds)), "k" + std::to_string(n), Json{payload}});
    }
    ClaimOptions options = claimer(Uuid::random_v4());
    // Rounds 2 and 5 claim across both spaces; the others stay within the test's space.
    if (round % 3 == 2) options.space_id.reset();
    // Rounds 0 and 3 have no lane, 2 and 4 take the catalog lane, 1 and 5 the analysis lane. The
    // rounds without a space filter therefore cover both lanes.
    options.catalog_lane = round % 3 == 0 ? std::optional<bool>() : std::optional<bool>(round % 2 == 0);
    // A kind that is switched off cannot be claimed, yet its queued image jobs still hold back
    // video backfill, so a round may end with jobs left over.
    options.allow_curation = random() % 2 == 0;
    options.allow_semantic = random() % 2 == 0;
    options.allow_pet = random() % 2 == 0;
    options.allow_ocr = random() % 2 == 0;
    auto c = conn();
    // Some claimed jobs finish, the others stay running (and keep holding video backfill).
    int claims = 0;
    // A fatal failure inside the helper returns from the helper alone; this macro also stops the
    // test, so later rounds do not bury the first mismatch.
    ASSERT_NO_FATAL_FAILURE(drain_in_plain_order(*c, options, [&] { return random() % 2 == 0; }, claims));
  }
}

// A scan queues thousands of jobs at once: young ones far outnumber the old
// ones that go first. Queues of old and young jobs in several proportions,
// drained one claim at a time, each claim checked against the plain order.
TEST_F(Jobs, ClaimTakesTheFirstRowOfThePlainOrderOverYoungAndOldJobs) {
  struct Case {
    const char* name;
    int old_live, young_live, old_backfill, young_backfill;
  };
  // The four counts are added up: the second case queues 3 + 100 + 2 + 30 = 135 jobs, and exactly
  // that many claims are expected from it.
  const std::vector<Case> cases = {
      {"young jobs only", 0, 90, 0, 30},
      {"a few old jobs among many young ones", 3, 100, 2, 30},
      {"sixteen old live jobs", 16, 100, 0, 10},
      {"seventeen old live jobs", 17, 100, 0, 10},
      {"old backfill among young backfill", 0, 10, 17, 90},
      {"old jobs outnumber young ones", 80, 5, 30, 5},
  };
  const std::vector<JobKind> kinds = {JobKind::ImportScan, JobKind::HashAsset, JobKind::ExtractMetadata,
                                      JobKind::GenerateThumbnail, JobKind::GenerateThumbnail, JobKind::AnalyzeOcrAsset};
  std::mt19937 random(20261220);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM jobs");
    int n = 0;
    // Old jobs are far past both promotion ages, young ones well inside both.
    const auto add_jobs = [&](int count, const char* queue_class, bool old) {
      // The number runs on across all four groups, so deduplication keys and the microsecond part
      // of the times stay unique within a case.
      for (int i = 0; i < count; ++i, ++n) {
        // Old jobs are 400 to 3999 seconds old, young ones 1 to 20, so no job crosses a promotion
        // age while the queue is drained.
        const int age = old ? 400 + static_cast<int>(random() % 3600) : 1 + static_cast<int>(random() % 20);
        const std::string payload = std::string("{\"queueClass\":\"") + queue_class + "\",\"priorityEpoch\":" +
                                    std::to_string(random() % 5) + (random() % 8 == 0 ? ",\"interactive\":true" : "") +
                                    ",\"n\":" + std::to_string(n) + "}";
        const std::string created =
            "now() - make_interval(secs => " + std::to_string(age) + " + " + std::to_string(n) + " / 1000000.0)";
        // Availability equals creation and lies at least a second back, so all the jobs can be
        // claimed from the first step.
        sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, created_at, available_at) "
            "VALUES (gen_random_uuid(), $1, $2, $3, $4, " + created + ", " + created + ")",
            {space_, job_kind_text(kinds[random() % kinds.size()]), "k" + std::to_string(n), Json{payload}});
      }
    };
    add_jobs(c.old_live, "live", true);
    add_jobs(c.young_live, "live", false);
    add_jobs(c.old_backfill, "backfill", true);
    add_jobs(c.young_backfill, "backfill", false);
    auto connection = conn();
    // Claimed jobs that stay running are still counted among their age's rows.
    int claims = 0;
    ASSERT_NO_FATAL_FAILURE(
        drain_in_plain_order(*connection, claimer(Uuid::random_v4()), [&] { return random() % 3 != 0; }, claims));
    // No job names an asset, so nothing is held back, and all kinds are allowed: the drain must
    // hand out each inserted job once.
    EXPECT_EQ(claims, n);
  }
}

TEST_F(Jobs, SwitchedOffAnalysisKindsAreNotClaimed) {
  add(JobKind::AnalyzeCurationAsset);
  // Video moments have no switch of their own; they follow the semantic one.
  add(JobKind::AnalyzeVideoMomentAsset);
  add(JobKind::AnalyzePetAsset);
  add(JobKind::AnalyzeOcrAsset);
  ClaimOptions options = claimer(Uuid::random_v4());
  options.allow_curation = options.allow_semantic = options.allow_pet = options.allow_ocr = false;
  auto c = conn();
  // Four jobs are queued, yet the answer is an empty claim and not an error.
  EXPECT_FALSE(*claim_next_job(*c, options));
  // Turning one switch on must free that kind alone, although jobs of the other three are still
  // waiting.
  options.allow_pet = true;
  EXPECT_EQ((*claim_next_job(*c, options))->kind, JobKind::AnalyzePetAsset);
}

TEST_F(Jobs, VideoBackfillWaitsForImageWork) {
  const Uuid video = Uuid::random_v4();
  const Uuid image = Uuid::random_v4();
  const std::string blob_v(64, 'a');
  const std::string blob_i(64, 'b');
  sql("INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, 1), ($2, 1)", {blob_v, blob_i});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES "
      "($1, $3, $4, 'video', now()), ($2, $3, $5, 'image', now())",
      {video, image, space_, blob_v, blob_i});
  // The job must be backfill and name a video of its own space for the hold to apply; a live job
  // for the same video would not be held.
  const Uuid held = add(JobKind::GenerateThumbnail, R"({"queueClass":"backfill","assetId":")" + video.to_string() + "\"}");
  const Uuid image_job = add(JobKind::AnalyzeCurationAsset, R"({"assetId":")" + image.to_string() + "\"}");
  // At an hour old, the video job is past its promotion age and its kind ranks before analysis. It
  // would go first on order alone, so the next claim shows the hold at work.
  sql("UPDATE jobs SET created_at = now() - interval '1 hour', available_at = now() - interval '1 hour' WHERE job_id = $1",
      {held});
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, image_job);
  auto c = conn();
  EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // the image job still runs
  // Once the image job is neither queued nor running the hold falls away, and the video job,
  // untouched until now, can be claimed.
  sql("UPDATE jobs SET state = 'succeeded', lease_owner = NULL, lease_expires_at = NULL WHERE job_id = $1", {image_job});
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, held);
}

TEST_F(Jobs, ReadersRefuseUnknownTextsExceptInSummaries) {
  auto c = conn();
  // The row is made up in the query, so the reader can be given a kind that was not written
  // through the jobs table.
  auto rows = c->query(
      "SELECT gen_random_uuid() AS job_id, 'mystery'::text AS kind, 'queued'::text AS state, 0::bigint AS "
      "progress_completed, NULL::bigint AS progress_total, NULL::text AS progress_detail, NULL::text AS last_error, "
      "0 AS attempt_count, now() AS created_at, now() AS updated_at, false AS pause_requested");
  auto summaries = read_job_summary_row(*rows);
  ASSERT_TRUE(summaries) << summaries.error().message();
  // A summary passes the kind on as plain text, so a list of jobs can still be shown when it
  // contains a kind this program does not know.
  EXPECT_EQ((*summaries)[0].kind, "mystery");
  EXPECT_FALSE((*summaries)[0].progress_total);
  // The strict parsers fail instead of falling back to a default, and put the offending text into
  // the message.
  EXPECT_EQ(parse_job_kind("mystery").error().message(), "database returned an invalid job kind: mystery");
  EXPECT_EQ(parse_job_state("done").error().message(), "database returned an invalid job state: done");
}

}  // namespace
