// The catalog URL as pg_dump may see it, and the confinement of backup
// folders to the backup root.
#include "ambrisa/runtime/server_catalog_backup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ambrisa::runtime {
namespace {

namespace fs = std::filesystem;

TEST(PgDumpUrl, PasswordComesOutAndUnsafeUrlsAreRefused) {
  struct Case {
    std::string url;
    std::string sanitized;  // empty: refused
    std::optional<std::string> password;
    std::string refusal;
  };
  const std::string unsafe = "catalog database URL cannot be passed safely to pg_dump";
  const Case cases[] = {
      {"postgresql://u:p%20w%40rd@host:5432/db?sslmode=require", "postgresql://u@host:5432/db?sslmode=require",
       "p w@rd", ""},
      {"postgres://u@host/db", "postgres://u@host/db", std::nullopt, ""},
      {"postgresql://postgres@/db?host=/run/sock&port=5433", "postgresql://postgres@/db?host=/run/sock&port=5433",
       std::nullopt, ""},
      {"postgresql://:secretpw@host/db", "postgresql://host/db", "secretpw", ""},
      {"postgresql://h/db?passfiles=x&note=password", "postgresql://h/db?passfiles=x&note=password", std::nullopt, ""},
      {"postgresql://h/db?sslpassword=x", "", std::nullopt, unsafe},
      {"postgresql://h/db?a=1&Secret_Token=x", "", std::nullopt, unsafe},
      {"postgresql://h/db?PASSFILE=x", "", std::nullopt, unsafe},
      {"postgresql://h/db?pass%77ord=x", "", std::nullopt, unsafe},
      {"postgresql+ssl://h/db", "", std::nullopt, unsafe},
      {"mysql://h/db", "", std::nullopt, unsafe},
      {"not a url", "", std::nullopt, "catalog database URL is invalid"},
      {"", "", std::nullopt, "catalog database URL is invalid"},
      {"postgresql://u:%FF@host/db", "", std::nullopt, "catalog database password is invalid"},
      {"postgresql://u:pw@/db?host=/run/sock", "", std::nullopt, "catalog database URL cannot be sanitized"},
  };
  for (const Case& c : cases) {
    auto connection = sanitize_pg_dump_url(c.url);
    if (c.sanitized.empty()) {
      ASSERT_FALSE(connection) << c.url;
      EXPECT_EQ(connection.error().kind, BackupCheckError::Kind::invalid_request) << c.url;
      EXPECT_EQ(connection.error().message, c.refusal) << c.url;
      continue;
    }
    ASSERT_TRUE(connection) << c.url << ": " << connection.error().message;
    EXPECT_EQ(connection->url, c.sanitized) << c.url;
    EXPECT_EQ(connection->password, c.password) << c.url;
  }
}

TEST(BackupFolders, ResolvedInsideTheRootOnly) {
  std::string pattern = (fs::temp_directory_path() / "backup-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "a");
  using Kind = BackupCheckError::Kind;
  struct Case {
    std::optional<std::string> member;
    std::optional<Kind> refusal;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {(root / "a").string(), std::nullopt, ""},
      {(root / "a" / "..").string(), std::nullopt, ""},
      {"a", Kind::invalid_request, "destinationRoot must be absolute"},
      {(root / "..").string(), Kind::forbidden, "backup path is outside AMBRISA_BACKUP_ROOT"},
      {(root / "missing").string(), Kind::conflict, ""},
  };
  for (const Case& c : cases) {
    auto folder = resolve_backup_directory(root, c.member, "destinationRoot");
    if (!c.refusal) {
      EXPECT_TRUE(folder) << c.member.value_or("(root)") << ": " << folder.error().message;
      continue;
    }
    ASSERT_FALSE(folder) << *c.member;
    EXPECT_EQ(folder.error().kind, *c.refusal) << *c.member;
    if (!c.message.empty()) {
      EXPECT_EQ(folder.error().message, c.message);
    }
  }
  auto none = resolve_backup_directory(std::nullopt, std::string("/x"), "backupDirectory");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::forbidden);
  EXPECT_EQ(none.error().message, "backend catalog backup is not configured");
  fs::remove_all(root);
}

}  // namespace
}  // namespace ambrisa::runtime
