#pragma once

// Memories: look-backs derived on demand from the visible assets of a space,
// the same calendar day (on this day) or the same month (month highlights) in
// earlier years. Only the user's dismissals are stored.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MemoryRecord {
  std::string kind;  // "on_this_day" or "month_highlights"
  std::string memory_key;
  std::string title;
  std::int64_t asset_count = 0;
  platform::Uuid cover_asset_id;
  Timestamp start_at{};
  Timestamp end_at{};
  std::optional<bool> permanently_hidden;  // none without a dismissal
  std::optional<std::string> hidden_until;  // YYYY-MM-DD
  bool hidden = false;
};

// At most 48 memories of `today` (YYYY-MM-DD): day memories first, then
// newest start, then key; hidden ones only with `include_hidden`.
std::expected<std::vector<MemoryRecord>, DbError> list_memories(const Pool& pool, const platform::Uuid& space_id,
                                                                const std::string& today, bool include_hidden);

// One page of a memory of today's list (hidden ones included), newest
// timeline time first, after the asset `after`. MemoryNotFound for a key not
// in the list or not readable; InvalidPageSize outside 1 to 500.
std::expected<std::vector<AssetSummary>, DbError> list_memory_assets(const Pool& pool, const platform::Uuid& space_id,
                                                                     const std::string& memory_key,
                                                                     const std::optional<platform::Uuid>& after,
                                                                     std::uint16_t limit, const std::string& today);

// "year" (hidden until today plus 12 months), "permanent" or "restore" on a
// memory of today's list; MemoryNotFound, then InvalidMemoryAction.
std::expected<void, DbError> set_memory_dismissal(const Pool& pool, const platform::Uuid& space_id,
                                                  const std::string& memory_key, const std::string& action,
                                                  const std::string& today);

}  // namespace ambrisa::db::catalog
