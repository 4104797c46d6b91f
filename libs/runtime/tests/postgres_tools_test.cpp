#include <gtest/gtest.h>

#include <string>

#include "ambrisa/runtime/postgres_tools.hpp"

namespace rt = ambrisa::runtime;
using Kind = rt::DatabaseBackupError::Kind;

TEST(PostgresTools, ParsesMajorVersions) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> major;
  } cases[] = {
      {"17.5", 17},
      {"18.0 (Debian 18.0-1.pgdg120+1)", 18},
      {"PostgreSQL 18.1", 18},
      {"pg_restore (PostgreSQL) 15.10 (Debian 15.10-0+deb12u1)", 15},
      {"", std::nullopt},
      {"70000.1 16.2", 16},
      {"18beta1", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto major = rt::parse_postgres_major(c.text);
    if (c.major) {
      ASSERT_TRUE(major) << c.text;
      EXPECT_EQ(*major, *c.major) << c.text;
    } else {
      ASSERT_FALSE(major) << c.text;
      EXPECT_EQ(major.error().kind, Kind::unsupported_manifest);
    }
  }
}

TEST(PostgresTools, ParsesMigrationVersions) {
  const struct {
    std::string text;
    std::optional<std::int64_t> version;
  } cases[] = {{"42", 42}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"abc", std::nullopt}, {"", std::nullopt},
               {"4 2", std::nullopt}, {"99999999999999999999", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& c : cases) {
    auto version = rt::parse_migration_version(c.text);
    ASSERT_EQ(version.has_value(), c.version.has_value()) << c.text;
    if (c.version) {
      EXPECT_EQ(*version, *c.version);
    }
  }
}

TEST(PostgresTools, DiagnosticIsTrimmedAndCapped) {
  EXPECT_EQ(rt::tool_diagnostic(""), "no diagnostic output");
  EXPECT_EQ(rt::tool_diagnostic(" \n\t \r\n"), "no diagnostic output");
  EXPECT_EQ(rt::tool_diagnostic("  pg_dump: error: boom\n"), "pg_dump: error: boom");
  EXPECT_EQ(rt::tool_diagnostic(std::string(2048, 'x')), std::string(2048, 'x'));
  EXPECT_EQ(rt::tool_diagnostic(std::string(3000, 'y')), std::string(2048, 'y') + "\u2026");
  // Characters, not bytes, are counted; invalid bytes become U+FFFD.
  std::string accents;
  for (int i = 0; i < 2049; ++i) accents += "\u00e9";
  EXPECT_EQ(rt::tool_diagnostic(accents), accents.substr(0, 2048 * 2) + "\u2026");
  EXPECT_EQ(rt::tool_diagnostic("bad \xff byte"), "bad \uFFFD byte");
}

TEST(PostgresTools, ExitStatusAndMessages) {
  EXPECT_EQ((rt::ExitStatus{rt::ExitStatus::Kind::code, 1}).text(), "exit code: 1");
  EXPECT_EQ((rt::ExitStatus{rt::ExitStatus::Kind::code, 3221225477u}).text(), "exit code: 0xc0000005");
  EXPECT_EQ(rt::DatabaseBackupError::migration_too_new(104, 103).message(),
            "database backup migration 104 is newer than this application supports (103)");
  EXPECT_EQ(rt::DatabaseBackupError::major_mismatch(16, 15).message(),
            "database backup PostgreSQL major 16 is incompatible with bundled major 15");
}

TEST(PostgresTools, FailedToolNamesProgramStatusAndDiagnostic) {
  // A tool that exits 1 and prints nothing.
  auto command = rt::new_postgres_tool_command("/bin/false", "secret");
  auto ran = rt::run_postgres_tool(command);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "database backup command failed: /bin/false (exit code: 1): no diagnostic output");

  auto missing = rt::run_postgres_tool(rt::new_postgres_tool_command("/nonexistent/pg_dump", "secret"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::io);
}

TEST(PostgresTools, PasswordOnlyInEnvironment) {
  auto command = rt::new_postgres_tool_command("/usr/bin/env", "s3cr3t");
  rt::PostgresServer server;
  server.password = "s3cr3t";
  server.port = 5999;
  rt::add_connection_arguments(command, server);
  for (const auto& argument : command.args) EXPECT_EQ(argument.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(command.args, (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5999", "-U", "postgres"}));
  bool found = false;
  for (const auto& [name, value] : command.env_set) found = found || (name == "PGPASSWORD" && value == "s3cr3t");
  EXPECT_TRUE(found);
}

TEST(PostgresTools, FindsThisSystemsPrograms) {
  auto bin = rt::find_postgres_bin_folder();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(std::filesystem::exists(rt::postgres_tool_path(*bin, "pg_dump")));
  EXPECT_TRUE(std::filesystem::exists(rt::postgres_tool_path(*bin, "pg_restore")));
}
