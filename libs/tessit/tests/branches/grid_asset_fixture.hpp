/*
 * Builds a throwaway world for one asset: a picture or clip on disk, the catalog rows that
 * describe it, and a cache folder next to it. The constructor renders the source first, because
 * the rows record its real size and time. A test then queues a thumbnail job and calls the lane,
 * which runs queued jobs through the branches registered here against the same database and
 * folder. Analysis jobs queued during a catalog-class run need a second call with that flag off.
 * Results are read back as text through one-column queries.
 */
#pragma once

// One asset of a real catalog with a source file made by ffmpeg (a JPEG still
// or an MP4 clip) in a filesystem library, its thumbnail jobs and a lane that
// runs the thumbnail and analysis branches: shared by the thumbnail and the
// curation branch tests.
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/thumbnail_branch.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace ambrisa::tessit::testing {

namespace fs = std::filesystem;

// A fixed value of 64 hex digits, not computed from the rendered file. Thumbnail paths use its
// first two digits as a folder, so the grid tier lands under v3/ab/.
const std::string kHash = "ab23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fixture {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();
  platform::Uuid asset = platform::Uuid::random_v4();
  // Built from `space`, so it must stay declared after it: members are initialised in declaration
  // order. The random id keeps fixtures from sharing a folder.
  fs::path root = fs::temp_directory_path() / ("thumb-branch-" + space.to_string());

  // A JPEG still, or with `video` a one-second MP4 clip.
  explicit Fixture(bool video = false) {
    // ffmpeg does not create missing folders, and fs::canonical below throws on a path that does
    // not exist.
    fs::create_directories(root / "source" / "2024");
    fs::create_directories(root / "cache");
    const std::string name = video ? "a.mp4" : "a.jpg";
    platform::ProcessRequest make;
    make.program = "ffmpeg";
    make.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480"};
    // testsrc2 runs at 25 frames a second by default, so 25 frames make the one-second clip and a
    // single frame makes the still.
    for (const char* arg : {"-frames:v", video ? "25" : "1"}) make.args.emplace_back(arg);
    if (video) {
      for (const char* arg : {"-pix_fmt", "yuv420p"}) make.args.emplace_back(arg);
    }
    make.args.push_back((root / "source" / "2024" / name).string());
    make.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto made = platform::run_process(make);
    // A constructor cannot use ASSERT, so a failed render is only recorded here; with no file
    // written, fs::file_size below then throws.
    EXPECT_TRUE(made.has_value() && made->exit_code == 0);
    const fs::path file = root / "source" / "2024" / name;
    const platform::Uuid library = platform::Uuid::random_v4();
    // The inserts run from parent to child: space, library, blob, asset, then the rows that carry
    // the ids of those.
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space, fs::canonical(root / "source").string()});
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {kHash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, space, kHash, std::string(video ? "video" : "image")});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)",
        {asset, std::string(video ? "video/mp4" : "image/jpeg")});
    // Size and modification time come from the rendered file itself, so the catalog row agrees
    // with what is on disk.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, state) "
        "VALUES ($1, $2, $3, $4, 'discovered')",
        {library, "2024/" + name, static_cast<std::int64_t>(fs::file_size(file)), file_nanos(file)});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, "2024/" + name, asset});
  }
  ~Fixture() { fs::remove_all(root); }

  // The epoch of file_clock is left to the implementation; to_sys moves the time to the Unix epoch
  // that the nanosecond column is named for.
  static std::int64_t file_nanos(const fs::path& file) {
    const auto system = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  }
  // ASSERT leaves only this function, so after a failed statement the test is marked failed but
  // its body carries on.
  void sql(const std::string& statement, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    auto done = (*conn)->execute(statement, params);
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().message();
  }
  // The query must name its column `v`. An error comes back as "error: ..." and a null as "NULL",
  // so a bad query shows up in the comparison's failure output.
  std::string value(const std::string& query) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(query);
    if (!row) return "error: " + row.error().message();
    auto v = row->get<std::optional<std::string>>("v");
    return v && *v ? **v : "NULL";
  }
  // The key joins asset and tier, for example asset:<id>:thumbnail:grid. The payload's source and
  // destination are dummies; tests look for the picture under the cache folder instead.
  platform::Uuid queue_thumbnail(const std::string& tier) {
    const platform::Uuid job = platform::Uuid::random_v4();
    sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, 'generate_thumbnail', $3, "
        "$4::jsonb)",
        {job, space, "asset:" + asset.to_string() + ":thumbnail:" + tier,
         R"({"assetId":")" + asset.to_string() + R"(","source":"x","destination":"y","tier":")" + tier + R"("})"});
    return job;
  }
  // The semantic model of the stand-in files, loaded on the CPU; none (with
  // a failure recorded) when it does not load.
  std::shared_ptr<SemanticRuntime> semantic_runtime() {
    // The model files go below `root`, so the destructor removes them too.
    auto embedder = ml::testing::open_semantic_standin(root / "runtime");
    EXPECT_TRUE(embedder) << embedder.error();
    if (!embedder) return nullptr;
    return std::make_shared<SemanticRuntime>(*embedder, ml::AiResourceBudget{ml::kDefaultAiCpuBudget, 0});
  }
  std::expected<LaneSummary, WorkerJobError> run_lane(const AnalysisRuntimes& runtimes = {},
                                                      bool catalog_class = true) {
    // The context is shared and captured by value below, so it stays alive as long as the callable
    // that the lane holds.
    auto context = std::make_shared<ExecutorContext>(ExecutorContext{
        database.pool(), std::make_shared<library::LibraryContext>(database.pool(), root / "cache"), tool_paths("/none")});
    JobBranches branches{{db::JobKind::GenerateThumbnail, thumbnail_branch()},
                         {db::JobKind::AnalyzeCurationAsset, curation_branch()},
                         {db::JobKind::AnalyzeSemanticAsset, semantic_branch()},
                         {db::JobKind::AnalyzeVideoMomentAsset, video_moment_branch()}};
    LaneSet lanes;
    lanes.space_id = space;
    lanes.runtimes = runtimes;
    lanes.catalog_class = catalog_class;
    return run_lane_batch(database.pool(), lanes, [context, branches](const db::Job& job, const LaneSet& set) {
      return execute_job(*context, branches, set, job);
    });
  }
};

}  // namespace ambrisa::tessit::testing
