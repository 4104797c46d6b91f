// The maintenance pass over a real catalog and real folders: root checks,
// the inotify watch with its 2 s debounce and 30-minute schedule on a fake
// clock, and the folders of the program's own that never start a rescan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/maintenance/library_maintenance.hpp"
#include "ambrisa/library/scans.hpp"
#include "space_catalog_test.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Uuid;

// Drives run_library_maintenance through a series of passes and compares its report with the rows
// it leaves in the catalog. A test creates a folder, registers it through imported(), builds one
// LibraryMaintenance and calls pass() with instants that move forward, since that object carries
// watches, pending changes and due times from pass to pass. Two clocks are in play: debounce, root
// check and schedule follow the instants handed in, while file events arrive in real time, so
// settle() has to sit between a write and the pass meant to see it. The last test calls
// relevant_change directly and needs no catalog.
class MaintenanceTest : public desktop_test::SpaceCatalogTest {
 public:
  MaintenanceTest() : SpaceCatalogTest("maintenance") {}
  std::shared_ptr<library::LibraryContext> library;
  Instant t0 = std::chrono::steady_clock::now();

  void SetUp() override {
    // GoogleTest calls just the overriding SetUp, so the base's is called by hand, before its pool
    // and folder are used.
    SpaceCatalogTest::SetUp();
    library = std::make_shared<library::LibraryContext>(database.pool(), dir / "cache");
  }
  // Counts the source's import scans in every state. finish_scans changes states but removes no
  // job, so the number grows by one with each rescan queued. No row or a null count gives -1,
  // which no real count can equal.
  std::int64_t scan_jobs(const Uuid& id) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(
        "SELECT count(*) AS n FROM jobs WHERE kind = 'import_scan' AND payload->>'libraryId' = $1", {id.to_string()});
    return row ? row->get<std::int64_t>("n").value_or(-1) : -1;
  }

  // A source imported through the shared operation, its first scan done.
  Uuid imported(const fs::path& root) {
    commands::CommandContext context;
    context.catalog = &database.pool();
    context.space = space;
    context.library_context = library;
    auto reply = commands::run_operation(context, "import_library", {{"path", root.string()}},
                                         commands::Program::desktop);
    EXPECT_TRUE(reply);
    const Uuid id = *Uuid::parse((*reply)["libraryId"].get<std::string>());
    // Without this the import's own job would still be waiting and later rescans of the source
    // would be skipped.
    finish_scans(id);
    return id;
  }
  // Two steps: the jobs stop counting as waiting, and a completed scan row keeps the source from
  // being treated as never scanned.
  void finish_scans(const Uuid& id) {
    sql("UPDATE jobs SET state = 'succeeded' WHERE payload->>'libraryId' = $1", {id.to_string()});
    sql("INSERT INTO library_scans (scan_id, library_id, state, completed_at) VALUES ($1, $2, 'succeeded', now())",
        {Uuid::random_v4(), id});
  }
  // A failed pass is recorded with its message and yields a default report, so the test runs on to
  // its later checks.
  LibraryMaintenanceReport pass(LibraryMaintenance& m, Instant at) {
    auto report = run_library_maintenance(m, space, at);
    EXPECT_TRUE(report) << (report ? "" : report.error().message());
    return report ? *report : LibraryMaintenanceReport{};
  }
  // Waits (real time) until the watch has delivered something.
  static void settle() { std::this_thread::sleep_for(300ms); }
};

TEST_F(MaintenanceTest, AFileWrittenUnderAWatchedRootLeadsToExactlyOneRescan) {
  const fs::path root = dir / "Photos";
  fs::create_directories(root / "2024");
  const Uuid id = imported(root);
  LibraryMaintenance m = new_library_maintenance(library, t0);
  EXPECT_EQ(pass(m, t0).watched, 1U);
  EXPECT_EQ(scan_jobs(id), 1) << "only the import's own scan";

  std::ofstream(root / "2024" / "new.jpg") << "bytes";
  settle();
  // The debounce runs from the pass that picks a change up. The first write is seen at 1 s and
  // would be due at 3 s; the second, seen at 2 s, moves that to 4 s. Hence nothing at 3.5 s and
  // one rescan at 4 s, which also uses up the change.
  EXPECT_EQ(pass(m, t0 + 1s).rescans, 0U);
  std::ofstream(root / "2024" / "new.jpg", std::ios::app) << "more";
  settle();
  EXPECT_EQ(pass(m, t0 + 2s).rescans, 0U) << "a later change postpones the rescan";
  EXPECT_EQ(pass(m, t0 + 3500ms).rescans, 0U);
  EXPECT_EQ(pass(m, t0 + 4s).rescans, 1U);
  EXPECT_EQ(pass(m, t0 + 10s).rescans, 0U);
  EXPECT_EQ(scan_jobs(id), 2);

  // Changes inside the program's own folders start nothing.
  finish_scans(id);
  fs::create_directories(root / ".Ambrisa-Trash");
  std::ofstream(root / ".Ambrisa-Trash" / "x.jpg") << "x";
  settle();
  EXPECT_EQ(pass(m, t0 + 20s).rescans, 0U);
  // Five seconds after the previous pass is well past the debounce, so a change that counted would
  // have come due by now.
  EXPECT_EQ(pass(m, t0 + 25s).rescans, 0U);

  // Without changes: every 1800 s after the last rescan.
  EXPECT_EQ(pass(m, t0 + 4s + 1799s).rescans, 0U);
  // The last rescan was at 4 s, so 1803 s is one second short and 1804 s is due.
  EXPECT_EQ(pass(m, t0 + 4s + 1800s).rescans, 1U);
  EXPECT_EQ(scan_jobs(id), 3);
}

TEST_F(MaintenanceTest, ARootThatGoesAwayIsOfflineAndUnwatched) {
  const fs::path root = dir / "Card";
  fs::create_directories(root);
  const Uuid id = imported(root);
  LibraryMaintenance m = new_library_maintenance(library, t0);
  EXPECT_EQ(pass(m, t0).watched, 1U);
  fs::remove_all(root);
  // The first pass checked the root at 0 s, so its removal goes unnoticed at 29 s and is found at
  // 30 s. The next check, at 60 s, finds the folder back.
  EXPECT_EQ(pass(m, t0 + 29s).watched, 1U) << "checked again only after 30 s";
  EXPECT_EQ(pass(m, t0 + 30s).watched, 0U);
  // In SQL, joining with a null gives null, so this matches only if both columns are set.
  EXPECT_EQ(text("SELECT availability || '/' || last_error AS t FROM managed_libraries WHERE library_id = $1", {id}),
            "offline/managed library root is unavailable");
  fs::create_directories(root);
  EXPECT_EQ(pass(m, t0 + 60s).watched, 1U);
  EXPECT_EQ(text("SELECT availability AS t FROM managed_libraries WHERE library_id = $1", {id}), "online");
}

TEST_F(MaintenanceTest, ANeverScannedRootGetsItsFirstScanAfterTheDebounce) {
  const fs::path root = dir / "Fresh";
  fs::create_directories(root);
  const Uuid id = imported(root);
  // Takes back the scan row that imported() added. Its job stays succeeded, so nothing blocks the
  // first scan, which is noted at 0 s and due at 2 s.
  sql("DELETE FROM library_scans WHERE library_id = $1", {id});
  LibraryMaintenance m = new_library_maintenance(library, t0);
  EXPECT_EQ(pass(m, t0).rescans, 0U);
  EXPECT_EQ(pass(m, t0 + 2s).rescans, 1U);
}

TEST_F(MaintenanceTest, RemoteSourcesAreProbedNotLookedForOnDisk) {
  // A WebDAV source: its root text names no local folder. Without its
  // credentials the probe says why; the folder rule's text never appears.
  const Uuid id = Uuid::random_v4();
  // The row is written directly because imported() registers a folder path.
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path, source_kind, provider_kind, provider_config, "
      "credential_ref) VALUES ($1, $2, 'dav://album', 'network', 'webdav', "
      "'{\"type\":\"webdav\",\"endpoint\":\"http://127.0.0.1:9\"}'::jsonb, 'dav-album')",
      {id, space});
  LibraryMaintenance m = new_library_maintenance(library, t0);
  EXPECT_EQ(pass(m, t0).watched, 0U);
  // This text differs from the one a missing folder gets, which shows which check ran.
  EXPECT_EQ(text("SELECT availability || '/' || last_error AS t FROM managed_libraries WHERE library_id = $1", {id}),
            "offline/provider credentials or feature pack are unavailable");
}

TEST_F(MaintenanceTest, ATreeLargerThanTheWatchLimitIsWatchedInPartWithOneLine) {
  const fs::path root = dir / "Big";
  for (int i = 0; i < 5; ++i) fs::create_directories(root / ("f" + std::to_string(i)));
  imported(root);
  LibraryMaintenance m = new_library_maintenance(library, t0);
  // Set before the first pass, which starts the watch. The root and its five subfolders make six,
  // so three stay unwatched.
  m.max_watched_folders = 3;
  std::vector<std::string> lines;
  m.log_line = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(pass(m, t0).watched, 1U);
  // At 30 s the root is checked again; the watch carries on and must not log its line a second
  // time.
  EXPECT_EQ(pass(m, t0 + 30s).watched, 1U);
  ASSERT_EQ(lines.size(), 1U) << "said once, when the watch starts";
  EXPECT_NE(lines[0].find("covers 3 folders"), std::string::npos) << lines[0];
  EXPECT_EQ(pass(m, t0 + 1800s).rescans, 1U) << "the 30-minute rescan covers the unwatched part";
}

TEST_F(MaintenanceTest, ADueRescanIsSkippedWhileAnImportScanIsQueuedRunningOrPaused) {
  // One source for each state its import scan can be waiting in.
  const std::vector<std::string> states{"queued", "running", "paused"};
  std::vector<fs::path> roots;
  std::vector<Uuid> ids;
  std::vector<Uuid> jobs;
  for (const std::string& state : states) {
    roots.push_back(dir / ("Busy-" + state));
    fs::create_directories(roots.back());
    ids.push_back(imported(roots.back()));
    jobs.push_back(Uuid::random_v4());
    // A second job per source, beside the finished one from imported(), so each count starts at 2.
    // It carries the source's own import scan key, and its lease ends an hour ahead, far beyond
    // the test's real running time.
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at) "
        "VALUES ($1, $2, 'import_scan', $3, $4, jsonb_build_object('libraryId', $5::text), $6, "
        "now() + interval '1 hour')",
        {jobs.back(), space, state, ambrisa::library::import_scan_key(ids.back()), ids.back().to_string(),
         Uuid::random_v4()});
  }
  // Puts each job back into its own waiting state, or ends them all.
  auto set_states = [&](bool busy) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      sql("UPDATE jobs SET state = $2 WHERE job_id = $1", {jobs[i], busy ? states[i] : std::string("succeeded")});
    }
  };
  auto jobs_of_each = [&] {
    std::vector<std::int64_t> counts;
    for (const Uuid& id : ids) counts.push_back(scan_jobs(id));
    return counts;
  };
  LibraryMaintenance m = new_library_maintenance(library, t0);
  EXPECT_EQ(pass(m, t0).watched, states.size());
  const std::vector<std::int64_t> before = jobs_of_each();

  // A change that comes due while the scan waits is skipped and dropped: it
  // does not come back once the scan has finished.
  for (const fs::path& root : roots) std::ofstream(root / "new.jpg") << "bytes";
  settle();
  EXPECT_EQ(pass(m, t0 + 1s).rescans, 0U);
  // The changes were seen at 1 s and come due at 3 s. The skipped rescan still restarts the
  // schedule: the next due times are 3 s + 1800 s, skipped again, and 3 s + 3600 s.
  EXPECT_EQ(pass(m, t0 + 3s).rescans, 0U) << "the due changes are skipped";
  set_states(false);
  // The jobs have ended and the debounce is long over, so only a dropped change explains the zero.
  EXPECT_EQ(pass(m, t0 + 10s).rescans, 0U) << "the skipped changes stay dropped";

  // The 30-minute schedule is skipped the same way, and comes round again.
  set_states(true);
  EXPECT_EQ(pass(m, t0 + 3s + 1800s).rescans, 0U);
  EXPECT_EQ(jobs_of_each(), before) << "no job was added beside the waiting scans";
  set_states(false);
  EXPECT_EQ(pass(m, t0 + 3s + 3599s).rescans, 0U);
  EXPECT_EQ(pass(m, t0 + 3s + 3600s).rescans, states.size()) << "the next due time rescans each source";
  // Two jobs before, three now, whichever state had held the rescan back.
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(scan_jobs(ids[i]), before[i] + 1) << states[i];
}

// The folder name must match as a whole, in upper or lower case: .ambrisa-trashcan is an ordinary
// folder. One path outside the own folders makes the change count, and so does an empty list,
// which rules nothing out.
TEST(MaintenanceChanges, OwnFoldersDoNotCount) {
  struct Case {
    std::vector<fs::path> paths;
    bool relevant;
  };
  const Case cases[] = {
      {{"/p/a.jpg"}, true},
      {{"/p/.ambrisa-trash/a.jpg"}, false},
      {{"/p/.AMBRISA-LIBRARY/x"}, false},
      {{"/p/.ambrisa-trash/a.jpg", "/p/b.jpg"}, true},
      {{}, true},
      {{"/p/.ambrisa-trashcan/a.jpg"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relevant_change(platform::FolderChange{platform::FolderChange::Kind::create, c.paths}), c.relevant)
        << (c.paths.empty() ? "" : c.paths.front().string());
  }
}

}  // namespace
}  // namespace ambrisa::desktop::maintenance
