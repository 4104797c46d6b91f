#pragma once
// The catalog's schema as canonical text, one object per line, and the
// comparison of such a text with a written description of it.

#include "schema_support.hpp"

#include <string>
#include <vector>

namespace ambrisa::schematest {

// Reads pg_catalog of the connected database (schema public, without the
// migration history table) into lines of the form
//   table <name>
//     column <name> <type> null|not null [default <expr>] [generated]
//     constraint <name> <definition>
//     index <name> <definition>
//     trigger <name> <definition>
//   view <name>
//     column <name> <type>
//   function <name>(<arguments>) returns <type> language <language>
//   extension <name>
// with tables, views and functions by name and the objects of a table by
// column order or by name.
std::vector<std::string> describe_catalog(Connection& conn);

// Reads a description file: blank lines and lines starting with '#' are skipped.
std::vector<std::string> read_description(const std::string& path);

// A description line "constraint <name>" or "index <name>" without a
// definition only asks that the object exists: the actual line of that name is
// cut to its name before the comparison.
std::vector<std::string> align_to_expected(const std::vector<std::string>& expected,
                                           const std::vector<std::string>& actual);

// A unified-style line diff ("-" expected only, "+" actual only), with the
// nearest preceding "table"/"view" line as context; empty when equal.
std::string line_diff(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

}  // namespace ambrisa::schematest
