// A camera-like folder scanned and drained through the worker's catalog
// branches, the real tools and a real catalog: RAW+JPEG pairs, a Live photo,
// a Motion photo and an XMP sidecar with a rating and a named face.
#include "camera_files.hpp"
#include "handler_fixture.hpp"

#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/handlers/branches.hpp"
#include "ambrisa/tessit/handlers/observe_media_pairs.hpp"
#include "ambrisa/tessit/handlers/observe_sidecar.hpp"
#include "ambrisa/tessit/handlers/pair_selection.hpp"

#include <thread>

namespace ambrisa::tessit::handlers::testing {
namespace {

using media::testing::make_dng;
using media::testing::make_live_heic;
using media::testing::make_live_movie;
using media::testing::make_live_still;
using media::testing::make_motion_photo;
using media::testing::make_xmp_sidecar;

// Extends the handler fixture with a camera folder on disk and a loop that does the worker's part.
// A test makes files, scans, drains the catalog and then reads the tables.
class CameraFolderTest : public HandlerTest {
 protected:
  // Pairing is switched on before a test scans, since the field starts as false and RAW+JPEG pairs
  // are expected from the folder.
  CameraFolderTest() {
    context_->media.ffmpeg = "/usr/bin/ffmpeg";
    pairing_->store(true);
  }

  // Claims and runs every catalog job through the worker's own branches
  // (thumbnail jobs are completed untouched); the failures' messages.
  std::vector<std::string> drain_catalog() {
    const auto branches = catalog_job_branches(pairing_);
    const ExecutorContext executor{pool(), std::make_shared<library::LibraryContext>(context().library),
                                   WorkerToolPaths{"exiftool", "vips", "/usr/bin/ffmpeg"}};
    const LaneSet lanes;
    std::vector<std::string> failures;
    // Running a job can enqueue more, so the loop claims until nothing is left. The limit of 500
    // rounds keeps jobs that go on producing others from hanging the test.
    for (int guard = 0; guard < 500; ++guard) {
      auto conn = pool().acquire();
      // Each round claims under a new owner, as if a different worker had come along. The space
      // filter and the catalog lane limit what the loop can pick up.
      db::ClaimOptions options{.lease_owner = Uuid::random_v4(), .space_id = space_, .catalog_lane = true};
      auto job = db::claim_next_job(**conn, options);
      EXPECT_TRUE(job.has_value());
      if (!job || !*job) break;
      // Marked as finished so that these jobs do not show up in the tests' counts of jobs that
      // have not succeeded.
      if ((*job)->kind == db::JobKind::GenerateThumbnail) {
        EXPECT_TRUE(db::finish_job(**conn, **job).value_or(false));
        continue;
      }
      // Nothing is done here on success, because the branch has already marked its own job as
      // finished.
      auto outcome = execute_job(executor, branches, lanes, **job);
      if (!outcome) {
        // The single allowed attempt makes the failure final. With a retry the job could be
        // claimed again and its message listed twice.
        failures.push_back(std::string(db::job_kind_text((*job)->kind)) + ": " + outcome.error());
        (void)db::fail_job(**conn, **job, outcome.error(), db::JobRetryPolicy{.max_attempts = 1});
      }
    }
    return failures;
  }

  // Writes eight files: two RAW+JPEG pairs, the two halves of a Live photo, a Motion photo and a
  // sidecar. The first JPEG names its RAW file in its metadata, while the second has nothing but a
  // matching stem in different case, so the two pairs are found by different methods.
  void make_folder() {
    make_dng(root_ / "DCIM/DSC_0001.DNG");
    make_jpeg("DCIM/DSC_0001.JPG", "blue");
    run_exiftool({"-XMP-crs:RawFileName=DSC_0001.DNG", (root_ / "DCIM/DSC_0001.JPG").string()});
    make_dng(root_ / "DCIM/dsc_0002.dng");
    make_jpeg("DCIM/DSC_0002.JPG", "green");
    make_live_still(root_ / "DCIM/IMG_0003.JPG", "5C1E7A3B-LIVE");
    make_live_movie(root_ / "DCIM/IMG_0003.MOV", "5C1E7A3B-LIVE");
    // The length of the embedded video is kept so that the test can compare it with what the
    // catalog extracted.
    motion_length_ = make_motion_photo(root_ / "DCIM/PXL_0004.MP.jpg");
    make_xmp_sidecar(root_ / "DCIM/DSC_0001.DNG.xmp", 4, "Ada Lovelace", 0.3, 0.3, 0.4, 0.4);
  }

  // Without -overwrite_original ExifTool keeps a backup copy beside the file, which would add a
  // file to the scanned folder. A failed assertion here returns from this helper alone; the
  // calling test is marked as failed but goes on.
  void run_exiftool(std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = "exiftool";
    request.args = {"-q", "-overwrite_original"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto ran = platform::run_process(request);
    ASSERT_TRUE(ran && ran->exit_code == 0);
  }

  // Held by pointer because the branches share it, so the flag can be set before or after they are
  // built.
  std::shared_ptr<std::atomic<bool>> pairing_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t motion_length_ = 0;
};

TEST_F(CameraFolderTest, ScansCleanWithPairsGroupsMotionAndSidecar) {
  make_folder();
  // The scan call leaves its follow-up work as queued jobs; the observations checked below exist
  // only once the drain has run them.
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(drain_catalog(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE state <> 'succeeded'"), 0);
  // Seven of the eight files become assets. The skipped one is the sidecar, which is observed
  // through a job of its own and does not become an asset.
  EXPECT_EQ(text_of("SELECT string_agg(outcome || ':' || n, ',' ORDER BY outcome) AS v FROM (SELECT outcome, "
                    "count(*) AS n FROM library_scan_items GROUP BY outcome) o"),
            "indexed:7,skipped:1");

  // Shows one pair for each method: the RAW name stored in the JPEG, the shared stem when there is
  // no such name, and the identifier shared by the still and its movie. DSC_0002.JPG and
  // dsc_0002.dng pair although their case differs.
  EXPECT_EQ(text_of("SELECT string_agg(pair_kind || ' ' || primary_relative_path || ' ' || companion_relative_path || "
                    "' ' || (evidence->>'method'), ', ' ORDER BY primary_relative_path) AS v "
                    "FROM media_pair_observations WHERE is_current"),
            "raw_jpeg DCIM/DSC_0001.JPG DCIM/DSC_0001.DNG raw_file_name, "
            "raw_jpeg DCIM/DSC_0002.JPG DCIM/dsc_0002.dng same_stem_fallback, "
            "live_zevir DCIM/IMG_0003.JPG DCIM/IMG_0003.MOV content_identifier");
  // Groups link assets, not paths, so both sides are joined back to their sources. The still or
  // JPEG is the primary and the movie or RAW file is the companion.
  EXPECT_EQ(text_of("SELECT string_agg(g.group_kind || ' ' || p.relative_path || ' ' || c.relative_path, ', ' "
                    "ORDER BY p.relative_path) AS v FROM media_groups g JOIN asset_sources p ON p.asset_id = "
                    "g.primary_asset_id JOIN asset_sources c ON c.asset_id = g.companion_asset_id"),
            "raw_jpeg DCIM/DSC_0001.JPG DCIM/DSC_0001.DNG, raw_jpeg DCIM/DSC_0002.JPG DCIM/dsc_0002.dng, "
            "live_zevir DCIM/IMG_0003.JPG DCIM/IMG_0003.MOV");
  // Each group must carry the digest of an observation. If one digest did not match, the join
  // would drop that group and the count would fall below 3.
  EXPECT_EQ(count("SELECT count(*) AS n FROM media_groups g JOIN media_pair_observations o ON "
                  "o.evidence_digest = g.pair_observation_digest"),
            3);

  // The Motion photo's embedded video is the asset's current component.
  EXPECT_EQ(text_of("SELECT c.video_mime_type || ' ' || c.video_codec || ' ' || c.video_length || ' ' || "
                    "(c.video_offset + c.video_length = f.observed_byte_length) || ' ' || c.presentation_timestamp_us "
                    "AS v FROM motion_zevir_components c JOIN asset_sources s ON s.asset_id = c.asset_id JOIN "
                    "library_files f ON f.library_id = s.library_id AND f.relative_path = s.relative_path "
                    "WHERE c.is_current"),
            "video/mp4 h264 " + std::to_string(motion_length_) + " true 500000");

  // The sidecar's reading names its DNG and keeps its rating and regions.
  EXPECT_EQ(text_of("SELECT observation_state || ' ' || sidecar_kind || ' ' || primary_relative_path || ' ' || "
                    "primary_source_relative_path || ' ' || (metadata->>'XMP-xmp:Rating') || ' ' || "
                    "(primary_blob_hash = (SELECT blob_hash FROM library_files WHERE relative_path = "
                    "'DCIM/DSC_0001.DNG')) AS v FROM sidecar_observations WHERE is_current"),
            "observed xmp DCIM/DSC_0001.DNG DCIM/DSC_0001.DNG 4 true");
  // The sidecar's bytes are hashed like those of other files, but its state stops there, in line
  // with the skipped outcome above.
  EXPECT_EQ(text_of("SELECT state AS v FROM library_files WHERE relative_path = 'DCIM/DSC_0001.DNG.xmp'"), "hashed");

  // A second scan of the unchanged folder finds the same observations again.
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(drain_catalog(), std::vector<std::string>{});
  // These counts do not filter on is_current, so replaced rows would be counted too. Staying at 3,
  // 3 and 1 shows that the second scan added no history, not merely that the current rows look the
  // same.
  EXPECT_EQ(count("SELECT count(*) AS n FROM media_pair_observations"), 3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM media_groups"), 3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM motion_zevir_components"), 1);
}

// HEIC stills with their QuickTime movies: each shared identifier makes a
// pair; only the movie whose name matches the still's ("_HEVC" appended
// counts) is grouped with it.
TEST_F(CameraFolderTest, HeicLivePhotosArePairedAndGroupedByName) {
  make_live_heic(root_ / "DCIM/IMG_0005.HEIC", "9F1B22C4-LIVE");
  make_live_movie(root_ / "DCIM/IMG_0005_HEVC.MOV", "9F1B22C4-LIVE");
  make_live_heic(root_ / "DCIM/IMG_0007.HEIC", "0D3E55A1-LIVE");
  make_live_movie(root_ / "DCIM/IMG_0008.MOV", "0D3E55A1-LIVE");
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(drain_catalog(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE state <> 'succeeded'"), 0);
  // Both identifiers give an observation, even though IMG_0007 and IMG_0008 have different names:
  // the pairing itself rests on the identifier.
  EXPECT_EQ(text_of("SELECT string_agg(pair_kind || ' ' || primary_relative_path || ' ' || companion_relative_path || "
                    "' ' || (evidence->>'method') || ' ' || (evidence->>'identifier'), ', ' "
                    "ORDER BY primary_relative_path) AS v FROM media_pair_observations WHERE is_current"),
            "live_zevir DCIM/IMG_0005.HEIC DCIM/IMG_0005_HEVC.MOV content_identifier 9F1B22C4-LIVE, "
            "live_zevir DCIM/IMG_0007.HEIC DCIM/IMG_0008.MOV content_identifier 0D3E55A1-LIVE");
  // Only the first pair is grouped. IMG_0005_HEVC matches IMG_0005 once the suffix is set aside,
  // while IMG_0008 does not match IMG_0007.
  EXPECT_EQ(text_of("SELECT string_agg(g.group_kind || ' ' || p.relative_path || ' ' || c.relative_path, ', ') AS v "
                    "FROM media_groups g JOIN asset_sources p ON p.asset_id = g.primary_asset_id "
                    "JOIN asset_sources c ON c.asset_id = g.companion_asset_id"),
            "live_zevir DCIM/IMG_0005.HEIC DCIM/IMG_0005_HEVC.MOV");
  // DISTINCT folds the two stills into one value, so a single image/heic means that neither was
  // recorded under another type.
  EXPECT_EQ(text_of("SELECT string_agg(DISTINCT m.mime_type, ',') AS v FROM asset_metadata m JOIN asset_sources s "
                    "ON s.asset_id = m.asset_id WHERE s.relative_path LIKE '%.HEIC'"),
            "image/heic");
}

TEST_F(CameraFolderTest, SidecarRegionsSuggestTheNamedPersonForTheOverlappingFace) {
  make_folder();
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  // The steps below build on the rows of this first pass, so the test stops here if a job failed.
  ASSERT_EQ(drain_catalog(), std::vector<std::string>{});

  // A face detected on the DNG where the sidecar's region lies, the person
  // the region names, and a second person whose name merely contains it.
  const auto profile = Uuid::random_v4();
  // The profile is inserted first because the face row below refers to its id.
  sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, $2, "
      "'face_curation', 'v1', '{}'::jsonb)",
      {profile, space_});
  // Selecting from assets ties the face to the DNG's own asset and blob hash. The sidecar gives
  // 0.3, 0.3, 0.4, 0.4 for its region; read as centre and size, that is 0.3 ± 0.2, or 0.1 to 0.5
  // on both axes, exactly the bounds inserted here.
  sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
      "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT a.asset_id, a.space_id, $1, "
      "a.original_blob_hash, 0, 0.1, 0.1, 0.5, 0.5, 5 FROM assets a JOIN asset_sources s ON s.asset_id = a.asset_id "
      "WHERE s.relative_path = 'DCIM/DSC_0001.DNG'",
      {profile});
  const auto ada = Uuid::random_v4();
  // The sidecar spells the name "Ada Lovelace", so the match has to ignore case. The longer name
  // checks that the whole name is compared and not just its beginning.
  sql("INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, 'ada lovelace', 1), "
      "($3, $2, 'Ada Lovelace King', 1)",
      {ada, space_, Uuid::random_v4()});

  // The sidecar is edited (new bytes and time); the next scan reads it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::remove(root_ / "DCIM/DSC_0001.DNG.xmp");
  // The region stays the same and the rating goes from 4 to 5, so the new file differs in content
  // but still points at the same face.
  make_xmp_sidecar(root_ / "DCIM/DSC_0001.DNG.xmp", 5, "Ada Lovelace", 0.3, 0.3, 0.4, 0.4);
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  EXPECT_EQ(drain_catalog(), std::vector<std::string>{});
  // The first reading is kept as history and loses its current mark, while the new one is stored
  // as changed. Ordering by time puts the older row first.
  EXPECT_EQ(text_of("SELECT string_agg(observation_state || ':' || is_current, ',' ORDER BY observed_at) AS v "
                    "FROM sidecar_observations"),
            "observed:false,changed:true");
  // The import proposes a membership and does not confirm it, hence the state suggested with
  // import as its source.
  EXPECT_EQ(text_of("SELECT person_id::text || ' ' || state || ' ' || source AS v FROM person_memberships"),
            ada.to_string() + " suggested import");

  // The same import again adds nothing.
  auto payload = json::read_text<ObserveSidecarPayload>(
      text_of("SELECT payload::text AS v FROM jobs WHERE kind = 'observe_sidecar' ORDER BY created_at DESC LIMIT 1"));
  // Two scans have enqueued sidecar jobs by now; the newest payload is the one that describes the
  // edited file.
  ASSERT_TRUE(payload);
  auto hash = text_of("SELECT blob_hash AS v FROM library_files WHERE relative_path = 'DCIM/DSC_0001.DNG'");
  auto metadata = nlohmann::json::parse(text_of("SELECT metadata::text AS v FROM sidecar_observations WHERE is_current"));
  // Calls the import directly with the payload, hash and metadata of the job that already ran. The
  // membership count must stay at 1, so repeating an import does not create duplicates.
  ASSERT_TRUE(import_sidecar_face_memberships(pool(), space_, *payload, hash, metadata).has_value());
  EXPECT_EQ(count("SELECT count(*) AS n FROM person_memberships"), 1);
}

TEST_F(CameraFolderTest, SidecarJobChecksItsFileAndRecordsAnUnreadableOne) {
  // The length is given because the text starts with a NUL byte: three control bytes and seven
  // letters make 10. Without it the string would end at the first byte and the file would be
  // empty.
  write_file("a/IMG_9.xmp", std::string("\0\1\2garbage", 10));  // ExifTool cannot read this
  make_jpeg("a/IMG_9.jpg");
  ASSERT_TRUE(scan(Uuid::random_v4()).has_value());
  auto failures = drain_catalog();
  // Checked with an assertion that stops the test, since the next line reads the first element.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "observe_sidecar: media engine exiftool-libvips failed for " +
                             (root_ / "a/IMG_9.xmp").string() + ": File format error");
  // The job fails and still leaves a row: the sidecar is recorded as invalid with empty metadata,
  // so the catalog shows that the file was seen but could not be read.
  EXPECT_EQ(text_of("SELECT observation_state || ' ' || metadata::text AS v FROM sidecar_observations"),
            "invalid {}");

  // A sidecar rewritten after the scan is refused and nothing is recorded.
  const auto job_payload = R"({"libraryId":")" + library_.to_string() + R"(","path":")" +
                           (root_ / "a/IMG_9.xmp").string() +
                           R"(","relativePath":"a/IMG_9.xmp","primaryRelativePath":"a/IMG_9",)"
                           R"("sidecarKind":"xmp","byteLength":3,"modifiedUnixNanos":1})";
  // The payload claims 3 bytes and a modification time of 1 ns, while the file on disk has 10
  // bytes. The handler compares the file with what the scan saw before it reads any metadata.
  auto job = claim(db::JobKind::ObserveSidecar, "changed", job_payload);
  auto refused = run_observe_sidecar_job(context(), job, platform::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "file changed after discovery and must be scanned again: " + (root_ / "a/IMG_9.xmp").string());
  // Changes the local copy alone; the row is still running. The payload still mismatches the file,
  // so getting this other message shows that the job's state is checked first.
  job.state = db::JobState::Queued;
  auto not_running = run_observe_sidecar_job(context(), job, platform::CancellationToken());
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().message(), "expected a running import-scan job");
}

// The scan row is written by hand as running, and the job is claimed properly, so the scan's state
// is what causes the refusal. Pairs must not be drawn from a scan that may still be adding files.
TEST_F(CameraFolderTest, PairsJobRefusesAScanThatDidNotSucceed) {
  const auto scan_id = Uuid::random_v4();
  sql("INSERT INTO library_scans (scan_id, library_id, state) VALUES ($1, $2, 'running')", {scan_id, library_});
  auto job = claim(db::JobKind::ObserveMediaPairs, "pairs",
                   R"({"libraryId":")" + library_.to_string() + R"(","scanId":")" + scan_id.to_string() +
                       R"(","rootPath":")" + root_.string() + R"("})");
  auto refused = run_observe_media_pairs_job(context(), job, platform::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the library scan was already finalized by another attempt");
}

// Pair selection is pure: a table of libraries and the pairs they yield.
media::PairEvidence still(std::optional<std::string> identifier = {}, std::optional<std::string> raw = {}) {
  // Both identifiers are optional, and leaving them out gives a plain still that can pair by its
  // stem alone.
  media::PairEvidence e;
  e.kind = media::MediaKind::Image;
  e.image_content_identifier = std::move(identifier);
  e.raw_file_name = std::move(raw);
  return e;
}
media::PairEvidence movie(std::optional<std::string> identifier) {
  media::PairEvidence e;
  e.kind = media::MediaKind::Video;
  e.video_content_identifier = std::move(identifier);
  return e;
}
// A RAW file carries no identifier here; it is found through its kind and its path.
media::PairEvidence raw_file() {
  media::PairEvidence e;
  e.kind = media::MediaKind::RawImage;
  return e;
}

// Renders the selected pairs as text, with the primary first. The primary and companion of a pair
// are indexes into the entries passed in, so that list must stay unchanged while the result is
// read. An empty string means that no pair was selected.
std::string pairs_of(const std::vector<PairSelectionEntry>& entries, bool raw_jpeg = true) {
  std::string out;
  for (const auto& pair : select_media_pair_candidates(entries, raw_jpeg)) {
    if (!out.empty()) out += "; ";
    out += pair.pair_kind + " " + entries[pair.primary].relative_path + "+" + entries[pair.companion].relative_path;
  }
  return out;
}

TEST(PairSelection, LivePhotosAndRawJpegPairs) {
  const std::optional<std::string> jpeg = "image/jpeg";
  // The counter runs on through the whole test and supplies the last digit of each fake hash: 63
  // zeros and one digit make the 64 characters of a SHA-256 in hex. No table here has more than
  // three entries, so hashes within one table do not repeat.
  int n = 0;
  auto entry = [&n](std::string path, media::PairEvidence evidence, std::optional<std::string> mime = {}) {
    return PairSelectionEntry{std::move(path), std::string(63, '0') + std::to_string(n++ % 10), std::move(mime),
                              std::move(evidence)};
  };
  // Spaces around an identifier are ignored, so " ABC " matches "ABC".
  EXPECT_EQ(pairs_of({entry("IMG_1.HEIC", still("ABC")), entry("IMG_1.MOV", movie(" ABC "))}),
            "live_zevir IMG_1.HEIC+IMG_1.MOV");
  // Two stills claim the same movie. Although a.HEIC also matches it by name, the identifier is
  // ambiguous and neither still gets a pair.
  EXPECT_EQ(pairs_of({entry("a.HEIC", still("ABC")), entry("b.HEIC", still("ABC")), entry("a.MOV", movie("ABC"))}), "");
  // The identifiers and stems agree, but an .mp4 file is not accepted as the movie half.
  EXPECT_EQ(pairs_of({entry("a.HEIC", still("ABC")), entry("a.mp4", movie("ABC"))}), "");
  // The RAW name in the metadata is matched without regard to case.
  EXPECT_EQ(pairs_of({entry("raw/DSC_1.JPG", still({}, "dsc_1.arw"), jpeg), entry("raw/DSC_1.ARW", raw_file())}),
            "raw_jpeg raw/DSC_1.JPG+raw/DSC_1.ARW");
  // A RawFileName with a folder locates nothing and still claims the stem.
  EXPECT_EQ(pairs_of({entry("raw/DSC_1.JPG", still({}, "../DSC_1.ARW"), jpeg), entry("raw/DSC_1.ARW", raw_file())}),
            "");
  // Ignoring case, two RAW files answer to the stored name, so the choice is ambiguous and no pair
  // is made.
  EXPECT_EQ(pairs_of({entry("raw/DSC_1.JPG", still({}, "DSC_1.ARW"), jpeg), entry("raw/DSC_1.ARW", raw_file()),
                      entry("raw/dsc_1.arw", raw_file())}),
            "");
  // With no stored RAW name, the folder and the stem decide, again without regard to case.
  EXPECT_EQ(pairs_of({entry("2024/A.JPG", still(), jpeg), entry("2024/a.nef", raw_file())}),
            "raw_jpeg 2024/A.JPG+2024/a.nef");
  // The fallback also refuses to choose: a.nef and A.dng share the JPEG's stem, so none is taken.
  EXPECT_EQ(pairs_of({entry("2024/A.JPG", still(), jpeg), entry("2024/a.nef", raw_file()), entry("2024/A.dng", raw_file())}),
            "");
  // The same entries paired above; the flag alone turns RAW+JPEG pairs off.
  EXPECT_EQ(pairs_of({entry("2024/A.JPG", still(), jpeg), entry("2024/a.nef", raw_file())}, false), "");
  // The MIME type, unlike names, is compared exactly, so the upper-case spelling does not count as
  // a JPEG.
  EXPECT_EQ(pairs_of({entry("2024/A.JPG", still(), std::string("IMAGE/JPEG")), entry("2024/a.nef", raw_file())}), "");

  // The digest of a Live photo's evidence without timing: appleTiming null first.
  auto selected = select_media_pair_candidates({entry("a.JPG", still("X")), entry("a.MOV", movie("X"))}, false);
  // The pair is selected although the flag is false, so the RAW+JPEG switch does not affect Live
  // photos.
  ASSERT_EQ(selected.size(), 1u);
  // Compares the text from its first character, so the order of the keys and the explicit null
  // both matter. Leaving the null out or moving the key would change the text that a digest is
  // taken from.
  EXPECT_TRUE(json::to_text(selected[0].evidence).starts_with(R"({"appleTiming":null,"companionBlobSha256":)"));
}

// This filter sees paths alone, before any metadata is read. It works on whole folders and may
// keep files that end up unpaired, but dropping half of a real pair would lose that pair.
TEST(PairSelection, CandidateFilesAreThoseWhoseFolderHoldsBothHalves) {
  auto files = [](std::initializer_list<const char*> paths) {
    std::vector<DiscoveredFile> out;
    for (auto p : paths) out.push_back(DiscoveredFile{p, 1, {}});
    return out;
  };
  auto kept = [](const std::vector<DiscoveredFile>& list) {
    std::string out;
    for (const auto& f : select_pair_candidate_files(list)) out += (out.empty() ? "" : ",") + f.path.string();
    return out;
  };
  // Two JPEGs have no movie or RAW file beside them, so neither can be half of a pair.
  EXPECT_EQ(kept(files({"/r/a.jpg", "/r/b.jpg"})), "");
  // The PNG is dropped even though its folder holds a movie, and the files that remain keep their
  // input order.
  EXPECT_EQ(kept(files({"/r/IMG_1.HEIC", "/r/IMG_1.MOV", "/r/x.png"})), "/r/IMG_1.HEIC,/r/IMG_1.MOV");
  // Different stems are kept, because a Live photo is matched by its identifier and its names need
  // not agree.
  EXPECT_EQ(kept(files({"/r/a.jpg", "/r/b.mov"})), "/r/a.jpg,/r/b.mov");
  // The second NEF is alone in its folder; the JPEG in /r does not count for /s.
  EXPECT_EQ(kept(files({"/r/DSC_1.NEF", "/r/DSC_1.JPG", "/s/DSC_2.NEF"})), "/r/DSC_1.NEF,/r/DSC_1.JPG");
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
