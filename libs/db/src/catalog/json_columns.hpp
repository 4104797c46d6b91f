#pragma once

// JSON values into and out of jsonb columns of the edit and phone tables.
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/json/format.hpp"

namespace ambrisa::db::catalog::json_columns {

inline Json param(const nlohmann::json& value) { return Json{json::to_text(value)}; }

// The server's own jsonb text always parses; anything else is reported as a
// decode failure of the column.
inline std::expected<nlohmann::json, DbError> parse(const Json& stored, std::string_view column) {
  auto value = nlohmann::json::parse(stored.text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(
        DbError(ClientError::of(ClientError::Kind::ColumnDecode, std::string(column), "invalid JSON text")));
  }
  return value;
}

}  // namespace ambrisa::db::catalog::json_columns
