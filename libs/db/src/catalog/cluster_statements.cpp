/*
 * Builds the query that looks up a database by name, with the name embedded as a literal instead
 * of a parameter.
 */
#include "ambrisa/db/catalog/cluster_statements.hpp"

namespace ambrisa::db::catalog {

namespace {

// A string literal for standard_conforming_strings: quotes doubled.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // For a'b the result is 'a''b', which the server reads back as a'b.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string database_exists_statement(std::string_view database) {
  return "SELECT 1 FROM pg_catalog.pg_database WHERE datname = " + sql_literal(database);
}

}  // namespace ambrisa::db::catalog
