#pragma once

// The rows every batch routine writes: the operation and one member per
// selected asset with its previous value, the version it reached and whether
// it changed. Shared by the review batches and the curation decisions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct Member {
  platform::Uuid asset_id;
  std::optional<bool> previous_value;
  std::optional<std::int16_t> previous_integer;
  std::optional<std::string> previous_text;
  std::int64_t applied_version = 0;
  bool changed = false;
};

// State "applied" when something changed, else "undone" with undone_at now.
std::expected<void, DbError> insert_operation(Connection& conn, const platform::Uuid& operation_id,
                                              const platform::Uuid& space_id, const std::string& action,
                                              std::optional<bool> target_value,
                                              std::optional<std::int16_t> target_integer,
                                              const std::optional<std::string>& target_text, std::size_t selected,
                                              std::size_t changed);

// All members in one statement from parallel arrays, in the members' order.
std::expected<void, DbError> insert_members(Connection& conn, const platform::Uuid& operation_id,
                                            const std::vector<Member>& members);

}  // namespace ambrisa::db::catalog
