/*
 * Exercises the metadata step against a real migrated database, from single catalog writes up to
 * whole jobs. The direct tests insert a library file row, upsert an asset for it and pass the
 * returned asset id to the write under test. The job tests claim a job whose payload already
 * carries a probe result, so the handler can run without a picture on disk unless it has to render
 * one. Results are read back with SQL from the job, asset, evidence and thumbnail tables. One test
 * takes the long way instead, from files through a scan and the queue.
 */
#include "handler_fixture.hpp"

#include "ambrisa/tessit/handlers/catalog_writes.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

using namespace std::chrono_literals;
using media::UtcInstant;

// Has the length of a SHA-256 hex digest, 64 characters, but is not the digest of any file written
// here. Job payloads and direct writes use it as the content identity, so runs that share it land
// on the same asset.
const std::string kHash = std::string(64, 'a');

// Counts from the Unix epoch in UTC, so at(1600000000) is 2020-09-13 12:26:40, the text the
// timeline cases compare with.
UtcInstant at(std::int64_t unix_seconds, std::int64_t extra_nanos = 0) {
  return UtcInstant(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(extra_nanos));
}

class ExtractMetadataTest : public HandlerTest {
 protected:
  // Length 1 and write time 1 are fixed on purpose: mark_library_file_hashed is later called with
  // 1, 1 to match this row and with 1, 2 to miss it. The tests that call upsert insert this row
  // first for the same relative path.
  void add_library_file(const std::string& relative) {
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
        "VALUES ($1, $2, 1, 1) RETURNING relative_path",
        {library_, relative});
  }
  // Fixes space and library to the fixture's own, so a case differs only in path, hash and probe.
  // Two calls with different paths and one hash are how the tests provoke a merge.
  std::expected<AssetUpsert, db::DbError> upsert(const std::string& relative, const std::string& hash,
                                                 const media::MediaProbe& probe) {
    return upsert_hashed_asset(pool(), AssetRecordInput{space_, library_, relative, hash, probe});
  }
  // Sets the mime type alone. Times, pixel size and lens stay at their defaults, so a test that
  // fills in one field knows the result comes from that field.
  static media::MediaProbe image() {
    media::MediaProbe probe;
    probe.mime_type = "image/jpeg";
    return probe;
  }
  // Joins the JSON by hand and escapes nothing, so the paths must not hold quotes or backslashes
  // and probe_json must be a complete JSON value. The extra text lands right before the closing
  // brace and therefore has to begin with its own comma, as in ,"priorityEpoch":9.
  std::string metadata_payload(const std::string& relative, const std::string& probe_json,
                               const std::string& extra = "") {
    return R"({"libraryId":")" + library_.to_string() + R"(","path":")" + (root_ / relative).string() +
           R"(","relativePath":")" + relative + R"(","blobHash":")" + kHash + R"(","precomputedProbe":)" +
           probe_json + extra + "}";
  }
};

TEST_F(ExtractMetadataTest, SameBytesBecomeOneAssetWithTwoSources) {
  const auto original = make_jpeg("one/a.jpg");
  // copy_file does not create missing parent folders, so the copy below would fail without this.
  fs::create_directories(root_ / "two");
  fs::copy_file(original, root_ / "two/a-copy.jpg");
  const auto scan_id = Uuid::random_v4();
  ASSERT_TRUE(scan(scan_id).has_value());
  // The drain runs hash and metadata jobs for both files but only marks thumbnail jobs as
  // finished. Their rows stay in the table, which is why they can still be counted by kind below.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets"), 1);
  EXPECT_EQ(count("SELECT count(DISTINCT asset_id) AS n FROM asset_sources WHERE library_id = $1", {library_}), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM asset_sources WHERE library_id = $1", {library_}), 2);
  // Which of the two files is handled first does not matter: the aggregate sorts by outcome, so
  // one new asset and one merge read "indexed,merged" in either order.
  EXPECT_EQ(text_of("SELECT string_agg(outcome, ',' ORDER BY outcome) AS v FROM library_scan_items WHERE scan_id = $1",
                    {scan_id}),
            "indexed,merged");
  // Both metadata jobs asked for the same grid thumbnail: one job.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'generate_thumbnail'"), 1);
  // text_of answers with a value only when the query gives exactly one row, so this also shows
  // that two sources share one metadata row. The 16x16 is the frame size make_jpeg asks for.
  EXPECT_EQ(text_of("SELECT mime_type || ' ' || pixel_width || 'x' || pixel_height AS v FROM asset_metadata"),
            "image/jpeg 16x16");
}

// Each case gets its own asset and compares timeline_at after refine_timeline. The later part
// covers a probe with neither time, and then a merge in which the second probe knows less than the
// first.
TEST_F(ExtractMetadataTest, TimelineFollowsCaptureThenCreationThenFileTime) {
  struct Case {
    const char* name;
    std::optional<UtcInstant> captured_at;
    std::optional<UtcInstant> created_at;
    // Five nanoseconds after the epoch, far from both other times, so a timeline taken from the
    // file by mistake would show up as 1970.
    std::int64_t file_nanos;
    std::string timeline;  // as UTC text
  };
  // In the first case the creation time is the earlier one, so the expected 2023 value shows that
  // capture time wins by rank and not by being the oldest.
  const std::vector<Case> cases = {
      {"capture", at(1700000000), at(1600000000), 5, "2023-11-14 22:13:20+00"},
      {"creation only", std::nullopt, at(1600000000), 5, "2020-09-13 12:26:40+00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string relative = "t" + std::to_string(n++) + ".jpg";
    add_library_file(relative);
    auto probe = image();
    probe.captured_at = c.captured_at;
    probe.created_at = c.created_at;
    // n was already raised when the path was built, so the hashes end in 1 and 2. With 63 leading
    // characters each stays 64 long, and because they differ the second case makes a new asset
    // instead of merging into the first.
    auto asset = upsert(relative, std::string(63, 'b') + std::to_string(n), probe);
    ASSERT_TRUE(asset.has_value()) << asset.error().message();
    ASSERT_TRUE(refine_timeline(pool(), asset->asset_id, probe, c.file_nanos).has_value());
    // PostgreSQL prints a timestamptz in the session's time zone, so the +00 in the expected text
    // also relies on the session running in UTC.
    EXPECT_EQ(text_of("SELECT timeline_at::text AS v FROM assets WHERE asset_id = $1", {asset->asset_id}), c.timeline)
        << c.name;
  }
  // Neither time: the asset keeps what the asset transaction set (its import time).
  add_library_file("none.jpg");
  auto asset = upsert("none.jpg", std::string(64, 'c'), image());
  ASSERT_TRUE(asset.has_value());
  // The file time passed here is one second after the epoch, yet timeline_at must still equal
  // imported_at: it does not replace the import time.
  ASSERT_TRUE(refine_timeline(pool(), asset->asset_id, image(), 1'000'000'000).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets WHERE asset_id = $1 AND timeline_at = imported_at",
                  {asset->asset_id}),
            1);
  // A merged probe without a capture time keeps the stored one and its lens make.
  auto first = image();
  first.captured_at = at(1500000000);
  first.lens_make = "Lensmaker";
  add_library_file("m1.jpg");
  add_library_file("m2.jpg");
  // Both paths carry the same hash, so the first call creates the asset and the second attaches to
  // it. The second probe has no capture time and no lens make, and neither gap may overwrite what
  // the first one stored.
  auto a = upsert("m1.jpg", std::string(64, 'd'), first);
  auto b = upsert("m2.jpg", std::string(64, 'd'), image());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->merged_existing);
  EXPECT_TRUE(b->merged_existing);
  EXPECT_EQ(a->asset_id, b->asset_id);
  EXPECT_EQ(text_of("SELECT captured_at::text || ' ' || lens_make AS v FROM asset_metadata WHERE asset_id = $1",
                    {a->asset_id}),
            "2017-07-14 02:40:00+00 Lensmaker");
}

// Runs all cases against one asset, in order. An accepted case must read back exactly as given; a
// refused one must return the range error. The cases share a single evidence row, so their order
// does not affect the comparisons.
TEST_F(ExtractMetadataTest, CaptureTimeEvidenceIsCheckedThenStored) {
  add_library_file("e.jpg");
  auto asset = upsert("e.jpg", kHash, image());
  ASSERT_TRUE(asset.has_value());
  struct Case {
    std::optional<std::string> local_time;
    std::optional<std::int32_t> offset;
    std::string tag;
    bool accepted;
  };
  // Offsets pass up to 50400 seconds, 14 hours, on either side of zero and fail one second beyond.
  // An offset needs a local time to go with it, while having neither is accepted. Local time must
  // use the T separator, carry no Z or offset suffix and name a real day: 30 February is refused,
  // and a fraction such as .125 is allowed.
  const std::vector<Case> cases = {
      {"2024-05-06T07:08:09", 7200, "DateTimeOriginal", true},
      {"2024-05-06T07:08:09.125", std::nullopt, "DateTimeOriginal", true},
      {"2024-05-06T07:08:09", 50400, "x", true},
      {"2024-05-06T07:08:09", -50400, "x", true},
      {std::nullopt, std::nullopt, "CreateDate", true},
      {"2024-05-06T07:08:09", 50401, "x", false},
      {"2024-05-06T07:08:09", -50401, "x", false},
      {std::nullopt, 3600, "x", false},
      {"2024-05-06 07:08:09", std::nullopt, "x", false},
      {"2024-05-06T07:08:09Z", std::nullopt, "x", false},
      {"2024-05-06T07:08:09+02:00", std::nullopt, "x", false},
      {"2024-02-30T07:08:09", std::nullopt, "x", false},
      {"2024-05-06T07:08:09", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    CaptureTimeEvidence evidence{.asset_id = asset->asset_id,
                                 .source_blob_hash = kHash,
                                 .local_time = c.local_time,
                                 .offset_seconds = c.offset,
                                 .source_tag = c.tag};
    auto stored = record_capture_time_evidence(pool(), evidence);
    const std::string label = c.local_time.value_or("<none>") + " / " + std::to_string(c.offset.value_or(0));
    EXPECT_EQ(stored.has_value(), c.accepted) << label;
    // error() may only be read when there is no value. The second condition keeps a wrongly
    // accepted case to the failed expectation above instead of undefined behaviour.
    if (!c.accepted && !stored) {
      EXPECT_EQ(stored.error().message(), "asset metadata exceeds the supported database range") << label;
    }
    if (c.accepted) {
      // In SQL, joining text with NULL gives NULL, so absent parts are turned into "-" here and
      // likewise on the expected side. For the first case the row reads "2024-05-06T07:08:09 7200
      // DateTimeOriginal" followed by the parser version, which the evidence built above does not
      // set.
      EXPECT_EQ(text_of("SELECT coalesce(local_time, '-') || ' ' || coalesce(offset_seconds::text, '-') || ' ' || "
                        "source_tag || ' ' || parser_version AS v FROM asset_capture_time_evidence WHERE asset_id = $1",
                        {asset->asset_id}),
                c.local_time.value_or("-") + " " + (c.offset ? std::to_string(*c.offset) : "-") + " " + c.tag +
                    " ambrisa-exiftool-capture-time-v1")
          << label;
    }
  }
  // Five cases were accepted for this asset, so one remaining row means each later write replaced
  // the earlier one.
  EXPECT_EQ(count("SELECT count(*) AS n FROM asset_capture_time_evidence"), 1);
}

TEST_F(ExtractMetadataTest, OutOfRangeMetadataWritesNothing) {
  add_library_file("big.jpg");
  auto probe = image();
  // 2147483648 is 2^31, one more than the largest value a PostgreSQL integer column holds. The
  // height is ordinary, so the width alone causes the refusal.
  probe.pixel_size = media::PixelSize{2147483648u, 10};
  auto refused = upsert("big.jpg", kHash, probe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "asset metadata exceeds the supported database range");
  // The database starts out empty for each test, so a blob row here could only come from the
  // refused call. A refusal must not leave a half-written asset behind.
  EXPECT_EQ(count("SELECT count(*) AS n FROM blobs"), 0);
}

TEST_F(ExtractMetadataTest, PrecomputedProbeJobsCompleteAndQueueTheirThumbnail) {
  add_library_file("v.mov");
  const std::string probe =
      R"({"kind":"video","mime_type":"video/quicktime","captured_at":"1969-12-31T23:59:59.5Z",)"
      R"("captured_source_tag":"CreateDate","captured_local":"1969-12-31T23:59:59"})";
  // No v.mov exists on disk: the probe in the payload stands in for reading it. The job's own
  // priorityEpoch of 9 is there to be overridden by the capture time.
  auto job = claim(db::JobKind::ExtractMetadata, "m1", metadata_payload("v.mov", probe, R"(,"priorityEpoch":9)"));
  auto outcome = run_extract_metadata_job(context(), job, platform::CancellationToken());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "succeeded");
  // The capture time lies half a second before the epoch. Rounded down it becomes -1, where
  // cutting off the fraction would give 0, so the expected -1 pins the rounding and shows that the
  // job's 9 was not used.
  EXPECT_EQ(text_of("SELECT (payload->>'queueClass') || ' ' || (payload->>'priorityEpoch') || ' ' || "
                    "(payload->>'tier') || ' ' || deduplication_key AS v FROM jobs WHERE kind = 'generate_thumbnail'"),
            "backfill -1 grid asset:" + outcome->asset_id.to_string() + ":thumbnail:grid");
  // The folder aa repeats the first two characters of the hash, and the full hash names the folder
  // below it.
  EXPECT_EQ(text_of("SELECT payload->>'destination' AS v FROM jobs WHERE kind = 'generate_thumbnail'"),
            (dir_ / "cache/thumbnails/v3/aa" / kHash / "grid.webp").string());

  // Without a capture time the job's own integer priorityEpoch is passed on; a text one gives 0.
  struct Case {
    std::string extra;
    std::string epoch;
  };
  // Only a whole JSON number is passed on. The quoted 42 and the fraction 4.5 both become 0 rather
  // than failing the job.
  const std::vector<Case> cases = {{R"(,"priorityEpoch":42)", "42"}, {R"(,"priorityEpoch":"42")", "0"},
                                   {R"(,"priorityEpoch":4.5)", "0"}};
  int n = 0;
  for (const auto& c : cases) {
    // Every run uses the same hash and so the same asset, whose thumbnail job has a fixed
    // deduplication key. The earlier row has to go, so that the query below finds exactly one row
    // and it belongs to this case.
    sql("DELETE FROM jobs WHERE kind = 'generate_thumbnail' RETURNING job_id");
    auto next = claim(db::JobKind::ExtractMetadata, "p" + std::to_string(n++),
                      metadata_payload("v.mov", R"({"kind":"image","mime_type":"image/png"})", c.extra));
    ASSERT_TRUE(run_extract_metadata_job(context(), next, platform::CancellationToken()).has_value());
    EXPECT_EQ(text_of("SELECT (payload->>'queueClass') || ' ' || (payload->>'priorityEpoch') AS v FROM jobs "
                      "WHERE kind = 'generate_thumbnail'"),
              "live " + c.epoch)
        << c.extra;
  }
}

TEST_F(ExtractMetadataTest, InlineThumbnailIsRenderedAndRecorded) {
  // Here a real picture is needed, because the thumbnail is rendered inside the job. Its bytes do
  // not hash to kHash, but the artifact is recorded under the hash from the payload.
  make_jpeg("i.jpg");
  add_library_file("i.jpg");
  auto job = claim(db::JobKind::ExtractMetadata, "inline",
                   metadata_payload("i.jpg", R"({"kind":"image","mime_type":"image/jpeg"})",
                                    R"(,"inlineThumbnail":true)"));
  auto outcome = run_extract_metadata_job(context(), job, platform::CancellationToken());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The inline request replaces the queued one: the artifact row and the file exist when the job
  // returns, and no thumbnail job is left to do the work again.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'generate_thumbnail'"), 0);
  EXPECT_EQ(text_of("SELECT tier || ' ' || source_blob_hash AS v FROM thumbnail_artifacts"), "grid " + kHash);
  EXPECT_TRUE(fs::exists(dir_ / "cache/thumbnails/v3/aa" / kHash / "grid.webp"));
}

TEST_F(ExtractMetadataTest, LostLeaseAndInterruptionsEndTheJob) {
  add_library_file("l.jpg");
  const std::string probe = R"({"kind":"image","mime_type":"image/jpeg"})";
  auto job = claim(db::JobKind::ExtractMetadata, "lost", metadata_payload("l.jpg", probe));
  // Same job, but with a lease owner that the row does not hold, as for a worker whose lease has
  // passed to another.
  auto stolen = job;
  stolen.lease_owner = Uuid::random_v4();
  EXPECT_EQ(run_extract_metadata_job(context(), stolen, platform::CancellationToken()).error().message(),
            "the import job lease was lost before completion");
  sql("UPDATE jobs SET pause_requested = true WHERE job_id = $1 RETURNING job_id", {job.job_id});
  EXPECT_EQ(run_extract_metadata_job(context(), job, platform::CancellationToken()).error().message(),
            "library job was paused");
  // Clears the pause request along with setting the state, so the next run meets the cancellation
  // and not the pause from the step before.
  sql("UPDATE jobs SET state = 'canceled', pause_requested = false, lease_owner = NULL, lease_expires_at = NULL, "
      "completed_at = now() WHERE job_id = $1 RETURNING job_id",
      {job.job_id});
  EXPECT_EQ(run_extract_metadata_job(context(), job, platform::CancellationToken()).error().message(),
            "library job was canceled");
}

TEST_F(ExtractMetadataTest, HashAndThumbnailWritesDetectChanges) {
  add_library_file("h.jpg");
  // The stored write time is 1 and the caller claims 2, so the file changed since it was read.
  // That is reported as false and not as an error; the blob row is written all the same, but the
  // file stays "discovered".
  EXPECT_EQ(mark_library_file_hashed(pool(), library_, "h.jpg", 1, 2, kHash).value(), false);
  EXPECT_EQ(count("SELECT count(*) AS n FROM blobs"), 1);
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = 'h.jpg'"), "discovered");
  EXPECT_TRUE(mark_library_file_hashed(pool(), library_, "h.jpg", 1, 1, kHash).value());
  // Repeating a successful call is harmless: it answers true again and adds no second version row.
  EXPECT_TRUE(mark_library_file_hashed(pool(), library_, "h.jpg", 1, 1, kHash).value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_file_versions"), 1);

  auto asset = upsert("h.jpg", kHash, image());
  ASSERT_TRUE(asset.has_value());
  EXPECT_TRUE(record_thumbnail_artifact(pool(), asset->asset_id, "grid", "/c/grid.webp", 10, false, kHash));
  // Same asset and tier as the call before, so path, length and escalation flag are replaced in
  // the existing row.
  EXPECT_TRUE(record_thumbnail_artifact(pool(), asset->asset_id, "grid", "/c/grid2.webp", 12, true, kHash));
  EXPECT_EQ(text_of("SELECT cache_path || ' ' || byte_length || ' ' || analysis_escalation AS v FROM "
                    "thumbnail_artifacts"),
            "/c/grid2.webp 12 true");
  // The hash names the original the thumbnail was made from. It no longer equals the asset's
  // original, so the artifact is refused.
  auto changed = record_thumbnail_artifact(pool(), asset->asset_id, "grid", "/c/g.webp", 1, false, std::string(64, 'f'));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "asset original changed while its thumbnail was being generated");
}

TEST_F(ExtractMetadataTest, FinishingWithAScanItemThatIsNotPendingKeepsTheJobRunning) {
  const auto scan_id = Uuid::random_v4();
  sql("INSERT INTO library_scans (scan_id, library_id) VALUES ($1, $2) RETURNING scan_id", {scan_id, library_});
  sql("INSERT INTO library_scan_items (scan_id, relative_path, outcome) VALUES ($1, 'x.jpg', 'skipped') "
      "RETURNING scan_id",
      {scan_id});
  // finish_job is called directly and no handler parses the payload, so an empty object is enough.
  auto job = claim(db::JobKind::ExtractMetadata, "f", "{}");
  // The item is already "skipped", so it cannot become "indexed". The job must then stay "running"
  // too: finishing the job and settling its scan item succeed or fail together.
  auto refused = finish_job(pool(), job, ScanItemOutcome{scan_id, "x.jpg", "indexed"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid Library scan item outcome");
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "running");
  EXPECT_EQ(finish_job(pool(), job, ScanItemOutcome{scan_id, "x.jpg", "pending"}).error().message(),
            "invalid Library scan item outcome");
  sql("UPDATE library_scan_items SET outcome = 'pending' RETURNING scan_id");
  // The refused attempts left the lease intact, so the same job value can still finish once the
  // item is pending again.
  EXPECT_TRUE(finish_job(pool(), job, ScanItemOutcome{scan_id, "x.jpg", "merged"}).value());
  EXPECT_EQ(text_of("SELECT outcome AS v FROM library_scan_items"), "merged");
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
