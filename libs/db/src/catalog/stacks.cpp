/*
 * Stores ordered groups of assets, each with one primary asset, and reads them back. A stack is a
 * row in stacks plus one stack_assets row per member, whose position keeps the caller's order.
 * Writes check membership themselves: create_stack before it inserts, set_stack_primary inside its
 * UPDATE. Both readers join library_presentation_assets, so they show only the members found
 * there, and every public function limits its work to the given space.
 */
#include "ambrisa/db/catalog/stacks.hpp"

#include <set>

#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// Turns one row of the list_stacks query into a summary; the column names here must match the
// aliases in that query.
std::expected<StackSummary, DbError> read_stack_row(const ambrisa::db::Row& row) {
  ambrisa::db::RowReader r(row);
  StackSummary stack{.stack_id = r.get<Uuid>("stack_id"),
                     .space_id = r.get<Uuid>("space_id"),
                     .primary_asset_id = r.get<Uuid>("primary_asset_id"),
                     .asset_count = r.get<std::int64_t>("asset_count"),
                     .asset_ids = {}};
  // The uuid array travels as its text form "{a,b}".
  const auto ids_text = r.get<std::string>("asset_ids");
  // One test covers all the reads above, so no field may be used before it.
  if (!r.ok()) return std::unexpected(r.error());
  std::string_view rest(ids_text);
  // UUIDs contain no commas, quotes or braces, so cutting at commas is enough. "{a,b}" becomes
  // "a,b", which yields "a" and then "b"; "{}" becomes empty and the loop does not run.
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}') rest = rest.substr(1, rest.size() - 2);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    auto id_text = rest.substr(0, comma);
    auto parsed = Uuid::parse(id_text);
    if (!parsed) {
      return std::unexpected(DbError(ambrisa::db::ClientError::of(ambrisa::db::ClientError::Kind::ColumnDecode,
                                                                  "asset_ids", parsed.error())));
    }
    stack.asset_ids.push_back(*parsed);
    // Without a further comma this was the last id, and there is nothing left to cut off.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return stack;
}

}  // namespace

std::expected<Uuid, DbError> create_stack(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                          const Uuid& primary_asset_id, const std::vector<Uuid>& asset_ids) {
  // The set serves two checks: a smaller size than the list reveals a duplicate, and the primary
  // must be one of the members. {a, b, a} gives 2 against 3 and is refused, as is a list of one.
  const std::set<Uuid> distinct(asset_ids.begin(), asset_ids.end());
  if (asset_ids.size() < 2 || distinct.size() != asset_ids.size() || !distinct.contains(primary_asset_id)) {
    return std::unexpected(DbError(DbErrorCode::InvalidStack));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto owned = (*conn)->query("SELECT count(*) AS count FROM assets WHERE space_id = $1 AND asset_id = ANY($2::uuid[])",
                              {space_id, uuid_array_literal(asset_ids)});
  if (!owned) return std::unexpected(owned.error());
  auto count = (*owned)[0].get<std::int64_t>("count");
  if (!count) return std::unexpected(count.error());
  // The query counts each matching asset once, so this comparison works only because duplicates
  // were refused above. With three ids of which one belongs to another space, the count is 2 and
  // nothing is written.
  if (*count != static_cast<std::int64_t>(asset_ids.size())) {
    return std::unexpected(DbError(DbErrorCode::StackAssetsOutsideSpace));
  }
  const Uuid stack_id = Uuid::random_v4();
  // The stack and its members are committed together, so a failed member insert cannot leave a
  // stack with part of its assets.
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto stack = (*tx)->execute("INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES ($1, $2, $3)",
                              {stack_id, space_id, primary_asset_id});
  if (!stack) return std::unexpected(stack.error());
  // The index becomes the position, from 0 upwards, and the readers sort by it.
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    auto member = (*tx)->execute("INSERT INTO stack_assets (stack_id, asset_id, position) VALUES ($1, $2, $3)",
                                 {stack_id, asset_ids[i], static_cast<std::int32_t>(i)});
    if (!member) return std::unexpected(member.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return stack_id;
}

std::expected<std::vector<StackSummary>, DbError> list_stacks(const ambrisa::db::Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The count and the array cover the same joined rows, so asset_count equals the number of ids
  // even when some members are not presented. A stack with no presented member drops out through
  // the inner joins, which also means array_agg is never null here. stack_id breaks ties between
  // equal creation times.
  auto rows = (*conn)->query(
      "SELECT stack.stack_id, stack.space_id, stack.primary_asset_id, count(member.asset_id)::bigint AS asset_count, "
      "array_agg(member.asset_id ORDER BY member.position)::text AS asset_ids FROM stacks stack JOIN stack_assets "
      "member ON member.stack_id = stack.stack_id JOIN library_presentation_assets asset ON asset.asset_id = "
      "member.asset_id WHERE stack.space_id = $1 GROUP BY stack.stack_id, stack.space_id, stack.primary_asset_id, "
      "stack.created_at ORDER BY stack.created_at, stack.stack_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<StackSummary>(*rows, read_stack_row);
}

std::expected<std::vector<AssetSummary>, DbError> stack_assets(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                              const Uuid& stack_id) {
  // Filled inside the block so that the connection is given up before the pool is passed on to
  // fetch_asset_details.
  std::vector<Uuid> members;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = (*conn)->query(
        "SELECT member.asset_id FROM stacks stack JOIN stack_assets member ON member.stack_id = stack.stack_id JOIN "
        "library_presentation_assets asset ON asset.asset_id = member.asset_id WHERE stack.stack_id = $1 AND "
        "stack.space_id = $2 ORDER BY member.position",
        {stack_id, space_id});
    if (!rows) return std::unexpected(rows.error());
    // No rows can mean an unknown stack, one in another space, or one whose members are all absent
    // from the presentation view; the caller gets StackNotFound for each.
    if (rows->empty()) return std::unexpected(DbError(DbErrorCode::StackNotFound));
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>("asset_id");
      if (!id) return std::unexpected(id.error());
      members.push_back(*id);
    }
  }
  // fetch_asset_details keeps the order of the ids it is given.
  return fetch_asset_details(pool, space_id, members);
}

std::expected<bool, DbError> delete_stack(const ambrisa::db::Pool& pool, const Uuid& space_id, const Uuid& stack_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM stacks WHERE stack_id = $1 AND space_id = $2", {stack_id, space_id});
  if (!deleted) return std::unexpected(deleted.error());
  // False means that no stack with this id exists in this space, which is not treated as an error.
  return *deleted == 1;
}

std::expected<bool, DbError> set_stack_primary(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                               const Uuid& stack_id, const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The membership test is part of the UPDATE, so the primary asset is always checked against the
  // stack in the same statement. False covers both an unknown stack and an asset that is not a
  // member.
  auto updated = (*conn)->execute(
      "UPDATE stacks SET primary_asset_id = $3 WHERE stack_id = $1 AND space_id = $2 AND EXISTS (SELECT 1 FROM "
      "stack_assets member WHERE member.stack_id = $1 AND member.asset_id = $3)",
      {stack_id, space_id, asset_id});
  if (!updated) return std::unexpected(updated.error());
  return *updated == 1;
}

}  // namespace ambrisa::db::catalog
