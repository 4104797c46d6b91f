#pragma once

// One statement on a pooled connection, its rows read into records by a row
// reader: the shape of most single reads of the catalog.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

// The record of the statement's one row, or none when it returns no row.
template <class T, class ReadRow>
std::expected<std::optional<T>, DbError> fetch_optional_record(const Pool& pool, std::string_view sql,
                                                               const Params& params, ReadRow&& read_row) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_optional(sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>{};
  std::expected<T, DbError> record = read_row(**row);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

// Every row's record, in the statement's order; the first failing row fails the read.
template <class T, class ReadRow>
std::expected<std::vector<T>, DbError> fetch_records(const Pool& pool, std::string_view sql, const Params& params,
                                                     ReadRow&& read_row) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows = (*connection)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return read_rows<T>(*rows, read_row);
}

}  // namespace ambrisa::db::catalog
