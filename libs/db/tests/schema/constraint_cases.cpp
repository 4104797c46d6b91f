#include "constraint_cases.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace ambrisa::schematest {

void run_constraint_cases(const std::string& seed, const std::vector<ConstraintCase>& cases) {
  const auto files = migration_files();
  if (files.empty()) GTEST_SKIP() << "no migrations yet";
  const bool complete = migration_set_complete(files);
  MigratedDatabase db(files);
  Connection conn(db.url());
  if (auto failure = conn.try_exec(seed)) {
    if (!complete && (failure->sqlstate == "42P01" || failure->sqlstate == "42703")) {
      GTEST_SKIP() << "the seed needs a later migration: " << failure->message;
    }
    FAIL() << "seed refused: " << failure->message;
  }
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto failure = conn.try_exec("BEGIN; " + c.sql + "; SET CONSTRAINTS ALL IMMEDIATE");
    conn.try_exec("ROLLBACK");
    if (failure && !complete && (failure->sqlstate == "42P01" || failure->sqlstate == "42703")) {
      ++skipped;
      continue;
    }
    if (c.refused_by.empty()) {
      EXPECT_FALSE(failure.has_value()) << c.label << ": refused: " << (failure ? failure->message : "");
    } else if (!failure) {
      ADD_FAILURE() << c.label << ": accepted, expected refusal by " << c.refused_by;
    } else if (c.refused_by.front() == '!') {
      EXPECT_EQ(failure->sqlstate, c.refused_by.substr(1)) << c.label << ": " << failure->message;
    } else {
      // "a|b": either constraint may be the first to refuse.
      const std::string names = "|" + c.refused_by + "|";
      EXPECT_NE(names.find("|" + failure->constraint + "|"), std::string::npos)
          << c.label << ": refused by " << (failure->constraint.empty() ? "no named constraint" : failure->constraint)
          << ", expected " << c.refused_by << ": " << failure->message;
    }
  }
  if (skipped > 0) std::cout << skipped << " case(s) wait for later migrations\n";
}

}  // namespace ambrisa::schematest
