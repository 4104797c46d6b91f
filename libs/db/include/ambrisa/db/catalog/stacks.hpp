#pragma once

// Stacks: two or more assets of a space under one primary asset; an asset is
// in at most one stack. Members keep the order in which the stack was made.
#include <cstdint>
#include <expected>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct StackSummary {
  ambrisa::platform::Uuid stack_id;
  ambrisa::platform::Uuid space_id;
  ambrisa::platform::Uuid primary_asset_id;
  // The presented members (media-group companions left out), in position order.
  std::int64_t asset_count = 0;
  std::vector<ambrisa::platform::Uuid> asset_ids;
};

// A new stack of the listed assets at positions 0, 1, ... in the order given;
// the primary must be among at least two distinct ids, all assets of the space.
std::expected<ambrisa::platform::Uuid, ambrisa::db::DbError> create_stack(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& primary_asset_id, const std::vector<ambrisa::platform::Uuid>& asset_ids);

// The space's stacks with at least one presented member, oldest first.
std::expected<std::vector<StackSummary>, ambrisa::db::DbError> list_stacks(const ambrisa::db::Pool& pool,
                                                                          const ambrisa::platform::Uuid& space_id);

// The asset cards of the stack's presented members in position order; "stack
// was not found in this Space" when the space has no such stack or it has no
// presented member.
std::expected<std::vector<AssetSummary>, ambrisa::db::DbError> stack_assets(const ambrisa::db::Pool& pool,
                                                                           const ambrisa::platform::Uuid& space_id,
                                                                           const ambrisa::platform::Uuid& stack_id);

std::expected<bool, ambrisa::db::DbError> delete_stack(const ambrisa::db::Pool& pool,
                                                       const ambrisa::platform::Uuid& space_id,
                                                       const ambrisa::platform::Uuid& stack_id);
// True when the asset is a member of the space's stack and is now its primary.
std::expected<bool, ambrisa::db::DbError> set_stack_primary(const ambrisa::db::Pool& pool,
                                                            const ambrisa::platform::Uuid& space_id,
                                                            const ambrisa::platform::Uuid& stack_id,
                                                            const ambrisa::platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog
