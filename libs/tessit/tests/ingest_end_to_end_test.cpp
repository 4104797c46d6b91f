// A folder on disk becomes assets with metadata and grid thumbnails through
// the real worker program, the real tools and a real catalog.
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

// Runs the worker program as a child process over generated media and reads the outcome back from
// the catalog, the cache folder and the job trace. Both tests register a folder as a managed
// library, queue a scan, and repeat drain passes until no job is queued or running. Between passes
// they change the jobs table by SQL, so that back-offs and leases cost no real waiting. The first
// test checks the complete result of an ingest, and the second kills a worker part way and expects
// later passes to finish the work without duplicates.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;

// One database, space and folder tree for each test. Members are initialised in the order they are
// declared, and root is built from space, source and trace from root, so that order has to stay.
// The destructor removes the files before the database member is destroyed.
struct Ingest {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();
  fs::path root = fs::temp_directory_path() / ("ingest-" + space.to_string());
  fs::path source = root / "photos";
  fs::path trace = root / "job-trace.jsonl";

  Ingest() {
    // The output folders must exist before the media helpers run, because ffmpeg does not create
    // them.
    fs::create_directories(source / "2024" / "trip");
    fs::create_directories(root / "cache");
    fs::create_directories(root / "runtime");
  }
  ~Ingest() { fs::remove_all(root); }

  // The first element is the program and the rest its arguments, so argv must not be empty.
  // ASSERT_TRUE leaves only this function: a failing tool marks the test as failed, but the caller
  // carries on with its next line.
  static void run_tool(std::vector<std::string> argv) {
    platform::ProcessRequest request;
    request.program = argv.front();
    request.args.assign(argv.begin() + 1, argv.end());
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ran = platform::run_process(request);
    ASSERT_TRUE(ran.has_value() && ran->exit_code == 0) << argv.front() << " failed";
  }
  // The pattern names an ffmpeg test source, so "testsrc2" becomes "testsrc2=size=320x240". Such a
  // source has no end, and -frames:v 1 stops it after one picture. The file extension picks the
  // output format.
  void still(const std::string& relative, const std::string& pattern) {
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", pattern + "=size=320x240", "-frames:v",
              "1", (source / relative).string()});
  }
  // One second at 10 frames a second gives ten frames; without -t the source would never end.
  void clip(const std::string& relative) {
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
              "-t", "1", "-pix_fmt", "yuv420p", (source / relative).string()});
  }

  // Runs one complete worker process and waits for it. The result is its exit code, or -1 when it
  // could not be run to an end. Every pass gets the same trace path, and the first test expects
  // the lines of all passes in that one file.
  int drain() {
    platform::ProcessRequest request;
    request.program = AMBRISA_TESSIT_BINARY;
    request.args = {"--drain"};
    request.env_set = {{"AMBRISA_DATABASE_URL", database.url()},
                       {"AMBRISA_CACHE_ROOT", (root / "cache").string()},
                       {"AMBRISA_RUNTIME_ROOT", (root / "runtime").string()},
                       {"AMBRISA_SPACE_ID", space.to_string()},
                       {"AMBRISA_ANALYSIS_ENABLE", "0"},
                       {"AMBRISA_JOB_TRACE", trace.string()}};
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto ran = platform::run_process(request);
    EXPECT_TRUE(ran.has_value());
    return ran ? ran->exit_code : -1;
  }
  // Every query has to name its single column v and deliver it as text. A failed query comes back
  // as "error: ..." and a null as "NULL", so either shows up in the comparison that uses it.
  std::string value(const std::string& sql) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(sql);
    if (!row) return "error: " + row.error().message();
    auto v = row->get<std::optional<std::string>>("v");
    return v && *v ? **v : "NULL";
  }
};

// Wall-clock time, because the trace lines it is compared with are stamped by another process. The
// double keeps fractions of a millisecond.
double unix_milliseconds_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(IngestEndToEnd, AFolderBecomesAssetsWithThumbnailsThroughDrainPasses) {
  // Taken before anything is created, so it is a lower bound for every trace stamp.
  const double started = unix_milliseconds_now();
  Ingest ingest;
  ingest.still("2024/a.jpg", "testsrc2");
  ingest.still("2024/b.png", "smptebars");
  ingest.still("2024/trip/c.webp", "rgbtestsrc");
  ingest.clip("2024/trip/clip.mp4");
  fs::copy_file(ingest.source / "2024" / "a.jpg", ingest.source / "2024" / "trip" / "a-copy.jpg");
  std::ofstream(ingest.source / "notes.txt") << "not media";
  // The name passes as media and the content does not, so the scan picks this file up and the
  // failure comes later, in its hash job.
  std::ofstream(ingest.source / "2024" / "broken.jpg") << "this is not a jpeg";
  // A HEIC still, a picture with its camera and capture time set by
  // exiftool, and a run of twenty distinct frames.
  Ingest::run_tool({"vips", "heifsave", (ingest.source / "2024" / "b.png").string(),
                    (ingest.source / "2024" / "d.heic").string()});
  ingest.still("2024/exif.jpg", "mandelbrot");
  Ingest::run_tool({"exiftool", "-q", "-overwrite_original", "-Make=Ambrisa Test", "-Model=Frame One",
                    "-DateTimeOriginal=2021:06:05 14:30:00",
                    "-OffsetTimeOriginal=+02:00", (ingest.source / "2024" / "exif.jpg").string()});
  fs::create_directories(ingest.source / "burst");
  // The %02d counts from 1, giving f01.jpg to f20.jpg. The test picture changes with each frame,
  // so the files differ in content.
  Ingest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=1",
                    "-frames:v", "20", (ingest.source / "burst" / "f%02d.jpg").string()});

  const auto library_id = platform::Uuid::random_v4();
  // The canonical path resolves links, such as a temp folder that is itself a link, and needs the
  // folder to exist already.
  auto registered = db::catalog::upsert_managed_library(ingest.database.pool(), ingest.space, library_id,
                                                        fs::canonical(ingest.source).string(), "local");
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  library::LibraryContext context(ingest.database.pool(), ingest.root / "cache");
  // This only queues the scan. The work is done by the child processes below, which use the same
  // database and cache folder.
  auto queued = library::rescan_library_source(context, ingest.space, *registered);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();

  // Each pass takes at most 16 jobs a lane; pass until nothing is left to do.
  // A failed attempt's back-off is let pass at once instead of waited for.
  for (int pass = 0; pass < 12; ++pass) {
    // A pass has to exit with 0 even when jobs in it fail, as those of the broken file do.
    ASSERT_EQ(ingest.drain(), 0);
    if (ingest.value("SELECT count(*)::text AS v FROM jobs WHERE state IN ('queued', 'running')") == "0") break;
    // The update returns a column v only because value() reads one. Its answer is ignored, so it
    // does not matter when no row is queued.
    ingest.value("UPDATE jobs SET available_at = now() WHERE state = 'queued' RETURNING NULL::text AS v");
  }
  // string_agg over no rows is null, so "NULL" means that every job has either succeeded or
  // failed.
  EXPECT_EQ(ingest.value("SELECT string_agg(kind || ':' || state, ',' ORDER BY kind) AS v FROM jobs "
                         "WHERE state NOT IN ('succeeded', 'failed')"),
            "NULL");
  // 26 distinct contents (the copy shares a.jpg's bytes); the broken file is no asset.
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets"), "26");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM asset_sources"), "27");
  EXPECT_EQ(ingest.value("SELECT string_agg(m.mime_type, ',' ORDER BY s.relative_path) AS v FROM asset_sources s "
                         "JOIN asset_metadata m ON m.asset_id = s.asset_id WHERE s.relative_path IN "
                         "('2024/a.jpg', '2024/b.png', '2024/d.heic', '2024/trip/c.webp', '2024/trip/clip.mp4')"),
            "image/jpeg,image/png,image/heic,image/webp,video/mp4");
  EXPECT_EQ(ingest.value("SELECT m.camera_make || '/' || m.camera_model || '/' || m.pixel_width || 'x' || "
                         "m.pixel_height AS v FROM asset_sources s JOIN asset_metadata m ON m.asset_id = s.asset_id "
                         "WHERE s.relative_path = '2024/exif.jpg'"),
            "Ambrisa Test/Frame One/320x240");
  // The capture time was written as 14:30 with an offset of +02:00, which is 12:30 in UTC.
  EXPECT_EQ(ingest.value("SELECT to_char(m.captured_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') AS v FROM asset_sources s "
                         "JOIN asset_metadata m ON m.asset_id = s.asset_id WHERE s.relative_path = '2024/exif.jpg'"),
            "2021-06-05 12:30");
  EXPECT_EQ(ingest.value("SELECT (m.duration_millis > 0)::text AS v FROM asset_sources s JOIN asset_metadata m "
                         "ON m.asset_id = s.asset_id WHERE s.relative_path = '2024/trip/clip.mp4'"),
            "true");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets WHERE media_kind = 'video'"), "1");
  // The hash condition counts only thumbnails made from the asset's own original. A missing
  // thumbnail would push the count below 26 and a second matching one above it.
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets a JOIN thumbnail_artifacts t ON t.asset_id = a.asset_id "
                         "AND t.tier = 'grid' AND t.source_blob_hash = a.original_blob_hash"),
            "26");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets WHERE timeline_at IS NULL"), "0");
  // The iterator throws when the thumbnails folder does not exist, so an absent folder cannot pass
  // as one without stray files.
  for (const auto& entry : fs::recursive_directory_iterator(ingest.root / "cache" / "thumbnails")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().filename(), "grid.webp") << entry.path();
    }
  }
  // The broken file's hash job (which probes it) failed with a message after
  // its three attempts; the media-pairs job ran to its end.
  EXPECT_EQ(ingest.value("SELECT string_agg(kind, ',' ORDER BY kind) AS v FROM jobs WHERE state = 'failed'"),
            "hash_asset");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM jobs WHERE state = 'failed' AND (last_error IS NULL "
                         "OR attempt_count <> 3)"),
            "0");
  EXPECT_EQ(ingest.value("SELECT state AS v FROM jobs WHERE kind = 'observe_media_pairs'"), "succeeded");

  // The job trace of the passes: a line for every attempt, with its outcome,
  // and the tool runs and catalog statements inside each run.
  std::map<std::string, int> attempts, successes;
  int idle_lines = 0;
  std::ifstream trace(ingest.trace);
  // The last worker has exited by now, so no trace line may carry a later time.
  const double read_at = unix_milliseconds_now();
  for (std::string line; std::getline(trace, line);) {
    // With exceptions turned off, a malformed line parses to a discarded value. That is not an
    // object, so the next check fails and prints the line.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    // Every line says when it was written, within the test's own time.
    EXPECT_GE(record.value("atUnixMs", 0.0), started) << line;
    EXPECT_LE(record.value("atUnixMs", 0.0), read_at) << line;
    if (record["event"] == "laneIdle") ++idle_lines;
    // Every lane line names its set; the ingest's jobs are all the catalog set's.
    if (record["event"] != "wait") {
      EXPECT_TRUE(record.value("set", "") == "catalog" || record.value("set", "") == "analysis") << line;
    }
    if (record["event"] != "job") continue;
    EXPECT_EQ(record.value("set", ""), "catalog") << line;
    const std::string kind = record["kind"];
    ++attempts[kind];
    if (record["succeeded"] == true) ++successes[kind];
    const double run = record["runMs"], tool = record["toolMs"], catalog = record["catalogMs"];
    EXPECT_GT(double(record["claimMs"]), 0.0) << line;
    EXPECT_GT(catalog, 0.0) << line;  // every job records its progress
    // Tool time and catalog time are separate shares of the run: a run of 50 ms with 30 ms in
    // tools leaves at most 20 ms for the catalog.
    EXPECT_LE(tool + catalog, run) << line;
    if (kind == "hash_asset" || kind == "generate_thumbnail") {
      EXPECT_GT(tool, 0.0) << line;
    }
  }
  // Gives the counts the same shape as the SQL below, for example "a:2,b:1". The map is walked in
  // key order, which corresponds to the query's ORDER BY kind.
  const auto listed = [](const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [kind, n] : counts) out += (out.empty() ? "" : ",") + kind + ":" + std::to_string(n);
    return out;
  };
  // Failed attempts have trace lines too, so the lines of a kind must add up to the attempts the
  // catalog counted for it.
  EXPECT_EQ(listed(attempts), ingest.value("SELECT string_agg(kind || ':' || n, ',' ORDER BY kind) AS v FROM "
                                           "(SELECT kind, sum(attempt_count) AS n FROM jobs GROUP BY kind) k"));
  EXPECT_EQ(listed(successes), ingest.value("SELECT string_agg(kind || ':' || n, ',' ORDER BY kind) AS v FROM "
                                            "(SELECT kind, count(*) AS n FROM jobs WHERE state = 'succeeded' "
                                            "GROUP BY kind) k"));
  EXPECT_GE(idle_lines, 8);  // one per lane and sweep
  // The broken file's scan item failed with the job's message; every other item settled.
  EXPECT_EQ(ingest.value("SELECT relative_path || ': ' || (error = (SELECT last_error FROM jobs WHERE kind = "
                         "'hash_asset' AND state = 'failed'))::text AS v FROM library_scan_items WHERE outcome = 'failed'"),
            "2024/broken.jpg: true");
  // The items add up to the 28 files with a media name: 26 new assets, the copy merged into the
  // asset of a.jpg, and the broken file. notes.txt has no item.
  EXPECT_EQ(ingest.value("SELECT string_agg(outcome || ':' || n, ',' ORDER BY outcome) AS v FROM (SELECT outcome, "
                         "count(*) AS n FROM library_scan_items GROUP BY outcome) o"),
            "failed:1,indexed:26,merged:1");

  // A second scan of the unchanged folder adds nothing.
  auto again = library::rescan_library_source(context, ingest.space, *registered);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  for (int pass = 0; pass < 4; ++pass) ASSERT_EQ(ingest.drain(), 0);
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets"), "26");
}

TEST(IngestEndToEnd, AWorkerKilledMidDrainLosesAndDuplicatesNothing) {
  Ingest ingest;
  // Forty distinct stills from one ffmpeg run (each frame differs).
  Ingest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                    "-frames:v", "40", (ingest.source / "2024" / "frame-%03d.jpg").string()});
  const auto library_id = platform::Uuid::random_v4();
  auto registered = db::catalog::upsert_managed_library(ingest.database.pool(), ingest.space, library_id,
                                                        fs::canonical(ingest.source).string(), "local");
  ASSERT_TRUE(registered.has_value());
  library::LibraryContext context(ingest.database.pool(), ingest.root / "cache");
  ASSERT_TRUE(library::rescan_library_source(context, ingest.space, *registered).has_value());

  // Start a drain and kill it hard while it works.
  std::vector<std::string> env_text;
  // The child inherits the environment except for the worker's own variables, so settings from the
  // surrounding shell can neither leak in nor clash with the values added below.
  for (char** e = environ; *e; ++e) {
    if (!std::string(*e).starts_with("AMBRISA_")) env_text.emplace_back(*e);
  }
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"AMBRISA_DATABASE_URL", ingest.database.url()},
           {"AMBRISA_CACHE_ROOT", (ingest.root / "cache").string()},
           {"AMBRISA_RUNTIME_ROOT", (ingest.root / "runtime").string()},
           {"AMBRISA_SPACE_ID", ingest.space.to_string()},
           {"AMBRISA_ANALYSIS_ENABLE", "0"}}) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, so they are collected only once that vector is
  // complete; growing it later could move the strings. The null pointer ends the list.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = AMBRISA_TESSIT_BINARY, mode = "--drain";
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = -1;
  // Spawned directly because the test needs the process id while the worker is still running.
  // posix_spawn does not search PATH, so the program must be given as a path.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  // Waits for the first asset, so the kill falls after some work is committed. After 200 rounds of
  // 10 ms, about two seconds plus the queries, the kill goes ahead anyway.
  for (int i = 0; i < 200 && ingest.value("SELECT count(*)::text AS v FROM assets") == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so the worker has no chance to give its jobs back.
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure that the process is gone before the first pass starts. The status is not
  // checked, since a worker that had already finished is acceptable too.
  waitpid(pid, &status, 0);

  // The killed worker's leases run out (here at once, before every pass: a
  // claim it had in flight when it died may still commit on the server after
  // the kill), and later passes finish the work. Between passes no live
  // worker holds a lease.
  for (int pass = 0; pass < 24; ++pass) {
    ingest.value("UPDATE jobs SET lease_expires_at = now() - interval '1 second' WHERE state = 'running' "
                 "RETURNING NULL::text AS v");
    ASSERT_EQ(ingest.drain(), 0);
    if (ingest.value("SELECT count(*)::text AS v FROM jobs WHERE state IN ('queued', 'running')") == "0") break;
    ingest.value("UPDATE jobs SET available_at = now() WHERE state = 'queued' RETURNING NULL::text AS v");
  }
  // One asset and one source for each frame. Together with the search for repeated paths this
  // shows that each file was recorded exactly once.
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM assets"), "40");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM asset_sources"), "40");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM (SELECT relative_path FROM asset_sources "
                         "GROUP BY relative_path HAVING count(*) > 1) d"),
            "0");
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM jobs WHERE state = 'running'"), "0");
  // The interrupted attempt must not drive a job into failure; every job has to recover within its
  // tries.
  EXPECT_EQ(ingest.value("SELECT count(*)::text AS v FROM jobs WHERE state = 'failed'"), "0");
}

}  // namespace
