/*
 * Runs real PostgreSQL clusters in temporary folders and follows them through creation, stop,
 * restart, adoption after the owner was killed, and recovery from a killed server. The cluster
 * tests share one pattern: start from a runtime folder and a cluster root, look at the handle and
 * at the files under the root, then stop and check both again. The files on disk carry the state
 * from one start to the next, so several tests alter them between two starts. The remaining tests
 * need no server and check path lookup, error texts and a health check against a fake psql.
 */
#include "ambrisa/desktop/private_postgres.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "ambrisa/platform/process.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::mode_of;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
using Kind = PrivatePostgresError::Kind;

// Set by the build; the programs are expected under postgresql/bin in it.
const fs::path kRuntimeRoot = AMBRISA_DESKTOP_RUNTIME_ROOT;

// A failed query marks the test as failed but lets it go on with an empty string. An expected
// value of "" therefore cannot hide a failure.
std::string query(const PrivatePostgres& handle, const std::string& sql) {
  auto out = runtime::psql_scalar_query(handle.backup_server(), sql);
  if (!out) ADD_FAILURE() << out.error().message();
  return out ? *out : std::string();
}

// Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody has
// waited for still counts as alive, so a false answer after a stop also shows that the child was
// reaped.
bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(PrivateCluster, FirstStartCreatesTheClusterAndStopsTwice) {
  TempFolder temp;
  // Neither folder exists yet, so the start has to create the whole path.
  const fs::path root = temp.path / "data-root" / "postgresql";
  auto started = start_private_postgres(kRuntimeRoot, root);
  ASSERT_TRUE(started) << started.error().message();
  PrivatePostgres& handle = *started;

  const std::string secret = read_file(root / "database-secret");
  // 64 lower-case hex digits with no line end, since the handle's password is compared with the
  // raw file text.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  EXPECT_EQ(handle.password(), secret);
  EXPECT_EQ(mode_of(root / "database-secret"), 0600u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_TRUE(fs::is_regular_file(root / "data" / "PG_VERSION"));
  EXPECT_TRUE(fs::is_regular_file(root / "postgres.log"));
  EXPECT_TRUE(handle.has_child());
  EXPECT_EQ(handle.cluster_root(), root);
  EXPECT_EQ(handle.data_folder(), root / "data");
  EXPECT_EQ(private_postgres_url(handle),
            "postgres://postgres:" + secret + "@127.0.0.1:" + std::to_string(handle.port()) + "/ambrisa");

  // Nothing in the test has asked for the extension so far, so it must come from the start itself.
  EXPECT_EQ(query(handle, "SELECT extname FROM pg_extension WHERE extname = 'vector'"), "vector");
  EXPECT_EQ(query(handle, "SHOW listen_addresses"), "127.0.0.1");
  // An empty setting means no Unix socket at all; clients can get in only over TCP on the loopback
  // address.
  EXPECT_EQ(query(handle, "SHOW unix_socket_directories"), "");
  EXPECT_EQ(query(handle, "SHOW data_checksums"), "on");
  EXPECT_EQ(query(handle, "SELECT datcollate || ' ' || pg_encoding_to_char(encoding) FROM pg_database WHERE datname = 'ambrisa'"),
            "C UTF8");
  // A wrong password is refused over TCP.
  auto wrong = handle.backup_server();
  // Changes a copy of the connection data, so the handle keeps its working password.
  wrong.password = "nope";
  EXPECT_FALSE(runtime::psql_scalar_query(wrong, "SELECT 1"));

  // A name with a quote is looked for with the quote doubled.
  ASSERT_TRUE(create_private_database(handle.address(), "it's"));
  // Both names are checked: a lookup that dropped the quote would find "its" as well.
  EXPECT_EQ(private_database_exists(handle.address(), "it's"), true);
  EXPECT_EQ(private_database_exists(handle.address(), "its"), false);
  EXPECT_TRUE(enable_vector_extension(handle.address()));

  // Read before the stop, which resets the handle's process id to 0.
  const std::uint32_t pid = handle.process_id();
  ASSERT_TRUE(stop_private_postgres(handle));
  EXPECT_EQ(handle.process_id(), 0u);
  EXPECT_FALSE(handle.has_child());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(fs::exists(root / "data" / "postmaster.pid"));
  // Stopping a handle that no longer has a server succeeds and does nothing, so callers need not
  // track whether they already stopped it.
  EXPECT_TRUE(stop_private_postgres(handle));

  // The next start uses the stored password, trimmed, and starts a new server.
  write_file(root / "database-secret", "  " + secret + "\r\n");
  auto again = start_private_postgres(kRuntimeRoot, root);
  ASSERT_TRUE(again) << again.error().message();
  // The untrimmed text would be a different password and the server would refuse it, so the health
  // check below also depends on the trimming.
  EXPECT_EQ(again->password(), secret);
  EXPECT_TRUE(again->has_child());
  EXPECT_TRUE(check_private_postgres_health(again->address()));
}

// The desktop dies (SIGKILL) with its server running: the next start adopts
// that server without a process of its own and stops it with pg_ctl.
TEST(PrivateCluster, AdoptsTheServerOfAKilledDesktop) {
  TempFolder temp;
  const fs::path root = temp.path / "postgresql";
  platform::ProcessRequest starter;
  // A separate program is needed because the process that owns the server has to die without
  // running any cleanup. It prints the server's process id and port before it ends.
  starter.program = DESKTOP_CLUSTER_STARTER;
  starter.args = {kRuntimeRoot.string(), root.string()};
  auto ran = platform::run_process(starter);
  ASSERT_TRUE(ran);
  // Death by signal is the good outcome here; a normal exit would mean the starter never got as
  // far as its kill, and its stderr then tells why.
  ASSERT_EQ(ran->end, platform::ProcessEnd::signaled) << ran->stderr_bytes;
  EXPECT_EQ(ran->term_signal, SIGKILL);
  std::uint32_t pid = 0;
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(ran->stdout_bytes.c_str(), "%u %u", &pid, &port), 2) << ran->stdout_bytes;
  ASSERT_TRUE(process_alive(pid));
  // Taken before the adoption: a second server start would add lines to the log, so an unchanged
  // size shows that none was tried.
  const auto log_size = fs::file_size(root / "postgres.log");

  auto adopted = start_private_postgres(kRuntimeRoot, root);
  ASSERT_TRUE(adopted) << adopted.error().message();
  // The adopted server is not a child of this process, so the handle knows it only by process id
  // and port.
  EXPECT_FALSE(adopted->has_child());
  EXPECT_EQ(adopted->process_id(), pid);
  EXPECT_EQ(adopted->port(), port);
  EXPECT_EQ(fs::file_size(root / "postgres.log"), log_size);
  EXPECT_TRUE(check_private_postgres_health(adopted->address()));

  ASSERT_TRUE(stop_private_postgres(*adopted));
  EXPECT_EQ(adopted->process_id(), 0u);
  EXPECT_FALSE(fs::exists(root / "data" / "postmaster.pid"));
  // This process cannot wait for a server it did not start, and the process entry may outlast the
  // stop for a moment. Polls up to 50 times 100 ms, about 5 seconds.
  for (int i = 0; i < 50 && process_alive(pid); ++i) ::usleep(100000);
  EXPECT_FALSE(process_alive(pid));
}

// A server that died by SIGKILL leaves postmaster.pid behind: the start waits
// for its port, deletes the file and starts a new server.
TEST(PrivateCluster, StalePostmasterPidIsReplaced) {
  TempFolder temp;
  const fs::path root = temp.path / "postgresql";
  auto first = start_private_postgres(kRuntimeRoot, root);
  ASSERT_TRUE(first) << first.error().message();
  const std::uint32_t old_pid = first->process_id();
  const std::uint16_t old_port = first->port();
  ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT waits for the death but leaves the exit status in place, so the stop below can still
  // collect it. A plain wait would take the child away from the handle.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(old_pid), &info, WEXITED | WNOWAIT), 0);  // dead, not yet reaped
  // Its own server died: the stop only records it.
  ASSERT_TRUE(stop_private_postgres(*first));
  EXPECT_FALSE(first->has_child());
  // SIGKILL gives the server no chance to delete its lock file, and the stop leaves it too.
  // Without this file the next start would not reach the case under test.
  ASSERT_TRUE(fs::exists(root / "data" / "postmaster.pid"));

  // The short limit for a server left running keeps the test quick: the dead one will never
  // answer, so that wait is spent for nothing.
  auto second = start_private_postgres(kRuntimeRoot, root, ClusterTimings{.readiness = std::chrono::seconds(20), .left_running = std::chrono::seconds(2)});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->has_child());
  EXPECT_NE(second->process_id(), old_pid);
  EXPECT_TRUE(check_private_postgres_health(second->address()));
  (void)old_port;
}

// An initialised data folder without its password file is refused and left as it was.
TEST(PrivateCluster, DataWithoutItsSecretIsIncomplete) {
  TempFolder temp;
  const fs::path root = temp.path / "postgresql";
  {
    auto started = start_private_postgres(kRuntimeRoot, root);
    ASSERT_TRUE(started) << started.error().message();
  }
  fs::remove(root / "database-secret");
  // Only the names directly under the root are compared; a newly written secret or a removed data
  // folder would show up here.
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(root)) before.push_back(entry.path().filename().string());
  const auto log_size = fs::file_size(root / "postgres.log");

  auto started = start_private_postgres(kRuntimeRoot, root);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::state_incomplete);
  EXPECT_EQ(started.error().message(), "private database state is incomplete: " + (root / "database-secret").string());
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(root)) after.push_back(entry.path().filename().string());
  // Directory order is unspecified and may differ between two walks, so both lists are sorted
  // before they are compared.
  std::ranges::sort(before);
  std::ranges::sort(after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs::file_size(root / "postgres.log"), log_size);
  EXPECT_FALSE(fs::exists(root / "data" / "postmaster.pid"));
}

// Refusals before anything runs.
TEST(PrivateCluster, RefusedStates) {
  TempFolder temp;
  // A runtime folder with every program but pg_amcheck.
  const fs::path partial_runtime = temp.path / "runtime";
  fs::create_directories(partial_runtime / "postgresql" / "bin");
  // Links to the real programs leave pg_amcheck as the one thing missing, so the error must name
  // exactly that path.
  for (std::string_view program : kPrivatePostgresPrograms) {
    if (program == "pg_amcheck") continue;
    fs::create_symlink(kRuntimeRoot / "postgresql" / "bin" / program, partial_runtime / "postgresql" / "bin" / program);
  }
  struct Case {
    const char* name;
    // Called inside the loop, just before the start, so each case sets up its own folder under the
    // shared temporary one.
    std::function<fs::path()> prepare;  // the cluster root
    fs::path runtime;
    Kind kind;
    std::string path;  // the path the error names, when it names one
  };
  const Case cases[] = {
      {"missing program", [&] { return temp.path / "a"; }, partial_runtime, Kind::runtime_incomplete,
       (partial_runtime / "postgresql" / "bin" / "pg_amcheck").string()},
      {"secret is a folder",
       [&] {
         fs::create_directories(temp.path / "b" / "database-secret");
         return temp.path / "b";
       },
       kRuntimeRoot, Kind::unexpected_state_path, (temp.path / "b" / "database-secret").string()},
      {"secret is a link",
       [&] {
         fs::create_directories(temp.path / "c");
         write_file(temp.path / "elsewhere", "x");
         // The target is an ordinary file, so this fails only if the link itself is examined and
         // not what it points to.
         fs::create_symlink(temp.path / "elsewhere", temp.path / "c" / "database-secret");
         return temp.path / "c";
       },
       kRuntimeRoot, Kind::unexpected_state_path, (temp.path / "c" / "database-secret").string()},
      {"data is a file",
       [&] {
         write_file(temp.path / "d" / "data", "x");
         return temp.path / "d";
       },
       kRuntimeRoot, Kind::unexpected_state_path, (temp.path / "d" / "data").string()},
      {"cluster root is a link",
       [&] {
         fs::create_directories(temp.path / "e-real");
         // The same rule holds for the root: a link to a real, empty folder is refused as well.
         fs::create_symlink(temp.path / "e-real", temp.path / "e");
         return temp.path / "e";
       },
       kRuntimeRoot, Kind::unexpected_state_path, (temp.path / "e").string()},
      {"cluster root is a file",
       [&] {
         write_file(temp.path / "f", "x");
         return temp.path / "f";
       },
       kRuntimeRoot, Kind::io, ""},
  };
  for (const auto& c : cases) {
    const fs::path root = c.prepare();
    auto started = start_private_postgres(c.runtime, root);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind, c.kind) << c.name << ": " << started.error().message();
    // The last case names no path, so only its kind is compared.
    if (!c.path.empty()) {
      EXPECT_EQ(started.error().path, c.path) << c.name;
    }
    // Holds for the root that is a file too: a path below a plain file counts as not existing.
    EXPECT_FALSE(fs::exists(root / "data" / "PG_VERSION")) << c.name;
  }
  // The programs are checked before the cluster root is created, so a broken runtime leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(temp.path / "a"));
}

TEST(PrivateClusterTools, ProgramsFolderAndPaths) {
  TempFolder temp;
  // An empty file is enough, since the folder is found by the presence of "postgres" and nothing
  // is run.
  write_file(temp.path / "two" / "postgresql" / "18" / "bin" / "postgres", "");
  EXPECT_EQ(find_postgres_bin_dir(temp.path / "two"), temp.path / "two" / "postgresql" / "18" / "bin");
  write_file(temp.path / "three" / "postgresql" / "usr" / "lib" / "postgresql" / "18" / "bin" / "postgres", "");
  EXPECT_EQ(find_postgres_bin_dir(temp.path / "three"),
            temp.path / "three" / "postgresql" / "usr" / "lib" / "postgresql" / "18" / "bin");
  // With no program anywhere the plain postgresql/bin path comes back, even though it does not
  // exist, so a later error can name it.
  EXPECT_EQ(find_postgres_bin_dir(temp.path / "none"), temp.path / "none" / "postgresql" / "bin");
  EXPECT_EQ(find_postgres_bin_dir(kRuntimeRoot), kRuntimeRoot / "postgresql" / "bin");

  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\data\\postgresql"), fs::path("C:\\data\\postgresql"));
  EXPECT_EQ(strip_verbatim_prefix("/data/postgresql"), fs::path("/data/postgresql"));

  auto port = probe_free_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
}

TEST(PrivateClusterTools, Messages) {
  PrivatePostgresError failed;
  failed.kind = Kind::command_failed;
  failed.program = "/rt/postgresql/bin/initdb";
  failed.status = {runtime::ExitStatus::Kind::code, 1};
  EXPECT_EQ(failed.message(), "private database command failed: /rt/postgresql/bin/initdb (exit code: 1)");
  // Small exit codes print in decimal, while a large one like this prints as eight hex digits.
  failed.status = {runtime::ExitStatus::Kind::code, 0xC0000005u};
  EXPECT_EQ(failed.message(), "private database command failed: /rt/postgresql/bin/initdb (exit code: 0xc0000005)");
  PrivatePostgresError exited;
  exited.kind = Kind::exited_during_startup;
  exited.status = {runtime::ExitStatus::Kind::code, 1};
  EXPECT_EQ(exited.message(), "private PostgreSQL process exited during startup (exit code: 1)");
  EXPECT_EQ(PrivatePostgresError::with_path(Kind::not_ready, "/d/postgres.log").message(),
            "private database did not become ready; see /d/postgres.log");
  PrivatePostgresError lock;
  lock.kind = Kind::lock_not_owned;
  EXPECT_EQ(lock.message(),
            "private PostgreSQL process does not own the data-directory lock");
}

// The health check reads psql's output: "1" with white space around it passes.
TEST(PrivateClusterTools, HealthCheckReadsTheSingleValue) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: healthy
  };
  // The double backslash leaves \n for the shell's printf. "true" prints nothing, so an empty
  // answer counts as unexpected, and "echo 1; exit 1" shows that the right value does not make up
  // for a failed exit.
  const Case cases[] = {
      {"printf ' 1\\n'", nullptr},
      {"printf '1'", nullptr},
      {"printf '2\\n'", "private database health check failed: SELECT 1 returned an unexpected result"},
      {"true", "private database health check failed: SELECT 1 returned an unexpected result"},
      {"echo 1; exit 1", "private database health check failed: SELECT 1 did not succeed"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path psql = temp.path / "bin" / "psql";
    // The script stands in for psql and ignores its arguments, so the port and password passed
    // below reach no server.
    write_file(psql, std::string("#!/bin/sh\n") + c.script + "\n");
    // The file has to be executable, or every case would fail for the same reason and not for its
    // output.
    fs::permissions(psql, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto healthy = check_private_postgres_health({temp.path / "bin", 5432, "pw"});
    if (c.error) {
      ASSERT_FALSE(healthy) << c.script;
      EXPECT_EQ(healthy.error().message(), c.error);
    } else {
      EXPECT_TRUE(healthy) << c.script << ": " << healthy.error().message();
    }
  }
}

}  // namespace
}  // namespace ambrisa::desktop
