// The catalog writes of a hash job, each folded into one statement, leave
// the catalog as their step-by-step transactions did: the same rows, the same
// answers, over a sequence of files that create, merge and rebind assets.
#include "handler_fixture.hpp"

#include "ambrisa/db/catalog/hashed_assets.hpp"
#include "ambrisa/db/catalog/job_interruption.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

using db::catalog::HashedAsset;
using db::catalog::HashedAssetRecord;

// Timestamp is built here from microseconds, so whole seconds are scaled by a million: 1500000000
// becomes 1500000000000000, which fits std::int64_t with ample room.
db::Timestamp at(std::int64_t unix_seconds) {
  return db::Timestamp(std::chrono::microseconds(unix_seconds * 1'000'000));
}

// The asset record as a transaction of one statement per row.
std::expected<HashedAsset, db::DbError> record_step_by_step(const db::Pool& pool, const HashedAssetRecord& record) {
  // The five statements below share this transaction. Each error returns before commit is called,
  // so a record that fails halfway is reported as an error and not as an asset.
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // The same bytes may already be known, from another file or from the other library, so a
  // conflict is no error here. The steps of the test below send blob 'd' twice and blob 'e' three
  // times.
  if (auto r = (*tx)->execute("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {record.blob_hash});
      !r) {
    return std::unexpected(r.error());
  }
  // The id is chosen before the insert so that the statement can tell a new asset from an old one.
  // A new row carries this id, which makes asset_id <> $1 false; on a conflict the stored row
  // keeps its own id, the comparison is true, and that is the merged answer.
  const auto fresh = Uuid::random_v4();
  // The conflict branch has to be an update. With DO NOTHING, PostgreSQL returns no row for a
  // conflict, and the id of the existing asset would not come back. The update also sets the media
  // kind to that of the latest file.
  auto asset = (*tx)->query_one(
      "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (space_id, original_blob_hash) DO UPDATE SET media_kind = EXCLUDED.media_kind "
      "RETURNING asset_id, asset_id <> $1 AS merged_existing",
      {fresh, record.space_id, record.blob_hash, record.media_kind});
  if (!asset) return std::unexpected(asset.error());
  const auto asset_id = *asset->get<Uuid>("asset_id");
  const bool merged = *asset->get<bool>("merged_existing");
  // Two columns survive a null in the new record, captured_at and lens_make, through COALESCE with
  // the stored value. The other fields are overwritten even by null: after b.jpg the width 4000 of
  // a.jpg is gone, while the lens make "Lensmaker" is still there.
  if (auto r = (*tx)->execute(
          "INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height, duration_millis, orientation, "
          "captured_at, latitude, longitude, camera_make, camera_model, lens_make, lens_model, iso, f_number, "
          "focal_length_mm) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
          "ON CONFLICT (asset_id) DO UPDATE SET mime_type = EXCLUDED.mime_type, pixel_width = EXCLUDED.pixel_width, "
          "pixel_height = EXCLUDED.pixel_height, duration_millis = EXCLUDED.duration_millis, "
          "orientation = EXCLUDED.orientation, captured_at = COALESCE(EXCLUDED.captured_at, "
          "asset_metadata.captured_at), "
          "latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude, camera_make = EXCLUDED.camera_make, "
          "camera_model = EXCLUDED.camera_model, lens_make = COALESCE(EXCLUDED.lens_make, asset_metadata.lens_make), "
          "lens_model = EXCLUDED.lens_model, iso = EXCLUDED.iso, f_number = EXCLUDED.f_number, "
          "focal_length_mm = EXCLUDED.focal_length_mm, updated_at = now()",
          {asset_id, record.mime_type, record.pixel_width, record.pixel_height, record.duration_millis,
           record.orientation, record.captured_at, record.latitude, record.longitude, record.camera_make,
           record.camera_model, record.lens_make, record.lens_model, record.iso, record.f_number,
           record.focal_length_mm});
      !r) {
    return std::unexpected(r.error());
  }
  // This runs after the metadata upsert because it reads the stored capture time, not the one in
  // the record. b.jpg brings none, yet its asset keeps its place at 1500000000. An asset with no
  // stored capture time falls back to imported_at.
  if (auto r = (*tx)->execute(
          "UPDATE assets SET timeline_at = COALESCE((SELECT captured_at FROM asset_metadata WHERE asset_id = $1), "
          "imported_at) WHERE asset_id = $1",
          {asset_id});
      !r) {
    return std::unexpected(r.error());
  }
  // A path is bound to one asset at a time, so a conflict moves the binding. In the test a.jpg
  // first points at the asset of 'd' and later at that of 'e', while the 'd' asset remains with
  // b.jpg as its source.
  if (auto r = (*tx)->execute("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3) "
                              "ON CONFLICT (library_id, relative_path) DO UPDATE SET asset_id = EXCLUDED.asset_id",
                              {record.library_id, record.relative_path, asset_id});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return HashedAsset{asset_id, merged};
}

// Holds a second library in a second space of the same database, so that one code path can write
// to the fixture's library and the other to the twin. Assets are unique per space and blob hash,
// which lets both sides record the same bytes without merging into each other's assets. The blob
// rows carry no space and are shared.
class HashedAssetRecordTest : public HandlerTest {
 protected:
  // Checked with EXPECT because the ASSERT macros return from the enclosing function with a
  // value-less void expression, which a constructor does not allow.
  HashedAssetRecordTest() {
    fs::create_directories(dir_ / "twin");
    auto twin =
        db::catalog::upsert_managed_library(pool(), twin_space_, twin_library_, (dir_ / "twin").string(), "local");
    EXPECT_TRUE(twin.has_value()) << (twin ? "" : twin.error().message());
  }
  // The length and modification time are both 1, and the hash mark test has to quote exactly these
  // to match. A path that is added again, as a.jpg and c.mov are, keeps its existing row.
  void add_file(const Uuid& library, const std::string& relative) {
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
        "VALUES ($1, $2, 1, 1) ON CONFLICT DO NOTHING RETURNING relative_path",
        {library, relative});
  }
  // Every source of the library with its asset's rows; ids and import times,
  // which differ between the two libraries, are left out or compared with
  // their own asset's import time.
  std::string dump(const Uuid& library) {
    // Folds the library into one string, ordered by path so that equal contents give equal text. A
    // timeline time equal to the import time is written as 'imported', since the clock values
    // themselves differ between the sides. The two counts show how rows share an asset: once b.jpg
    // has merged, both its row and that of a.jpg report 2 sources. The left join keeps a source
    // whose asset has no metadata.
    return text_of(
        "SELECT string_agg(concat_ws(' ', s.relative_path, a.original_blob_hash, a.media_kind, "
        "CASE WHEN a.timeline_at = a.imported_at THEN 'imported' ELSE a.timeline_at::text END, m.mime_type, "
        "m.pixel_width, m.pixel_height, m.duration_millis, m.orientation, m.captured_at::text, m.latitude, "
        "m.longitude, m.camera_make, m.camera_model, m.lens_make, m.lens_model, m.iso, m.f_number, "
        "m.focal_length_mm, (SELECT count(*) FROM asset_sources o WHERE o.asset_id = a.asset_id), "
        "(SELECT count(*) FROM library_asset_memberships l WHERE l.asset_id = a.asset_id)), ' | ' "
        "ORDER BY s.relative_path) AS v "
        "FROM asset_sources s JOIN assets a ON a.asset_id = s.asset_id "
        "LEFT JOIN asset_metadata m ON m.asset_id = a.asset_id WHERE s.library_id = $1",
        {library});
  }
  Uuid twin_space_ = Uuid::random_v4();
  Uuid twin_library_ = Uuid::random_v4();
};

// Feeds the same steps to both implementations and compares the two libraries after each one, so a
// difference is reported at the step that caused it. The steps build on each other and their order
// matters: the merges and the rebinding need the rows left by earlier steps.
TEST_F(HashedAssetRecordTest, OneStatementLeavesWhatTheStepByStepTransactionLeft) {
  struct Step {
    const char* relative;
    char blob;
    const char* kind;
    std::optional<std::int64_t> captured;
    std::optional<std::string> lens_make;
    std::optional<std::string> camera_make;
    std::optional<std::int32_t> width;
  };
  // The blob letters are hexadecimal digits, since each is repeated 64 times to form a hash. In
  // order, the merged answers are false, true, false, true, true, false: 'd', 'e' and 'f' are each
  // new once and merge after that.
  const std::vector<Step> steps = {
      {"a.jpg", 'd', "image", 1500000000, "Lensmaker", "Maker", 4000},
      // The same bytes under another name: merged, the kind and metadata
      // overwritten, the capture time and lens make kept.
      {"b.jpg", 'd', "live_zevir", std::nullopt, std::nullopt, "Other", std::nullopt},
      {"c.mov", 'e', "video", std::nullopt, std::nullopt, std::nullopt, 1920},
      // A path that now holds other bytes is bound to their asset.
      {"a.jpg", 'e', "image", 1600000000, std::nullopt, std::nullopt, 3000},
      {"c.mov", 'e', "video", 1700000000, "Late", std::nullopt, 1920},
      {"d.jpg", 'f', "image", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    // The ids are the parameters and the rest comes from the step, so the two records of a step
    // differ in nothing but space and library.
    const auto record = [&](const Uuid& space, const Uuid& library) {
      HashedAssetRecord r;
      r.space_id = space;
      r.library_id = library;
      r.relative_path = step.relative;
      r.blob_hash = std::string(64, step.blob);
      r.media_kind = step.kind;
      // kind is a const char*, so one side is made a std::string to compare the text and not the
      // pointers.
      r.mime_type = step.kind == std::string("video") ? "video/quicktime" : "image/jpeg";
      r.pixel_width = step.width;
      // The height is half the width, 4000 giving 2000, and is absent when the width is, so that
      // both are overwritten by null together.
      r.pixel_height = step.width ? std::optional<std::int32_t>(*step.width / 2) : std::nullopt;
      // When a.jpg arrives as an image with the bytes of c.mov, the shared asset loses its
      // duration and becomes image/jpeg. The next step, c.mov again, puts 2500 and video/quicktime
      // back.
      r.duration_millis = step.kind == std::string("video") ? std::optional<std::int64_t>(2500) : std::nullopt;
      r.orientation = 6;
      if (step.captured) r.captured_at = at(*step.captured);
      r.latitude = 48.5;
      r.longitude = -2.25;
      r.camera_make = step.camera_make;
      r.camera_model = "Model";
      r.lens_make = step.lens_make;
      r.iso = 200;
      r.f_number = 2.8;
      r.focal_length_mm = 35.0;
      return r;
    };
    // The library file rows must exist on both sides before the asset is recorded, because a
    // source path without one is refused, as the end of this test shows.
    add_file(library_, step.relative);
    add_file(twin_library_, step.relative);
    auto ours = db::catalog::record_hashed_asset(pool(), record(space_, library_));
    auto reference = record_step_by_step(pool(), record(twin_space_, twin_library_));
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    // The asset ids are random on each side and cannot be compared; whether the asset was already
    // there can.
    EXPECT_EQ(ours->merged_existing, reference->merged_existing) << step.relative;
    EXPECT_EQ(dump(library_), dump(twin_library_)) << "after " << step.relative << " as " << step.blob;
  }
  // Six steps leave three assets, one for each of the blobs 'd', 'e' and 'f'.
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets WHERE space_id = $1", {space_}), 3);

  // A source path without its library file is refused, and nothing of it is kept.
  auto orphan = db::catalog::record_hashed_asset(pool(), [&] {
    // The record is complete except that missing.jpg was not given to add_file. Its hash is not
    // used by any step above, so a blob row left behind would show in the count below.
    HashedAssetRecord r;
    r.space_id = space_;
    r.library_id = library_;
    r.relative_path = "missing.jpg";
    r.blob_hash = std::string(64, '9');
    r.media_kind = "image";
    r.mime_type = "image/jpeg";
    return r;
  }());
  EXPECT_FALSE(orphan.has_value());
  // The blob and the asset belong to the same statement as the refused source, so they have to
  // vanish with it.
  EXPECT_EQ(count("SELECT count(*) AS n FROM blobs WHERE blob_hash = $1", {std::string(64, '9')}), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets WHERE space_id = $1", {space_}), 3);
}

// The cases run in order against the single row of h.jpg, so state and version count carry over
// from one to the next. The stored length and time stay at 1 and 1 throughout.
TEST_F(HashedAssetRecordTest, TheHashMarkMatchesOnlyTheObservedFileAndKeepsTheBlob) {
  add_file(library_, "h.jpg");
  struct Case {
    std::int64_t length, modified;
    char blob;
    bool matched;
    const char* state;
    std::int64_t versions;
  };
  const std::vector<Case> cases = {
      {1, 2, 'a', false, "discovered", 0},                                  // another time: no match
      {2, 1, 'a', false, "discovered", 0},                                  // another length: no match
      {1, 1, 'a', true, "hashed", 1},      {1, 1, 'a', true, "hashed", 1},  // again: the version row stays one
      {1, 1, 'b', true, "hashed", 2},                                       // new bytes: a second version
  };
  for (const auto& c : cases) {
    const std::string hash(64, c.blob);
    auto marked = mark_library_file_hashed(pool(), library_, "h.jpg", c.length, c.modified, hash);
    ASSERT_TRUE(marked.has_value()) << marked.error().message();
    // A file that does not match is an ordinary answer of false, distinct from the error checked
    // at the end.
    EXPECT_EQ(*marked, c.matched);
    // The blob row is expected even in the first two cases, where the file did not match and
    // stayed discovered.
    EXPECT_EQ(count("SELECT count(*) AS n FROM blobs WHERE blob_hash = $1", {hash}), 1);
    EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = 'h.jpg'"), c.state);
    EXPECT_EQ(count("SELECT count(*) AS n FROM library_file_versions WHERE relative_path = 'h.jpg'"), c.versions);
  }
  // The row holds the hash of the last match, while the version rows of both 'a' and 'b' remain.
  EXPECT_EQ(text_of("SELECT blob_hash AS v FROM library_files WHERE relative_path = 'h.jpg'"), std::string(64, 'b'));
  // A malformed hash is the blobs table's refusal, and nothing is marked.
  EXPECT_FALSE(mark_library_file_hashed(pool(), library_, "h.jpg", 1, 1, "not-a-hash").has_value());
  // The length and time matched in that call, so the hash was the reason for the refusal, and the
  // earlier mark stands.
  EXPECT_EQ(text_of("SELECT blob_hash AS v FROM library_files WHERE relative_path = 'h.jpg'"), std::string(64, 'b'));
}

// Compares one combined reading of a job with the two separate ones, at each stage of the job's
// life from claimed to deleted.
TEST_F(HashedAssetRecordTest, TheInterruptionReadingAnswersAsTheStateAndPauseReadings) {
  auto job = claim(db::JobKind::ExtractMetadata, "interruption", "{}");
  struct Case {
    const char* update;
    std::optional<db::JobState> state;
    std::optional<bool> pause;
  };
  // Each update applies to the row as the case before left it. The first case has none and reads
  // the job as claimed. In the canceled case the state is answered and the pause is not, which
  // tells it apart from a running job that answers false.
  const std::vector<Case> cases = {
      {nullptr, db::JobState::Running, false},
      {"UPDATE jobs SET pause_requested = true WHERE job_id = $1 RETURNING job_id", db::JobState::Running, true},
      // A row that no longer runs has no pause to answer.
      {"UPDATE jobs SET state = 'canceled', pause_requested = false, lease_owner = NULL, lease_expires_at = NULL, "
       "completed_at = now() "
       "WHERE job_id = $1 RETURNING job_id",
       db::JobState::Canceled, std::nullopt},
      {"DELETE FROM jobs WHERE job_id = $1 RETURNING job_id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.update) sql(c.update, {job.job_id});
    auto conn = pool().acquire();
    ASSERT_TRUE(conn.has_value());
    auto found = db::catalog::fetch_job_interruption(**conn, job.job_id);
    // A deleted job is also a successful reading, one with both fields empty, and not an error.
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->state, c.state) << (c.update ? c.update : "claimed");
    EXPECT_EQ(found->pause_requested, c.pause) << (c.update ? c.update : "claimed");
    // The two readings it stands for give the same answers.
    EXPECT_EQ(db::fetch_job_state(**conn, job.job_id).value(), c.state);
    EXPECT_EQ(db::job_pause_requested(**conn, job.job_id).value(), c.pause);
  }
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
