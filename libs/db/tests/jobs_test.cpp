// The job queue's row protocol on a migrated catalog: claims under
// concurrency, leases, back-off, the guarded transitions and claim ordering.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::MigratedDatabase;

// Any result as a yes/no result, keeping its error.
template <class T>
std::expected<bool, DbError> failure(const std::expected<T, DbError>& result) {
  if (!result) return std::unexpected(result.error());
  return true;
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = Uuid::random_v4();
    ASSERT_TRUE(ensure_space(db_.pool(), space_));
  }

  PooledConnection conn() { return std::move(*db_.pool().acquire()); }

  void sql(const std::string& text, const Params& params = {}) {
    auto c = conn();
    auto done = c->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }

  // Inserts a queued job and returns its id.
  Uuid add(JobKind kind, const std::string& payload = "{}", const std::string& key = "") {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5)",
        {id, space_, job_kind_text(kind), key.empty() ? id.to_string() : key, Json{payload}});
    return id;
  }

  ClaimOptions claimer(const Uuid& owner) {
    ClaimOptions o;
    o.lease_owner = owner;
    o.space_id = space_;
    o.allow_curation = o.allow_semantic = o.allow_pet = o.allow_ocr = true;
    return o;
  }

  Job claim(const Uuid& owner) {
    auto c = conn();
    auto job = claim_next_job(*c, claimer(owner));
    if (!job) throw std::runtime_error(job.error().message());
    if (!*job) throw std::runtime_error("nothing to claim");
    return **job;
  }

  std::string column(const Uuid& job, const std::string& expression) {
    auto c = conn();
    auto row = c->query_one("SELECT (" + expression + ")::text AS v FROM jobs WHERE job_id = $1", {job});
    if (!row) throw std::runtime_error(row.error().message());
    return row->get<std::optional<std::string>>("v")->value_or("NULL");
  }

  MigratedDatabase db_;
  Uuid space_;
};

TEST_F(Jobs, SixteenClaimersTakeEachOfTwoThousandJobsOnce) {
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
        ASSERT_TRUE(job) << job.error().message();
        if (!*job) break;
        std::lock_guard lock(mutex);
        claimed.push_back((*job)->job_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.size(), 2000u);
  EXPECT_EQ(std::set<Uuid>(claimed.begin(), claimed.end()).size(), 2000u);
}

TEST_F(Jobs, RowsHeldByOtherSessionsArePassedOverNotWaitedFor) {
  // More held rows than a claim shortlists, all ahead of the one free row.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, available_at) "
      "SELECT gen_random_uuid(), $1, 'import_scan', 'k' || n, '{}', now() - make_interval(secs => 1000 - n) "
      "FROM generate_series(1, 100) n",
      {space_});
  const Uuid free = add(JobKind::HashAsset);
  auto holder = *db_.pool().begin();
  ASSERT_TRUE(holder->execute("SELECT job_id FROM jobs WHERE kind = 'import_scan' FOR UPDATE"));
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, free);
  auto c = conn();
  EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));
  ASSERT_TRUE(holder.rollback());
  EXPECT_EQ(claim(Uuid::random_v4()).attempt_count, 1);
}

TEST_F(Jobs, ExpiredLeaseIsTakenOverAndTheOldOwnerIsLockedOut) {
  const Uuid id = add(JobKind::HashAsset);
  const Uuid first = Uuid::random_v4();
  const Job a = claim(first);
  EXPECT_EQ(a.attempt_count, 1);
  EXPECT_EQ(a.lease_owner, first);
  {
    auto c = conn();
    EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // leased: nothing to take
  }
  sql("UPDATE jobs SET lease_expires_at = now() - interval '1 second' WHERE job_id = $1", {id});
  const Job b = claim(Uuid::random_v4());
  EXPECT_EQ(b.job_id, id);
  EXPECT_EQ(b.attempt_count, 2);
  auto c = conn();
  EXPECT_FALSE(*update_job_progress(*c, a, 1, 2, std::nullopt));
  EXPECT_FALSE(*finish_job(*c, a));
  EXPECT_TRUE(*update_job_progress(*c, b, 1, 2, "half"));

  // Lease recovery puts an expired running job back in the queue.
  sql("UPDATE jobs SET lease_expires_at = now() - interval '1 second', pause_requested = true WHERE job_id = $1", {id});
  EXPECT_EQ(*recover_expired_leases(*c, space_), 1u);
  EXPECT_EQ(column(id, "state || ' ' || coalesce(lease_owner::text, '-') || ' ' || pause_requested || ' ' || attempt_count"),
            "queued - false 2");
}

TEST_F(Jobs, FailedAttemptsBackOffFiveThenThirtySecondsThenFail) {
  const Uuid id = add(JobKind::HashAsset);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"queued", "5"}, {"queued", "30"}, {"failed", "NULL"}};
  for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
    SCOPED_TRACE(attempt + 1);
    const Job job = claim(Uuid::random_v4());
    auto c = conn();
    auto state = fail_job(*c, job, "boom " + std::to_string(attempt + 1));
    ASSERT_TRUE(state && *state);
    EXPECT_EQ(job_state_text(**state), expected[attempt].first);
    EXPECT_EQ(column(id, "CASE WHEN state = 'queued' THEN round(extract(epoch FROM available_at - now()))::text END"),
              expected[attempt].second);
    if (**state == JobState::Queued) {
      EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // not yet available
      sql("UPDATE jobs SET available_at = now() WHERE job_id = $1", {id});
    }
  }
  EXPECT_EQ(column(id, "last_error || ' ' || attempt_count || ' ' || (completed_at IS NOT NULL)"), "boom 3 3 true");
}

TEST_F(Jobs, GuardedTransitions) {
  struct Case {
    const char* name;
    std::string setup;  // an UPDATE of the job after it was claimed ("" keeps it running)
    std::function<std::expected<bool, DbError>(Connection&, const Job&)> apply;
    bool changed;
    std::string columns;  // state, pause_requested, lease set, completed_at set, progress, detail
  };
  const auto pause = [](Connection& c, const Job& j) { return set_job_paused(c, j.job_id, true); };
  const auto resume = [](Connection& c, const Job& j) { return set_job_paused(c, j.job_id, false); };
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
    sql("UPDATE jobs SET state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, pause_requested = false "
        "WHERE state IN ('queued', 'running')");
    const Uuid id = add(JobKind::HashAsset);
    const Job job = claim(Uuid::random_v4());
    ASSERT_EQ(job.job_id, id);
    if (!c.setup.empty()) sql("UPDATE jobs SET " + c.setup + " WHERE job_id = $1", {id});
    auto connection = conn();
    auto changed = c.apply(*connection, job);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(column(id, "state || ' ' || pause_requested || ' ' || (lease_owner IS NOT NULL) || ' ' || "
                         "(completed_at IS NOT NULL) || ' ' || progress_completed || '/' || "
                         "coalesce(progress_total::text, '-') || coalesce(' ' || progress_detail, '')"),
              c.columns);
  }
}

TEST_F(Jobs, ChecksBeforeAnyStatement) {
  add(JobKind::HashAsset);
  const Job job = claim(Uuid::random_v4());
  Job unleased = job;
  unleased.lease_owner.reset();
  auto c = conn();
  ClaimOptions no_lease = claimer(Uuid::random_v4());
  no_lease.lease_seconds = 0;
  JobRetryPolicy no_attempts;
  no_attempts.max_attempts = 0;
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
  EXPECT_EQ(column(job.job_id, "state || progress_completed"), "running0");
}

TEST_F(Jobs, ClaimOrderAndCandidateRules) {
  // Each row: the jobs present (kind, payload), then the payload marker the claim must return first.
  struct Case {
    const char* name;
    std::vector<std::pair<JobKind, std::string>> jobs;
    std::optional<bool> lane;
    std::string first;  // the "n" of the claimed payload, "" for nothing
  };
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
    sql("DELETE FROM jobs");
    for (const auto& [kind, payload] : c.jobs) add(kind, payload);
    ClaimOptions options = claimer(Uuid::random_v4());
    options.catalog_lane = c.lane;
    auto connection = conn();
    auto job = claim_next_job(*connection, options);
    ASSERT_TRUE(job) << job.error().message();
    if (c.first.empty()) {
      EXPECT_FALSE(*job);
      continue;
    }
    ASSERT_TRUE(*job);
    auto marker = connection->query_one("SELECT $1::jsonb->>'n' AS n", {(*job)->payload});
    EXPECT_EQ(*marker->get<std::string>("n"), c.first);
  }
}

TEST_F(Jobs, SwitchedOffAnalysisKindsAreNotClaimed) {
  add(JobKind::AnalyzeCurationAsset);
  add(JobKind::AnalyzeVideoMomentAsset);
  add(JobKind::AnalyzePetAsset);
  add(JobKind::AnalyzeOcrAsset);
  ClaimOptions options = claimer(Uuid::random_v4());
  options.allow_curation = options.allow_semantic = options.allow_pet = options.allow_ocr = false;
  auto c = conn();
  EXPECT_FALSE(*claim_next_job(*c, options));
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
  const Uuid held = add(JobKind::GenerateThumbnail, R"({"queueClass":"backfill","assetId":")" + video.to_string() + "\"}");
  const Uuid image_job = add(JobKind::AnalyzeCurationAsset, R"({"assetId":")" + image.to_string() + "\"}");
  sql("UPDATE jobs SET created_at = now() - interval '1 hour', available_at = now() - interval '1 hour' WHERE job_id = $1",
      {held});
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, image_job);
  auto c = conn();
  EXPECT_FALSE(*claim_next_job(*c, claimer(Uuid::random_v4())));  // the image job still runs
  sql("UPDATE jobs SET state = 'succeeded', lease_owner = NULL, lease_expires_at = NULL WHERE job_id = $1", {image_job});
  EXPECT_EQ(claim(Uuid::random_v4()).job_id, held);
}

TEST_F(Jobs, ReadersRefuseUnknownTextsExceptInSummaries) {
  auto c = conn();
  auto rows = c->query(
      "SELECT gen_random_uuid() AS job_id, 'mystery'::text AS kind, 'queued'::text AS state, 0::bigint AS "
      "progress_completed, NULL::bigint AS progress_total, NULL::text AS progress_detail, NULL::text AS last_error, "
      "0 AS attempt_count, now() AS created_at, now() AS updated_at, false AS pause_requested");
  auto summaries = read_job_summary_row(*rows);
  ASSERT_TRUE(summaries) << summaries.error().message();
  EXPECT_EQ((*summaries)[0].kind, "mystery");
  EXPECT_FALSE((*summaries)[0].progress_total);
  EXPECT_EQ(parse_job_kind("mystery").error().message(), "database returned an invalid job kind: mystery");
  EXPECT_EQ(parse_job_state("done").error().message(), "database returned an invalid job state: done");
}

}  // namespace
