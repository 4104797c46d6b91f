/*
 * Runs import scans over files on disk and checks the rows they leave: library files, the scan and
 * its items, and the queued jobs. Several tests go through the fixture's scan helper; those that
 * need a job with a certain payload, state or lease claim it themselves and call
 * create_scan_and_discover_files, and one hands record_discovery_snapshot a list of files with
 * chosen times. A scan records what it found and queues the follow-up work, and drain is called
 * where a test needs that work done, returning the failures. Later scans in a test depend on the
 * rows of the earlier ones.
 */
#include "handler_fixture.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture but a suite name. The unnamed namespaces reopened further down are
// the same namespace within this source, so the tests there can use it too.
class ImportScanTest : public HandlerTest {};

// Takes one library through three scans: a first one with its queued work carried out, one with
// nothing changed, and one after a file was removed.
TEST_F(ImportScanTest, ScansIndexesRescansAndMarksDeletedFilesMissing) {
  make_jpeg("2024/a.jpg", "red");
  make_jpeg("b.jpg", "blue");
  write_file("2024/a.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // A file below the trash folder that an earlier scan knew is never marked missing.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, '.ambrisa-trash/old.jpg', 1, 1)",
      {library_});

  const auto first = Uuid::random_v4();
  auto found = scan(first);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // The two JPEGs and the sidecar. The trash entry exists just as a row, with no file on disk, and
  // does not count.
  EXPECT_EQ(*found, 3u);
  EXPECT_EQ(text_of("SELECT state AS v FROM library_scans WHERE scan_id = $1", {first}), "succeeded");
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_scan_items WHERE scan_id = $1 AND outcome = 'pending'", {first}),
            3);
  // One hash job for each JPEG; the sidecar gets an observe_sidecar job in its place, which names
  // the media file of the same stem, 2024/a.jpg for 2024/a.xmp.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'hash_asset'"), 2);
  EXPECT_EQ(text_of("SELECT payload->>'primarySourceRelativePath' AS v FROM jobs WHERE kind = 'observe_sidecar'"),
            "2024/a.jpg");
  // The key names the library and not the scan, so repeated scans of one library ask for the same
  // pairs job.
  EXPECT_EQ(text_of("SELECT deduplication_key AS v FROM jobs WHERE kind = 'observe_media_pairs'"),
            "library:" + library_.to_string() + ":pairs");
  EXPECT_EQ(text_of("SELECT state || ' ' || progress_completed || '/' || progress_total || ' ' || progress_detail AS v "
                    "FROM jobs WHERE kind = 'import_scan'"),
            "succeeded 3/3 Queued discovery work");
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = '.ambrisa-trash/old.jpg'"),
            "discovered");

  // An empty result means that no queued job failed. The checks that follow read what those jobs
  // wrote.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_files WHERE library_id = $1 AND state = 'hashed'", {library_}), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_scan_items WHERE scan_id = $1 AND outcome = 'indexed'", {first}),
            2);
  // One live grid thumbnail for each of the two assets.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'generate_thumbnail' "
                  "AND payload->>'queueClass' = 'live' AND payload->>'tier' = 'grid'"),
            2);

  // Nothing changed: the media files are skipped and queue nothing new; the
  // sidecar still needs its observation, whose active job is not queued twice.
  const auto second = Uuid::random_v4();
  ASSERT_TRUE(scan(second).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_scan_items WHERE scan_id = $1 AND outcome = 'skipped'", {second}),
            2);
  // The count takes in finished jobs as well, so 2 means that the second scan added none.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'hash_asset'"), 2);

  fs::remove(root_ / "b.jpg");
  const auto third = Uuid::random_v4();
  auto again = scan(third);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // What is left on disk is 2024/a.jpg and its sidecar.
  EXPECT_EQ(*again, 2u);
  // The row of a vanished file is kept and changes its state; a file that is still there stays
  // hashed.
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = 'b.jpg'"), "missing");
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = '2024/a.jpg'"), "hashed");
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = '.ambrisa-trash/old.jpg'"),
            "discovered");
}

// The hash job must work on the file that the scan recorded, so a file altered in between is
// turned away and waits for another scan.
TEST_F(ImportScanTest, FileChangedBetweenScanAndHashIsRefused) {
  const auto path = make_jpeg("c.jpg");
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any job reads it. Appending changes the length, so the change does not depend on
  // how finely the file system keeps times.
  std::ofstream(path, std::ios::binary | std::ios::app) << "a longer file";
  const auto failures = drain();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "file changed after discovery and must be scanned again: " + path.string());
  // The refusal leaves no trace of a hash: the state is still the scan's, and there is no version
  // row.
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = 'c.jpg'"), "discovered");
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_file_versions"), 0);
}

// The cancel flag is already set when the scan starts. The scan row must still be closed as
// canceled, and d.jpg must not reach the library files.
TEST_F(ImportScanTest, CancelDuringTheWalkEndsTheScanCanceled) {
  write_file("d.jpg", "bytes");
  const auto scan_id = Uuid::random_v4();
  auto result = scan(scan_id, /*pre_canceled=*/true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "library job was canceled");
  EXPECT_EQ(text_of("SELECT state AS v FROM library_scans WHERE scan_id = $1", {scan_id}), "canceled");
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_files"), 0);
}

// Here the cancellation stands in the database while the flag passed in starts out false, so the
// scan has to learn of it from the job's row.
TEST_F(ImportScanTest, CanceledJobIsSeenByTheWatcherOrTheChecks) {
  write_file("e.jpg", "bytes");
  const auto scan_id = Uuid::random_v4();
  auto job = claim(db::JobKind::ImportScan, "scan", scan_payload(scan_id));
  // The lease is cleared with the state. The job value claimed above is not touched by this and
  // still describes the job as it was claimed.
  sql("UPDATE jobs SET state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, completed_at = now() "
      "WHERE job_id = $1 RETURNING job_id",
      {job.job_id});
  std::atomic<bool> canceled{false};
  auto result = create_scan_and_discover_files(context(), job, canceled);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "library job was canceled");
  EXPECT_EQ(text_of("SELECT state AS v FROM library_scans WHERE scan_id = $1", {scan_id}), "canceled");
}

// Covers jobs refused for their payload or their kind.
TEST_F(ImportScanTest, RefusedJobsAndSources) {
  struct Case {
    const char* name;
    std::string payload;
    std::string message;
  };
  const auto scan_id = Uuid::random_v4();
  const auto unknown = Uuid::random_v4();
  // An empty message means that the refusal is checked but not its wording.
  const std::vector<Case> cases = {
      {"root elsewhere",
       R"({"libraryId":")" + library_.to_string() + R"(","scanId":")" + scan_id.to_string() + R"(","rootPath":"/etc"})",
       "import scan root does not match its library source: /etc"},
      {"unknown source",
       R"({"libraryId":")" + unknown.to_string() + R"(","scanId":")" + Uuid::random_v4().to_string() +
           R"(","rootPath":"/x"})",
       ""},
  };
  // The unknown source cannot even get a scan row (it references the source).
  for (const auto& c : cases) {
    auto job = claim(db::JobKind::ImportScan, c.name, c.payload);
    std::atomic<bool> canceled{false};
    auto result = create_scan_and_discover_files(context(), job, canceled);
    ASSERT_FALSE(result.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
  // The payload is the usual one for a scan, so the kind is what has to be refused.
  auto wrong_kind = claim(db::JobKind::HashAsset, "k", scan_payload(scan_id));
  std::atomic<bool> canceled{false};
  EXPECT_EQ(create_scan_and_discover_files(context(), wrong_kind, canceled).error().message(),
            "expected a running import-scan job");
}

// Runs the same scan id three times. What counts for a repeated attempt is the state in which the
// scan was closed.
TEST_F(ImportScanTest, ScanAlreadyClosedByAnotherAttemptEndsByItsState) {
  write_file("f.jpg", "bytes");
  const auto scan_id = Uuid::random_v4();
  ASSERT_TRUE(scan(scan_id).has_value());
  // A retry of a scan that succeeded goes through; one whose scan failed is refused.
  ASSERT_TRUE(scan(scan_id).has_value());
  // The failure is written by hand over the succeeded scan, so this state is the one thing that
  // differs from the attempt before.
  sql("UPDATE library_scans SET state = 'failed' WHERE scan_id = $1 RETURNING scan_id", {scan_id});
  auto refused = scan(scan_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the library scan was already finalized by another attempt");
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing

namespace ambrisa::tessit::handlers::testing {
namespace {

// Calls the snapshot directly, because the test has to choose the modification times to the
// nanosecond.
TEST_F(ImportScanTest, SnapshotKeepsUnchangedFilesAndResetsChangedOnes) {
  const std::string hash(64, 'a');
  const auto scan_id = Uuid::random_v4();
  sql("INSERT INTO blobs (blob_hash) VALUES ($1) RETURNING blob_hash", {hash});
  // No scan job runs here, so the scan row that the items belong to is inserted by hand.
  sql("INSERT INTO library_scans (scan_id, library_id) VALUES ($1, $2) RETURNING scan_id", {scan_id, library_});
  struct Case {
    std::string path;
    std::string state_before;
    std::int64_t seen_nanos;  // what the scan sees; the stored time is 1000
    std::string after;        // state, hash kept, item outcome
  };
  // The length is 5 both in the row and in the file, so the time decides. 1000 against 1000 keeps
  // the hash and skips the file; 2000 against 1000 clears the hash and starts over. A missing file
  // that returns unchanged keeps its hash but is still pending.
  const std::vector<Case> cases = {
      {"hashed-same.jpg", "hashed", 1000, "hashed kept skipped"},
      {"hashed-changed.jpg", "hashed", 2000, "discovered cleared pending"},
      {"missing-same.jpg", "missing", 1000, "discovered kept pending"},
  };
  std::vector<DiscoveredFile> files;
  for (const auto& c : cases) {
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, 5, 1000, $3, $4) RETURNING relative_path",
        {library_, c.path, hash, c.state_before});
    // The file clock may count from another epoch than Unix time. Converting system time zero
    // gives the Unix epoch on the file clock, and adding 1000 nanoseconds to it yields the stored
    // value 1000.
    const auto file_epoch = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>{});
    files.push_back({root_ / c.path, 5, file_epoch + std::chrono::nanoseconds(c.seen_nanos)});
  }
  // This path has no row before the snapshot.
  files.push_back({root_ / "new.jpg", 7, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>{})});
  std::unordered_set<std::string> needs;
  ASSERT_TRUE(record_discovery_snapshot(pool(), library_, scan_id, root_, files, needs).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(text_of("SELECT file.state || ' ' || CASE WHEN file.blob_hash IS NULL THEN 'cleared' ELSE 'kept' END "
                      "|| ' ' || item.outcome AS v FROM library_files file JOIN library_scan_items item ON "
                      "item.relative_path = file.relative_path WHERE file.relative_path = $1",
                      {c.path}),
              c.after)
        << c.path;
    // The set filled by the snapshot must agree with the item outcomes: a pending path is in it, a
    // skipped one is not.
    EXPECT_EQ(needs.contains(c.path), c.after.ends_with("pending")) << c.path;
  }
  EXPECT_TRUE(needs.contains("new.jpg"));
}

// A walk that finds nothing is a valid scan: it succeeds with 0 files, marks the known file
// missing and reports its progress as 0/0.
TEST_F(ImportScanTest, EmptySourceMarksEverythingMissingAndStillQueuesThePairsJob) {
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, 'gone.jpg', 1, 1) RETURNING relative_path",
      {library_});
  auto found = scan(Uuid::random_v4());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, 0u);
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files"), "missing");
  // The pairs job is queued even though there was no file to queue a hash for.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'observe_media_pairs'"), 1);
  EXPECT_EQ(text_of("SELECT progress_completed || '/' || progress_total AS v FROM jobs WHERE kind = 'import_scan'"),
            "0/0");
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing

namespace ambrisa::tessit::handlers::testing {
namespace {

// A scan that no longer holds its job must stop without writing on behalf of the new holder.
TEST_F(ImportScanTest, ScanWhoseLeaseWasTakenOverStopsAtItsFirstReport) {
  write_file("g.jpg", "bytes");
  const auto scan_id = Uuid::random_v4();
  auto job = claim(db::JobKind::ImportScan, "lost", scan_payload(scan_id));
  // The change is made to this copy alone. The row keeps the owner that claimed it, so the two no
  // longer agree.
  job.lease_owner = Uuid::random_v4();  // another lane holds the job now
  std::atomic<bool> canceled{false};
  auto result = create_scan_and_discover_files(context(), job, canceled);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "the import job lease was lost before completion");
  // Unlike a cancellation, a lost lease leaves the scan open, and g.jpg is not recorded.
  EXPECT_EQ(text_of("SELECT state AS v FROM library_scans WHERE scan_id = $1", {scan_id}), "running");
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_files"), 0);
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
