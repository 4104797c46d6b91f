// The migrated catalog, read back from pg_catalog, must match the schema
// written down in catalog_schema.txt: tables, columns (order, type, nullability,
// default), constraints, indexes, the view, the functions and the trigger.
#include "catalog_description.hpp"

#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ambrisa::schematest {
namespace {

void expect_described_schema(const std::string& url) {
  Connection conn(url);
  const auto expected = read_description(std::string(AMBRISA_SCHEMA_TEST_DATA_DIR) + "/catalog_schema.txt");
  ASSERT_FALSE(expected.empty());
  const auto actual = align_to_expected(expected, describe_catalog(conn));
  const std::string diff = line_diff(expected, actual);
  if (!diff.empty()) {
    const std::string written = std::string(AMBRISA_SCHEMA_TEST_BINARY_DIR) + "/catalog_schema.actual.txt";
    std::ofstream out(written);
    for (const auto& line : describe_catalog(conn)) out << line << "\n";
    ADD_FAILURE() << "schema differs from catalog_schema.txt (- described, + migrated; the full migrated description is in "
                  << written << "):\n" << diff;
  }
}

// The migration files applied in order, each in its own transaction.
TEST(SchemaConformance, MigratedCatalogMatchesItsDescription) {
  const auto files = migration_files();
  if (!migration_set_complete(files)) GTEST_SKIP() << "the migration set is not complete yet (" << files.size() << " files)";
  MigratedDatabase db(files);
  expect_described_schema(db.url());
}

// The catalog as the programs open it: the embedded migrations through the
// migration runner, then the start-up repairs.
TEST(SchemaConformance, OpenedCatalogMatchesItsDescription) {
  if (!migration_set_complete(migration_files())) GTEST_SKIP() << "the migration set is not complete yet";
  testsupport::MigratedDatabase db;
  expect_described_schema(db.url());
}

TEST(SchemaConformance, LineDiffMarksOnlyTheChangedLines) {
  const std::vector<std::string> expected = {"table a", "  column x uuid not null", "table b", "  column y text null"};
  const std::vector<std::string> actual = {"table a", "  column x uuid not null", "table b", "  column y text not null"};
  EXPECT_EQ(line_diff(expected, actual), "  table b\n-   column y text null\n+   column y text not null\n");
  EXPECT_EQ(line_diff(expected, expected), "");
}

TEST(SchemaConformance, NameOnlyLinesIgnoreTheDefinition) {
  const std::vector<std::string> expected = {"table a", "  constraint a_check", "  index a_idx CREATE INDEX a_idx"};
  const std::vector<std::string> actual = {"table a", "  constraint a_check CHECK ((x > 0))", "  index a_idx CREATE INDEX a_idx"};
  EXPECT_EQ(align_to_expected(expected, actual), expected);
}

TEST(SchemaConformance, UnlistedConstraintsShowInTheDiff) {
  const std::vector<std::string> expected = {"table a", "  constraint a_pkey PRIMARY KEY (x)"};
  const std::vector<std::string> actual = {"table a", "  constraint a_pkey PRIMARY KEY (x)",
                                           "  constraint a_y_fkey FOREIGN KEY (y) REFERENCES b(y)"};
  EXPECT_EQ(line_diff(expected, align_to_expected(expected, actual)),
            "  table a\n+   constraint a_y_fkey FOREIGN KEY (y) REFERENCES b(y)\n");
}

}  // namespace
}  // namespace ambrisa::schematest
