#include <string>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "backup_fixture.hpp"

namespace backup_test {
namespace {

struct CommandRun {
  int exit_code;
  std::string out;
  std::string err;
};

CommandRun corbrin(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  ambrisa::platform::ProcessRequest request;
  request.program = CORBRIN_PROGRAM;
  request.args = std::move(args);
  // The verification needs none of the server's settings.
  request.env_remove = {"AMBRISA_DATABASE_URL", "AMBRISA_BACKUP_ROOT", "AMBRISA_PG_RESTORE"};
  request.env_set = std::move(env);
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = ambrisa::platform::run_process(request);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return {-1, "", ""};
  EXPECT_EQ(result->end, ambrisa::platform::ProcessEnd::exited);
  return {result->exit_code, result->stdout_bytes, result->stderr_bytes};
}

TEST_F(CatalogBackupTest, VerifyCommandAnswersWithLinesAndExitCodes) {
  const auto good = backup();
  ASSERT_FALSE(good.path.empty());
  const fs::path bad = temp.path / "backups" / "damaged";
  fs::copy(good.path, bad);
  {
    std::string bytes = read_file(bad / "catalog.dump");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    write_file(bad / "catalog.dump", bytes);
  }
  const fs::path outside = temp.path / "elsewhere";
  fs::copy(good.path, outside);
  fs::create_directory_symlink(outside, destination() / "link-out");
  const std::string root = destination().string();
  const std::string failed = "catalog backup verification failed: ";
  const std::string usage = "usage: corbrin --verify-catalog-backup ABSOLUTE_ROOT ABSOLUTE_DIRECTORY\n";

  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--verify-catalog-backup", root, good.path.string()}, {}, 0, "catalog backup verified\n", ""},
      {{"--verify-catalog-backup", root, bad.string()}, {}, 1, "", failed + "Conflict(\"catalog backup hash does not match manifest\")\n"},
      {{"--verify-catalog-backup", root, outside.string()}, {}, 1, "", failed + "Forbidden(\"backup path is outside AMBRISA_BACKUP_ROOT\")\n"},
      {{"--verify-catalog-backup", root, (destination() / "link-out").string()},
       {},
       1,
       "",
       failed + "Forbidden(\"backup path is outside AMBRISA_BACKUP_ROOT\")\n"},
      {{"--verify-catalog-backup", root, "relative/dir"}, {}, 1, "", failed + "InvalidRequest(\"backup directory must be absolute\")\n"},
      {{"--verify-catalog-backup", root, root}, {}, 1, "", failed + "Conflict(\"catalog backup contains a non-regular file\")\n"},
      {{"--verify-catalog-backup", root, (good.path / "manifest.json").string()},
       {},
       1,
       "",
       failed + "InvalidRequest(\"backup path must be an existing directory\")\n"},
      {{"--verify-catalog-backup", root, good.path.string()},
       {{"AMBRISA_PG_RESTORE", "/bin/false"}},
       1,
       "",
       failed + "Conflict(\"catalog backup is not a readable PostgreSQL archive\")\n"},
      {{"--verify-catalog-backup", root}, {}, 1, "", usage},
      {{"--verify-catalog-backup", root, good.path.string(), "extra"}, {}, 1, "", usage},
  };
  for (const auto& c : cases) {
    const CommandRun run = corbrin(c.args, c.env);
    const std::string shown = c.args.back();
    EXPECT_EQ(run.exit_code, c.exit_code) << shown;
    EXPECT_EQ(run.out, c.out) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
  }
}

}  // namespace
}  // namespace backup_test
