// The job commands' statements on a real catalog: the job list with its
// stale-failure rule and order, space binding of pause and cancel, the scan
// work a cancellation withdraws, and a source's scan stop and index clearing.
#include "ambrisa/db/catalog/job_control.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// Each test starts with a fresh space holding one source. The helpers below insert rows directly,
// so a test can put a job or scan into a state without running the code that normally leads there.
class JobControl : public CatalogTest {
 protected:
  void SetUp() override {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
  }

  // The job's own id serves as its deduplication key, so several jobs of one kind can stand side
  // by side. A running job also gets a random lease owner and an hour of lease; in other states
  // both stay NULL. The updated argument is spliced into the statement as SQL text, not bound, so
  // it must be a trusted literal expression such as now() - interval '1 hour'.
  Uuid job(const std::string& kind, const std::string& state, const std::string& payload = "{}",
           const std::string& updated = "now()") {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $1::text, $5, CASE WHEN $4 = 'running' THEN gen_random_uuid() END, "
        "CASE WHEN $4 = 'running' THEN now() + interval '1 hour' END, " + updated + ")",
        {id, space_, kind, state, Json{payload}});
    return id;
  }

  // Any state but running also gets a completion time, so a scan row never looks finished and open
  // at once.
  Uuid scan(const Uuid& library, const std::string& state = "running") {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO library_scans (scan_id, library_id, state, completed_at) VALUES ($1, $2, $3, "
        "CASE WHEN $3 <> 'running' THEN now() END)",
        {id, library, state});
    return id;
  }

  // A missing row reads as an empty string, so a lost job shows up as a failed comparison instead
  // of an access past the end of the result.
  std::string state_of(const Uuid& id) {
    auto rows = sql("SELECT state FROM jobs WHERE job_id = $1", {id});
    return rows.size() == 1 ? rows[0].get<std::string>("state").value_or("") : "";
  }
  std::string scan_state(const Uuid& id) {
    auto rows = sql("SELECT state FROM library_scans WHERE scan_id = $1", {id});
    return rows.size() == 1 ? rows[0].get<std::string>("state").value_or("") : "";
  }

  // The path goes into the JSON text unescaped, so it must hold no quotes or backslashes.
  std::string file_payload(const std::string& path) {
    return "{\"libraryId\": \"" + source_.to_string() + "\", \"relativePath\": \"" + path + "\"}";
  }

  Uuid space_;
  Uuid source_;
};

TEST_F(JobControl, ListLeavesOutFailuresWhoseFileOrSourceIsGone) {
  const Uuid asset = make_asset(space_, source_, {.relative_path = "a.jpg"});
  // This gives gone.jpg a file row in state missing, while never-seen.jpg below has no row at all.
  // Both ways of being gone must hide a failed job.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) VALUES ($1, 'gone.jpg', 1, 1, 'missing')",
      {source_});
  struct Case {
    std::string kind;
    std::string payload;
    bool listed;
  };
  // File jobs are judged by the libraryId and relativePath in their payload, thumbnail jobs by
  // whether their assetId exists. The last two kinds carry an empty payload, which names nothing
  // that could be gone, so their failures stay listed.
  const Case cases[] = {
      {"hash_asset", file_payload("a.jpg"), true},
      {"hash_asset", file_payload("gone.jpg"), false},
      {"extract_metadata", file_payload("never-seen.jpg"), false},
      {"observe_sidecar", file_payload("a.jpg"), true},
      {"generate_thumbnail", "{\"assetId\": \"" + asset.to_string() + "\"}", true},
      {"generate_thumbnail", "{\"assetId\": \"" + Uuid::random_v4().to_string() + "\"}", false},
      {"analyze_ocr_asset", "{}", true},
      {"import_scan", "{}", true},
  };
  std::vector<std::pair<Uuid, bool>> expected;
  // All failed jobs are inserted before the one listing call, so the rule is checked with kept and
  // hidden jobs side by side.
  for (const Case& c : cases) expected.emplace_back(job(c.kind, "failed", c.payload), c.listed);
  const Uuid done = job("hash_asset", "succeeded");
  auto listed = list_job_progress(pool(), space_);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& [id, want] : expected) {
    const bool found = std::any_of(listed->begin(), listed->end(), [&](const JobSummary& s) { return s.job_id == id; });
    EXPECT_EQ(found, want) << state_of(id);
  }
  for (const JobSummary& s : *listed) EXPECT_NE(s.job_id, done);
}

TEST_F(JobControl, ListOrdersRunningThenQueuedNewestFirstAndStopsAtTheLimit) {
  // The insertion order and the times both disagree with the expected order. The running job is
  // the oldest at three hours and must still lead, and the failure of a minute ago must come after
  // queued jobs that waited one and two hours.
  const Uuid old_failed = job("import_scan", "failed", "{}", "now() - interval '1 minute'");
  const Uuid queued_old = job("import_scan", "queued", "{}", "now() - interval '2 hours'");
  const Uuid queued_new = job("hash_asset", "queued", "{}", "now() - interval '1 hour'");
  const Uuid running = job("hash_asset", "running", "{}", "now() - interval '3 hours'");
  const Uuid paused = job("hash_asset", "paused", "{}", "now()");
  auto listed = list_job_progress(pool(), space_);
  ASSERT_TRUE(listed);
  std::vector<Uuid> order;
  for (const JobSummary& s : *listed) order.push_back(s.job_id);
  EXPECT_EQ(order, (std::vector<Uuid>{running, queued_new, queued_old, paused, old_failed}));
  // With five jobs that could be listed, a limit of 2 must return exactly two.
  auto limited = list_job_progress(pool(), space_, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2U);
  // The first entry is the running job, whose payload is empty, so it has no total to report.
  EXPECT_FALSE(listed->front().progress_total.has_value());
}

TEST_F(JobControl, PauseAndCancelFindOnlyJobsOfTheSpace) {
  const Uuid queued = job("hash_asset", "queued");
  const Uuid other_space = make_space();
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  // Pausing works on a connection the caller holds, whereas cancelling takes the pool. For a job
  // of another space both succeed with the value false instead of returning an error, and the job
  // stays queued.
  auto paused = set_job_paused(**conn, other_space, queued, true);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(*paused);
  EXPECT_EQ(state_of(queued), "queued");
  auto canceled = cancel_job_and_scan_work(pool(), other_space, queued);
  ASSERT_TRUE(canceled);
  EXPECT_FALSE(*canceled);
  EXPECT_EQ(state_of(queued), "queued");
  // The same job and call with its own space now returns true, which shows that the space alone
  // caused the earlier false.
  auto own = cancel_job_and_scan_work(pool(), space_, queued);
  ASSERT_TRUE(own);
  EXPECT_TRUE(*own);
  EXPECT_EQ(state_of(queued), "canceled");
}

TEST_F(JobControl, CancelWithdrawsTheScanWorkItsPayloadNames) {
  const Uuid running_scan = scan(source_);
  // This payload names both the scan and its library, which is what lets the cancellation reach
  // the scan row.
  const Uuid import = job("import_scan", "running",
                          "{\"scanId\": \"" + running_scan.to_string() + "\", \"libraryId\": \"" +
                              source_.to_string() + "\"}");
  // A second running scan of the same source shows that cancelling the import withdraws only the
  // scan its payload names. The job after it names this scan without a libraryId, and its
  // cancellation must leave the scan running.
  const Uuid other_scan = scan(source_);
  const Uuid no_library = job("import_scan", "queued", "{\"scanId\": \"" + other_scan.to_string() + "\"}");
  sql("INSERT INTO library_scan_items (scan_id, relative_path, outcome, error) VALUES ($1, 'p.jpg', 'pending', NULL), "
      "($1, 'i.jpg', 'indexed', NULL), ($1, 'f.jpg', 'failed', 'bad')",
      {other_scan});
  const auto item_payload = [&](const std::string& path) {
    return "{\"scanId\": \"" + other_scan.to_string() + "\", \"relativePath\": \"" + path + "\"}";
  };
  const Uuid pending_item = job("hash_asset", "queued", item_payload("p.jpg"));
  const Uuid indexed_item = job("extract_metadata", "queued", item_payload("i.jpg"));
  const Uuid failed_item = job("observe_sidecar", "queued", item_payload("f.jpg"));
  // The thumbnail job names the same pending item as the hash job above, so only the job kind
  // tells the two apart.
  const Uuid thumbnail = job("generate_thumbnail", "queued", item_payload("p.jpg"));
  const Uuid succeeded = job("hash_asset", "succeeded");

  // The pending item's own job is kept out of this loop. Cancelling it here would turn p.jpg to
  // skipped and hide whether the thumbnail job had touched it.
  for (const Uuid& id : {import, no_library, thumbnail, indexed_item, failed_item}) {
    auto done = cancel_job_and_scan_work(pool(), space_, id);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
  }
  EXPECT_EQ(scan_state(running_scan), "canceled");
  EXPECT_EQ(scan_state(other_scan), "running");
  const auto outcome = [&](const std::string& path) {
    auto rows = sql("SELECT outcome FROM library_scan_items WHERE scan_id = $1 AND relative_path = $2",
                    {other_scan, path});
    return rows[0].get<std::string>("outcome").value_or("");
  };
  EXPECT_EQ(outcome("p.jpg"), "pending");  // the thumbnail job does no scan bookkeeping
  // Cancelling a job changes only a pending item: the outcomes indexed and failed are already
  // settled and stay as recorded.
  EXPECT_EQ(outcome("i.jpg"), "indexed");
  EXPECT_EQ(outcome("f.jpg"), "failed");
  ASSERT_TRUE(cancel_job_and_scan_work(pool(), space_, pending_item));
  EXPECT_EQ(outcome("p.jpg"), "skipped");
  // A finished job cannot be canceled. The call still succeeds, but returns false and leaves the
  // state alone.
  auto again = cancel_job_and_scan_work(pool(), space_, succeeded);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(state_of(succeeded), "succeeded");
}

TEST_F(JobControl, StopAndClearASource) {
  const std::string payload = "{\"libraryId\": \"" + source_.to_string() + "\"}";
  job("import_scan", "queued", payload);
  const Uuid running = job("hash_asset", "running", payload);
  const Uuid failed = job("hash_asset", "failed", payload);
  const Uuid unrelated = job("hash_asset", "queued", "{}");
  const Uuid running_scan = scan(source_);
  auto stopped = stop_library_scan(pool(), space_, source_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The two are the queued import and the running hash job. The failed job names the source too
  // but has already ended, and the unrelated job names no source.
  EXPECT_EQ(*stopped, 2U);
  EXPECT_EQ(state_of(running), "canceled");
  EXPECT_EQ(state_of(failed), "failed");
  EXPECT_EQ(state_of(unrelated), "queued");
  EXPECT_EQ(scan_state(running_scan), "canceled");

  for (int i = 0; i < 3; ++i) make_asset(space_, source_);
  // The files now point at the scan, so clearing has to cope with rows that still refer to a scan
  // it removes.
  sql("UPDATE library_files SET last_seen_scan_id = $1 WHERE library_id = $2", {running_scan, source_});
  // Clearing through another space reports 0 and must remove nothing; the next call, with the
  // right space, still finds all three files.
  auto foreign = clear_source_index(pool(), make_space(), source_);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, 0U);
  auto cleared = clear_source_index(pool(), space_, source_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(*cleared, 3U);
  EXPECT_EQ(count("SELECT count(*) AS count FROM library_scans WHERE library_id = $1", {source_}), 0);
  // Clearing empties the index but keeps the source itself registered, so a second clear finds the
  // source and counts 0.
  EXPECT_EQ(count("SELECT count(*) AS count FROM managed_libraries WHERE library_id = $1", {source_}), 1);
  auto second = clear_source_index(pool(), space_, source_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0U);
}

TEST_F(JobControl, OrphanedRunningScansAreCanceled) {
  const Uuid owned = scan(source_);
  const Uuid other_source = make_source(make_space(), "/elsewhere");
  const Uuid foreign = scan(other_source);
  // The space passed in is the one whose scans are kept. Neither scan has a job, so it is the
  // space of the scan's source that decides: the one under source_ keeps running and the one in
  // the other space is canceled.
  auto done = cancel_orphaned_running_scans(pool(), space_);
  ASSERT_TRUE(done);
  EXPECT_EQ(scan_state(owned), "running");
  EXPECT_EQ(scan_state(foreign), "canceled");
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
