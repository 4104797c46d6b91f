#pragma once

// One statement on a pooled connection, its rows read into records; the first
// row that cannot be read fails the whole list.
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

template <class T, class Decode>
std::expected<std::vector<T>, DbError> query_rows(const Pool& pool, std::string_view sql, const Params& params,
                                                  Decode decode) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return read_rows<T>(*rows, decode);
}

}  // namespace ambrisa::db::catalog
