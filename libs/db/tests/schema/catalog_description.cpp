#include "catalog_description.hpp"

#include "ambrisa/db/query_indexes.hpp"

#include <fstream>
#include <map>
#include <set>

namespace ambrisa::schematest {
namespace {

const char* kTables = R"(
SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') AND c.relname <> '_sqlx_migrations'
ORDER BY c.relname)";

std::string columns_sql(const std::string& oid) {
  return "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
         "pg_get_expr(d.adbin, d.adrelid), a.attgenerated "
         "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
         "WHERE a.attrelid = " + oid + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
}

// The indexes the catalog open adds beyond the migrations: not part of the
// migrated schema described here (their own tests check them).
std::string query_index_names() {
  std::string names;
  for (const auto& index : ambrisa::db::query_indexes()) {
    if (!names.empty()) names += ", ";
    names += "'" + std::string(index.name) + "'";
  }
  return names;
}

// The functions those indexes call, left out the same way.
std::string query_function_filter() {
  std::string filter;
  for (const auto& function : ambrisa::db::query_functions()) {
    filter += " AND p.oid IS DISTINCT FROM to_regprocedure('public." + std::string(function.signature) + "')";
  }
  return filter;
}

}  // namespace

std::vector<std::string> describe_catalog(Connection& conn) {
  std::vector<std::string> out;
  for (const auto& extension : conn.rows("SELECT extname FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY 1")) {
    out.push_back("extension " + extension);
  }
  for (const auto& table : conn.rows(kTables)) {
    const auto bar = table.find('|');
    const std::string oid = table.substr(0, bar);
    out.push_back("table " + table.substr(bar + 1));
    Result columns = conn.exec(columns_sql(oid));
    for (int row = 0; row < PQntuples(columns.get()); ++row) {
      std::string line = std::string("  column ") + PQgetvalue(columns.get(), row, 0) + " " +
                         PQgetvalue(columns.get(), row, 1) +
                         (std::string(PQgetvalue(columns.get(), row, 2)) == "t" ? " not null" : " null");
      const bool generated = std::string(PQgetvalue(columns.get(), row, 4)) == "s";
      if (generated) {
        line += " generated";
      } else if (!PQgetisnull(columns.get(), row, 3)) {
        line += std::string(" default ") + PQgetvalue(columns.get(), row, 3);
      }
      out.push_back(line);
    }
    for (const auto& constraint :
         conn.rows("SELECT conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = " + oid +
                   " ORDER BY conname")) {
      out.push_back("  constraint " + constraint);
    }
    for (const auto& index : conn.rows(
             "SELECT i.relname || ' ' || pg_get_indexdef(i.oid) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
             "WHERE x.indrelid = " + oid +
             " AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.oid AND k.conrelid = x.indrelid) "
             "AND i.relname NOT IN (" + query_index_names() + ") ORDER BY i.relname")) {
      out.push_back("  index " + index);
    }
    for (const auto& trigger : conn.rows("SELECT tgname || ' ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE tgrelid = " +
                                         oid + " AND NOT tgisinternal ORDER BY tgname")) {
      out.push_back("  trigger " + trigger);
    }
  }
  for (const auto& view :
       conn.rows("SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE n.nspname = 'public' AND c.relkind = 'v' ORDER BY c.relname")) {
    const auto bar = view.find('|');
    out.push_back("view " + view.substr(bar + 1));
    for (const auto& column :
         conn.rows("SELECT attname || ' ' || format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = " +
                   view.substr(0, bar) + " AND attnum > 0 ORDER BY attnum")) {
      out.push_back("  column " + column);
    }
  }
  for (const auto& function : conn.rows(
           "SELECT p.proname || '(' || pg_get_function_arguments(p.oid) || ') returns ' || "
           "pg_get_function_result(p.oid) || ' language ' || l.lanname "
           "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang "
           "WHERE n.nspname = 'public' AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = p.oid "
           "AND d.deptype = 'e')" + query_function_filter() + " ORDER BY 1")) {
    out.push_back("function " + function);
  }
  return out;
}

std::vector<std::string> read_description(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    out.push_back(line);
  }
  return out;
}

namespace {

// "  constraint name def" -> {"constraint", "name"}; other lines -> {"", ""}.
std::pair<std::string, std::string> named_object(const std::string& line) {
  for (const std::string kind : {"constraint", "index"}) {
    const std::string prefix = "  " + kind + " ";
    if (line.rfind(prefix, 0) == 0) {
      const auto end = line.find(' ', prefix.size());
      return {kind, line.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size())};
    }
  }
  return {"", ""};
}

}  // namespace

std::vector<std::string> align_to_expected(const std::vector<std::string>& expected,
                                           const std::vector<std::string>& actual) {
  // Names are unique per table for constraints and per schema for indexes;
  // keyed with the owning table to be safe.
  std::set<std::string> name_only;
  std::string owner;
  for (const auto& line : expected) {
    if (line.rfind("table ", 0) == 0) owner = line;
    const auto [kind, name] = named_object(line);
    if (!kind.empty() && line == "  " + kind + " " + name) name_only.insert(owner + "/" + kind + "/" + name);
  }
  std::vector<std::string> out;
  owner.clear();
  for (const auto& line : actual) {
    if (line.rfind("table ", 0) == 0) owner = line;
    const auto [kind, name] = named_object(line);
    if (!kind.empty() && name_only.contains(owner + "/" + kind + "/" + name)) {
      out.push_back("  " + kind + " " + name);
    } else {
      out.push_back(line);
    }
  }
  return out;
}

std::string line_diff(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  const std::size_t n = expected.size();
  const std::size_t m = actual.size();
  std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = expected[i] == actual[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  std::string context;
  std::string printed_context;
  auto emit = [&](char mark, const std::string& line) {
    if (context != printed_context && line.rfind("table ", 0) != 0 && line.rfind("view ", 0) != 0) {
      out += "  " + context + "\n";
      printed_context = context;
    }
    out += std::string(1, mark) + " " + line + "\n";
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      if (expected[i].rfind("table ", 0) == 0 || expected[i].rfind("view ", 0) == 0) context = expected[i];
      ++i;
      ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      emit('-', expected[i++]);
    } else {
      emit('+', actual[j++]);
    }
  }
  return out;
}

}  // namespace ambrisa::schematest
