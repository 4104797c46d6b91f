// The worker program against a real catalog: start-up, a drain pass, and
// Ctrl-C in watch mode.
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/tessit/entry.hpp"
#include "ambrisa/tessit/local_startup.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "library_file_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using namespace ambrisa;
using namespace ambrisa::tessit;
using namespace std::chrono_literals;

// A spawned worker and the file that takes its stderr. The pid stays a child to be reaped until
// wait_exit collects it.
struct Program {
  pid_t pid = -1;
  std::filesystem::path stderr_file;

  // Reads the file afresh at each call. The text is complete only once the process has ended, so
  // the tests call wait_exit first.
  std::string error_output() const {
    std::ifstream in(stderr_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Runs the real worker binary as a child process with a controlled environment. The caller must
// pass the result to wait_exit to collect the exit status.
Program start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Program program;
  // A random name keeps programs that run at the same time from writing into one file.
  program.stderr_file = std::filesystem::temp_directory_path() /
                        ("tessit-stderr-" + platform::Uuid::random_v4().to_string());
  std::vector<std::string> argv_text{AMBRISA_TESSIT_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, so that vector must be complete before this
  // loop and must not change until the spawn. The same holds for env_text and envp below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Settings from the developer's shell are dropped, so the child sees only those AMBRISA_
    // variables that the test passes in. Everything else, such as PATH, is inherited.
    if (!entry.starts_with("AMBRISA_")) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 goes to the file and stdin to /dev/null, while stdout stays that of the test run.
  posix_spawn_file_actions_addopen(&actions, 2, program.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  EXPECT_EQ(posix_spawn(&program.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return program;
}

int wait_exit(const Program& program) {
  int status = 0;
  waitpid(program.pid, &status, 0);
  // A death by signal is reported the way shells do it: SIGINT, number 2, gives 130. A test that
  // expects 0 therefore also proves that the worker handled the signal and was not killed by it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A migrated database plus a private folder tree for one test, removed again at the end. The field
// order matters: root is built from space, so space must be declared before it.
struct WorkerCatalog {
  testsupport::MigratedDatabase database;
  platform::Uuid space = platform::Uuid::random_v4();
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("tessit-roots-" + space.to_string());

  WorkerCatalog() { std::filesystem::create_directories(root); }
  ~WorkerCatalog() { std::filesystem::remove_all(root); }

  std::map<std::string, std::string> env() const {
    return {{"AMBRISA_DATABASE_URL", database.url()},
            {"AMBRISA_CACHE_ROOT", (root / "cache").string()},
            {"AMBRISA_RUNTIME_ROOT", (root / "runtime").string()},
            {"AMBRISA_SPACE_ID", space.to_string()}};
  }
  // The condition is pasted into the SQL as it stands, so pass only fragments written in the
  // tests. The count comes back as text, and a failed query gives "error", which matches no
  // expected number.
  std::string count(const std::string& where) {
    auto conn = const_cast<db::Pool&>(database.pool()).acquire();
    auto row = (*conn)->query_one("SELECT count(*)::text AS n FROM jobs WHERE " + where);
    return row ? *row->get<std::string>("n") : "error";
  }
};

EnvReader reader_of(const std::map<std::string, std::string>& env) {
  // The lambda holds its own copy of the map. It may outlive the argument, but changes made to the
  // map after this call are not seen.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
}

// A branch that marks each job it is handed as succeeded.
JobBranch finishing_branch(const db::Pool& pool) {
  return [pool](const ExecutorContext&, const LaneSet&, const db::Job& job,
                const platform::CancellationToken&) -> std::expected<void, std::string> {
    auto conn = pool.acquire();
    auto done = db::finish_job(**conn, job);
    // Two outcomes count as failure here: the call itself failing, and the call working but
    // reporting that the job was not finished.
    if (!done || !*done) return std::unexpected(std::string("not finished"));
    return {};
  };
}

TEST(WorkerProgram, DrainOpensTheCatalogReportsAbsentRuntimesAndExitsZero) {
  WorkerCatalog setup;
  auto program = start({"--drain"}, setup.env());
  EXPECT_EQ(wait_exit(program), 0) << program.error_output();
  const std::string err = program.error_output();
  // The runtimes are attempted in their order, each missing one reported.
  const auto curation = err.find("tessit curation runtime is unavailable: ");
  const auto semantic = err.find("tessit semantic runtime is unavailable: ");
  const auto pet = err.find("tessit pet runtime is unavailable: ");
  const auto ocr = err.find("tessit OCR runtime is unavailable: ");
  EXPECT_TRUE(curation < semantic && semantic < pet && pet < ocr) << err;
}

TEST(WorkerProgram, CatalogWatchAttemptsNoRuntimeAndCtrlCEndsItCleanly) {
  WorkerCatalog setup;
  // A job whose payload does not read: each attempt fails and is put back.
  auto id = db::enqueue_job(setup.database.pool(), setup.space, db::JobKind::HashAsset, "hash:1", db::Json{"{}"});
  ASSERT_TRUE(id.has_value());
  // The extra word after the mode shows that further arguments do not stop the start-up.
  auto program = start({"--catalog-watch", "ignored"}, setup.env());
  // Waits up to 100 x 50 ms = 5 seconds for the first attempt, so that the interrupt normally
  // arrives when the worker is already handling jobs and not while it starts.
  for (int i = 0; i < 100 && setup.count("attempt_count > 0") == "0"; ++i) std::this_thread::sleep_for(50ms);
  kill(program.pid, SIGINT);
  EXPECT_EQ(wait_exit(program), 0) << program.error_output();
  const std::string err = program.error_output();
  EXPECT_EQ(err.find("runtime is unavailable"), std::string::npos) << err;
  // An interrupted worker must leave no job marked as running. The failed job has to be back in
  // the queue with its error kept.
  EXPECT_EQ(setup.count("state = 'running'"), "0");
  EXPECT_EQ(setup.count("state = 'queued' AND last_error IS NOT NULL"), "1");
}

TEST(WorkerProgram, FailuresPrintOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  // An empty line means that the exact text is not fixed and only its prefix is checked. The first
  // case has no settings either, yet expects the usage text, so arguments must be judged before
  // the environment is read.
  const Case cases[] = {
      {{"--bogus"}, {}, "tessit: usage: tessit [--drain|--watch|--catalog-watch|--remote-watch]\n"},
      {{}, {}, "tessit: invalid PC worker host contract: missing required environment variable AMBRISA_DATABASE_URL\n"},
      {{"--drain"},
       {{"AMBRISA_DATABASE_URL", "postgresql://nobody:secret-pw@/nodb?host=/nonexistent-socket-dir"},
        {"AMBRISA_CACHE_ROOT", "/tmp"},
        {"AMBRISA_RUNTIME_ROOT", "/tmp"}},
       ""},
  };
  for (const auto& c : cases) {
    auto program = start(c.args, c.env);
    EXPECT_EQ(wait_exit(program), 1);
    const std::string err = program.error_output();
    if (!c.line.empty()) {
      EXPECT_EQ(err, c.line);
    } else {
      // A catalog that cannot be reached fails the start-up; the password never shows.
      EXPECT_TRUE(err.starts_with("tessit: ")) << err;
      EXPECT_EQ(err.find("secret-pw"), std::string::npos) << err;
    }
  }
}

TEST(LocalStartup, DrainRunsJobsThroughTheirBranches) {
  WorkerCatalog setup;
  auto pool = setup.database.pool();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db::enqueue_job(pool, setup.space, db::JobKind::GenerateThumbnail, "thumb:" + std::to_string(i),
                                db::Json{"{}"}).has_value());
  }
  ASSERT_TRUE(db::enqueue_job(pool, setup.space, db::JobKind::HashAsset, "hash:1", db::Json{"{}"}).has_value());
  JobBranches branches;
  // Only thumbnails get a branch here. The hash job with its empty payload fails its single
  // attempt and returns to the queue, and the pass as a whole still succeeds.
  branches[db::JobKind::GenerateThumbnail] = finishing_branch(pool);
  auto env = setup.env();
  const EnvReader reader = reader_of(env);
  auto contract = read_host_contract(reader);
  ASSERT_TRUE(contract.has_value());
  std::vector<std::string> lines;
  auto worker = start_local_worker(WorkerMode::Drain, *contract, reader, branches,
                                   [&lines](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  ASSERT_TRUE(run_drain_pass(*worker).has_value());
  EXPECT_EQ(setup.count("kind = 'generate_thumbnail' AND state = 'succeeded'"), "3");
  EXPECT_EQ(setup.count("kind = 'hash_asset' AND state = 'queued' AND attempt_count = 1"), "1");
}

// The start-up backfills of a drain pass wait for the pass to have run for
// the gate's time: a fast pass queues none, one past the gate queues the
// missing grid thumbnail, which the same pass's catalog lanes then run.
TEST(LocalStartup, DrainBackfillsOnlyOnceTheGateIsOpen) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "gate open" : "gate closed");
    WorkerCatalog setup;
    auto pool = setup.database.pool();
    const auto library = platform::Uuid::random_v4();
    const auto photos = setup.root / "photos";
    std::filesystem::create_directories(photos);
    testsupport::run_sql(pool, "INSERT INTO spaces (space_id) VALUES ($1)", {setup.space});
    tessit::testing::add_filesystem_library(pool, setup.space, library, photos);
    const auto asset =
        tessit::testing::add_library_file_asset(pool, setup.space, library, photos, "a.jpg", "image").asset;

    auto env = setup.env();
    // Must be set before reader_of copies the map.
    env["AMBRISA_ANALYSIS_ENABLE"] = "0";
    const EnvReader reader = reader_of(env);
    auto contract = read_host_contract(reader);
    ASSERT_TRUE(contract.has_value());
    JobBranches branches;
    // Standing in for real thumbnail work, this branch lets the job succeed whatever the image
    // file contains.
    branches[db::JobKind::GenerateThumbnail] = finishing_branch(pool);
    std::vector<std::string> lines;
    auto worker = start_local_worker(WorkerMode::Drain, *contract, reader, branches,
                                     [&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(worker.has_value()) << worker.error().message();
    std::vector<std::string> prefixes;
    for (const auto& step : worker->drain_backfills) prefixes.push_back(step.failure_prefix);
    EXPECT_EQ(prefixes, std::vector<std::string>{"tessit skipped missing-thumbnail backfill: "});
    // The first check pins the default gate of 15 seconds. Setting it to zero then opens the gate
    // at once, so the test need not wait that long.
    EXPECT_EQ(worker->drain_backfill_gate, 15s);
    if (open) worker->drain_backfill_gate = 0s;

    ASSERT_TRUE(run_drain_pass(*worker).has_value());
    const std::string thumbnail_jobs =
        "kind = 'generate_thumbnail' AND payload->>'assetId' = '" + asset.to_string() + "'";
    // The job is found through the asset id in its payload, so only a job queued for this very
    // asset counts.
    EXPECT_EQ(setup.count(thumbnail_jobs), open ? "1" : "0");
    EXPECT_EQ(setup.count(thumbnail_jobs + " AND state = 'succeeded'"), open ? "1" : "0");
    // The lines are not cleared after the start, so this covers the start-up as well as the pass.
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
}

// Without analysis runtimes a pass cleans the staging folder, recovers
// expired leases and backfills missing thumbnails, in that order, and writes
// no line when all goes well.
TEST(LocalStartup, MaintenanceStepsWithoutRuntimes) {
  WorkerCatalog setup;
  auto env = setup.env();
  env["AMBRISA_ANALYSIS_ENABLE"] = "0";
  const EnvReader reader = reader_of(env);
  auto contract = read_host_contract(reader);
  ASSERT_TRUE(contract.has_value());
  std::vector<std::string> lines;
  auto worker = start_local_worker(WorkerMode::Watch, *contract, reader, {},
                                   [&lines](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  std::vector<std::string> prefixes;
  // The failure prefixes serve as names for the steps, so comparing the whole list checks both
  // which steps exist and their order.
  for (const auto& step : worker->maintenance_steps) prefixes.push_back(step.failure_prefix);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"tessit could not clean processing staging: ",
                                                "tessit could not recover expired jobs: ",
                                                "tessit skipped missing-thumbnail backfill: "}));
  // Drops whatever the start-up wrote, so that the last check speaks for the maintenance pass
  // alone.
  lines.clear();
  run_maintenance_pass(*worker);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
