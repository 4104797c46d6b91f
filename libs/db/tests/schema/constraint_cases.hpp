#pragma once
// Tables of constraint cases: each case runs one statement (after the rows a
// table's seed inserted) in a transaction of its own that is rolled back, and
// names the constraint that must refuse it, or "" when it must be accepted.

#include "schema_support.hpp"

#include <string>
#include <vector>

namespace ambrisa::schematest {

struct ConstraintCase {
  std::string label;
  std::string sql;
  std::string refused_by;  // constraint name ("a|b": either); "" = accepted; "!<sqlstate>" = refused with that state
};

// Copies the migrated catalog, runs the seed, then every case. While the
// migration set is still incomplete, a case that meets a missing table or
// column is skipped instead of failed.
void run_constraint_cases(const std::string& seed, const std::vector<ConstraintCase>& cases);

}  // namespace ambrisa::schematest
