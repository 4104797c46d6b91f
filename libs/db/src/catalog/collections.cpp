/*
 * Keeps ordered collections of assets per space, guarded by a revision number that callers must
 * quote. Changing or deleting an existing collection locks its row and compares that revision
 * first, and an edit raises it by one only when rows changed. Adding, removing and reordering
 * members pass their SQL as a callback to mutate, which owns the transaction, while retitling and
 * deleting open their own. Members are ordered by position with asset_id as the tie-break, and
 * removing and reordering first shift the old positions away through lift_positions before writing
 * dense ones from 0.
 */
#include "ambrisa/db/catalog/collections.hpp"

#include <limits>
#include <set>

#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/asset_state_batches.hpp"
#include "ambrisa/db/spaces.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// The limit is on bytes, not characters, so a title with multi-byte UTF-8 text reaches it sooner.
constexpr std::size_t kMaxTitleBytes = 120;
constexpr std::size_t kMaxBatch = 1000;
constexpr std::uint16_t kMaxPage = 500;

// A member the collection shows: presented, not trashed, with a file that is not missing.
constexpr std::string_view kAvailable =
    " AND asset.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON "
    "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
    "asset.asset_id AND file.state <> 'missing')";

// The query must supply every column named here under exactly these names. An empty cover_asset_id
// is legal, since a collection may have no members; a failure in any column shows up in the single
// check at the end.
std::expected<CollectionSummary, DbError> read_collection_row(const ambrisa::db::Row& row) {
  ambrisa::db::RowReader r(row);
  CollectionSummary collection{.collection_id = r.get<Uuid>("collection_id"),
                               .space_id = r.get<Uuid>("space_id"),
                               .title = r.get<std::string>("title"),
                               .revision = r.get<std::int64_t>("revision"),
                               .item_count = r.get<std::int64_t>("item_count"),
                               .cover_asset_id = r.get<std::optional<Uuid>>("cover_asset_id"),
                               .created_at = r.get<ambrisa::db::Timestamp>("created_at"),
                               .updated_at = r.get<ambrisa::db::Timestamp>("updated_at")};
  if (!r.ok()) return std::unexpected(r.error());
  return collection;
}

// Locks the collection row and checks the caller's revision; the locked revision.
std::expected<std::int64_t, DbError> lock_collection_revision(ambrisa::db::Connection& tx, const Uuid& space_id,
                                                              const Uuid& collection_id,
                                                              std::int64_t expected_revision) {
  // FOR UPDATE holds the row until the transaction ends, so a second writer with the same expected
  // revision waits here, then reads the raised revision and gets a conflict. Called outside a
  // transaction, the lock would be gone as soon as the statement finished.
  auto rows = tx.query("SELECT revision FROM zevir_collections WHERE space_id = $1 AND collection_id = $2 FOR UPDATE",
                       {space_id, collection_id});
  if (!rows) return std::unexpected(rows.error());
  // A collection that belongs to another space is reported as not found too, because the space is
  // part of the lookup.
  if (rows->empty()) return std::unexpected(DbError(DbErrorCode::CollectionNotFound));
  auto revision = (*rows)[0].get<std::int64_t>("revision");
  if (!revision) return std::unexpected(revision.error());
  if (*revision != expected_revision) return std::unexpected(DbError(DbErrorCode::CollectionRevisionConflict));
  return *revision;
}

// Needs the row lock from lock_collection_revision: only because nobody else can raise the
// revision meanwhile is revision + 1 the stored value without reading it back. With changed false,
// both the revision and updated_at stay as they are, so other clients keep a valid revision after
// a no-op.
std::expected<std::int64_t, DbError> bump_collection_revision(ambrisa::db::Connection& tx, const Uuid& collection_id,
                                                              std::int64_t revision, bool changed) {
  if (!changed) return revision;
  auto bumped = tx.execute(
      "UPDATE zevir_collections SET revision = revision + 1, updated_at = now() WHERE collection_id = $1",
      {collection_id});
  if (!bumped) return std::unexpected(bumped.error());
  return revision + 1;
}

std::expected<std::uint16_t, DbError> changed_of(std::uint64_t rows) {
  // The mutation result carries a 16-bit count, so 65535 rows still fit and 65536 is refused
  // instead of wrapping to 0.
  if (rows > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  return static_cast<std::uint16_t>(rows);
}

// The batch of an add or remove: distinct ids in first order, 1 to 1000.
std::expected<std::vector<Uuid>, DbError> collection_batch(const std::vector<Uuid>& ids) {
  // The limits apply after duplicates are dropped: 1500 ids with 900 distinct ones pass, while an
  // empty list is refused.
  std::vector<Uuid> batch = distinct_ids(ids);
  if (batch.empty() || batch.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidCollectionBatch));
  return batch;
}

// Moves every member of the collection above its greatest position, so that
// the positions 0..n-1 can then be written in any row order: the unique
// (collection, position) constraint is checked row by row, not at commit.
std::expected<void, DbError> lift_positions(ambrisa::db::Connection& tx, const Uuid& collection_id) {
  // COALESCE makes an empty collection report 0, so there is always one row to read; the update
  // below then matches nothing.
  auto top = tx.query("SELECT COALESCE(max(position), 0) AS top FROM zevir_collection_assets WHERE collection_id = $1",
                      {collection_id});
  if (!top) return std::unexpected(top.error());
  auto highest = (*top)[0].get<std::int64_t>("top");
  if (!highest) return std::unexpected(highest.error());
  // Every lifted position must stay representable: highest * 2 + 1.
  if (*highest > (std::numeric_limits<std::int64_t>::max() - 1) / 2) {
    return std::unexpected(DbError(DbErrorCode::CollectionPositionOverflow));
  }
  // Shifting by highest + 1 puts each new position above all old ones, so no row can land on one
  // not yet moved. Positions 0, 1, 4 give highest 4 and become 5, 6, 9, which keeps their relative
  // order.
  auto lifted = tx.execute("UPDATE zevir_collection_assets SET position = position + $2 WHERE collection_id = $1",
                           {collection_id, *highest + 1});
  if (!lifted) return std::unexpected(lifted.error());
  return {};
}

// Runs one member edit as lock, work, revision bump and commit, in that order. The work sees the
// collection already locked and its revision confirmed, and must use the connection it is given to
// stay inside the transaction. Any error returns before the commit, and dropping the transaction
// rolls back what the work wrote. Work on 3 rows at revision 7 yields revision 8 and count 3; work
// on 0 rows yields revision 7 and count 0.
template <class Work>
std::expected<CollectionMutationResult, DbError> mutate(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                        const Uuid& collection_id, std::int64_t expected_revision,
                                                        Work&& work) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto locked = lock_collection_revision(**tx, space_id, collection_id, expected_revision);
  if (!locked) return std::unexpected(locked.error());
  // work: the number of rows it changed (0 changes nothing).
  std::expected<std::uint64_t, DbError> changed = work(**tx);
  if (!changed) return std::unexpected(changed.error());
  // The count is narrowed before the commit, so an edit whose size cannot be reported is rolled
  // back rather than stored and then answered with an error.
  auto count = changed_of(*changed);
  if (!count) return std::unexpected(count.error());
  auto revision = bump_collection_revision(**tx, collection_id, *locked, *changed > 0);
  if (!revision) return std::unexpected(revision.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return CollectionMutationResult{collection_id, *revision, *count};
}

}  // namespace

// Length is judged after trimming, so surrounding blanks do not count toward the limit and a title
// of blanks alone gives nullopt. Creating and retitling both go through here and store the trimmed
// text.
std::optional<std::string> collection_title(std::string_view title) {
  std::string trimmed = trim_white_space(title);
  if (trimmed.empty() || trimmed.size() > kMaxTitleBytes) return std::nullopt;
  return trimmed;
}

std::expected<std::vector<CollectionSummary>, DbError> list_collections(const ambrisa::db::Pool& pool,
                                                                       const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Cover and count are correlated subqueries, so a collection without members still gets its row,
  // with a null cover and a count of 0. The creation time alone could tie, hence collection_id as
  // the second sort key to keep the listing stable.
  const std::string sql =
      "SELECT collection.collection_id, collection.space_id, collection.title, collection.revision, "
      "collection.created_at, collection.updated_at, (SELECT member.asset_id FROM zevir_collection_assets member JOIN "
      "library_presentation_assets asset ON asset.asset_id = member.asset_id WHERE member.collection_id = "
      "collection.collection_id ORDER BY member.position, member.asset_id LIMIT 1) AS cover_asset_id, (SELECT "
      "count(*) FROM zevir_collection_assets member JOIN library_presentation_assets asset ON asset.asset_id = "
      "member.asset_id WHERE member.collection_id = collection.collection_id" +
      std::string(kAvailable) +
      ") AS item_count FROM zevir_collections collection WHERE collection.space_id = $1 ORDER BY "
      "collection.created_at, collection.collection_id";
  auto rows = (*conn)->query(sql, {space_id});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<CollectionSummary>(*rows, read_collection_row);
}

std::expected<CollectionAssetPage, DbError> collection_asset_page(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                                  const Uuid& collection_id,
                                                                  const std::optional<CollectionCursor>& after,
                                                                  std::uint16_t limit) {
  // A limit of 0 would keep no row to build the next cursor from, so it is refused along with
  // limits above 500.
  if (limit == 0 || limit > kMaxPage) return std::unexpected(DbError(DbErrorCode::InvalidCollectionPageSize));
  if (after && after->position < 0) return std::unexpected(DbError(DbErrorCode::InvalidCollectionCursor));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Without this lookup an unknown collection would look the same as one with nothing to show,
  // since both give an empty page.
  auto exists = (*conn)->query("SELECT 1 AS found FROM zevir_collections WHERE space_id = $1 AND collection_id = $2",
                               {space_id, collection_id});
  if (!exists) return std::unexpected(exists.error());
  if (exists->empty()) return std::unexpected(DbError(DbErrorCode::CollectionNotFound));
  QueryBuilder query;
  // The shared select list is spliced in behind member.position by cutting its leading "SELECT ".
  // This relies on asset_summary_select() starting with exactly those seven characters.
  query.push("SELECT member.position, ")
      .push(asset_summary_select().substr(std::string_view("SELECT ").size()))
      .push(
          "FROM zevir_collections collection JOIN zevir_collection_assets member ON member.collection_id = "
          "collection.collection_id JOIN library_presentation_assets a ON a.asset_id = member.asset_id JOIN "
          "asset_metadata m ON m.asset_id = a.asset_id WHERE collection.space_id = ")
      .bind(space_id)
      .push(" AND collection.collection_id = ")
      .bind(collection_id)
      .push(
          " AND a.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON "
          "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
          "a.asset_id AND file.state <> 'missing')");
  if (after) {
    // The row comparison matches the ORDER BY below, so the next page starts strictly after the
    // cursor even between equal positions. After (5, X) come members at position 5 with a greater
    // asset_id, then those at position 6 and up. Changing the sort keys means changing this
    // condition and the cursor together.
    query.push(" AND (member.position, member.asset_id) > (").bind(after->position).push("::bigint, ").bind(after->asset_id).push("::uuid)");
  }
  // One row more than asked for is fetched to learn whether another page follows, without a
  // separate count. Widening to 64 bits comes before the addition.
  query.push(" ORDER BY member.position, member.asset_id LIMIT ").bind(static_cast<std::int64_t>(limit) + 1);
  auto rows = (*conn)->query(query.sql(), query.params());
  if (!rows) return std::unexpected(rows.error());
  CollectionAssetPage page;
  // The extra row is never decoded or returned; it only proves that more rows exist.
  const std::size_t kept = std::min<std::size_t>(rows->size(), limit);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto row = (*rows)[i];
    auto position = row.get<std::int64_t>("position");
    if (!position) return std::unexpected(position.error());
    auto asset = decode_asset_row(row);
    if (!asset) return std::unexpected(asset.error());
    // The cursor names the last row kept, not the extra one, because the next page resumes
    // strictly after it. With limit 2 and 3 rows fetched, it is set at i = 1; with 2 rows fetched
    // it stays empty and marks the end. It must be set before the move below, which leaves asset
    // without its contents.
    if (rows->size() > limit && i + 1 == kept) page.next = CollectionCursor{*position, asset->asset_id};
    page.assets.push_back(std::move(*asset));
  }
  return page;
}

// The id is drawn here rather than by the database, so the insert needs to return nothing. The
// title is checked before anything is written.
std::expected<Uuid, DbError> insert_collection(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                               std::string_view title) {
  auto trimmed = collection_title(title);
  if (!trimmed) return std::unexpected(DbError(DbErrorCode::InvalidCollectionTitle));
  // The space is ensured before a connection is acquired here, so this call does not hold one
  // while ensure_space works with the pool.
  if (auto ensured = ambrisa::db::ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  const Uuid id = Uuid::random_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute(
      "INSERT INTO zevir_collections (collection_id, space_id, title) VALUES ($1, $2, $3)", {id, space_id, *trimmed});
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

// Does its own update instead of using mutate, because title and revision can change in one
// statement. A title that is the same after trimming is a success with count 0 and an unchanged
// revision, though a stale expected_revision is still refused.
std::expected<CollectionMutationResult, DbError> retitle_collection(const ambrisa::db::Pool& pool,
                                                                    const Uuid& space_id, const Uuid& collection_id,
                                                                    std::string_view title,
                                                                    std::int64_t expected_revision) {
  auto trimmed = collection_title(title);
  if (!trimmed) return std::unexpected(DbError(DbErrorCode::InvalidCollectionTitle));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto locked = lock_collection_revision(**tx, space_id, collection_id, expected_revision);
  if (!locked) return std::unexpected(locked.error());
  auto changed = (*tx)->execute(
      "UPDATE zevir_collections SET title = $3, revision = revision + 1, updated_at = now()\n"
      "             WHERE space_id = $1 AND collection_id = $2 AND title <> $3",
      {space_id, collection_id, *trimmed});
  if (!changed) return std::unexpected(changed.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  // The row is locked and known to exist, so 0 updated rows can only mean that the title was
  // already equal. For the same reason locked + 1 is the revision the statement stored.
  const bool renamed = *changed == 1;
  return CollectionMutationResult{collection_id, renamed ? *locked + 1 : *locked,
                                  static_cast<std::uint16_t>(renamed ? 1 : 0)};
}

// Returns false for a collection that is not there, so repeating a delete is harmless, whereas an
// existing one with another revision is a conflict. That is why the lookup is written out here:
// lock_collection_revision turns a missing row into an error.
std::expected<bool, DbError> remove_collection(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                               const Uuid& collection_id, std::int64_t expected_revision) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto rows = (*tx)->query(
      "SELECT revision FROM zevir_collections WHERE space_id = $1 AND collection_id = $2 FOR UPDATE",
      {space_id, collection_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) {
    // Nothing was written; the commit just ends the transaction in order before the answer is
    // given.
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return false;
  }
  auto revision = (*rows)[0].get<std::int64_t>("revision");
  if (!revision) return std::unexpected(revision.error());
  if (*revision != expected_revision) return std::unexpected(DbError(DbErrorCode::CollectionRevisionConflict));
  auto deleted = (*tx)->execute("DELETE FROM zevir_collections WHERE space_id = $1 AND collection_id = $2",
                                {space_id, collection_id});
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return *deleted == 1;
}

// Appends the batch behind the present members in the order given. Ids already in the collection
// keep their place and do not count as changes, so adding only known members leaves the revision
// alone.
std::expected<CollectionMutationResult, DbError> add_collection_members(const ambrisa::db::Pool& pool,
                                                                        const Uuid& space_id,
                                                                        const Uuid& collection_id,
                                                                        const std::vector<Uuid>& asset_ids,
                                                                        std::int64_t expected_revision) {
  auto batch = collection_batch(asset_ids);
  if (!batch) return std::unexpected(batch.error());
  return mutate(pool, space_id, collection_id, expected_revision,
                [&](ambrisa::db::Connection& tx) -> std::expected<std::uint64_t, DbError> {
                  const std::string ids = uuid_array_literal(*batch);
                  auto owned = tx.query(
                      "SELECT count(*) AS count FROM assets WHERE space_id = $1 AND asset_id = ANY($2::uuid[])",
                      {space_id, ids});
                  if (!owned) return std::unexpected(owned.error());
                  auto count = (*owned)[0].get<std::int64_t>("count");
                  if (!count) return std::unexpected(count.error());
                  // Each distinct id must match one asset of this space, so a single foreign or
                  // unknown id refuses the whole batch. The comparison works only because
                  // collection_batch removed duplicates: ANY matches a row once however often its
                  // id is listed.
                  if (*count != static_cast<std::int64_t>(batch->size())) {
                    return std::unexpected(DbError(DbErrorCode::CollectionAssetsOutsideSpace));
                  }
                  // An empty collection starts at 0. The collection lock taken by mutate keeps
                  // another edit made through it from claiming the same positions between this
                  // read and the insert.
                  auto next = tx.query(
                      "SELECT COALESCE(max(position) + 1, 0) AS next FROM zevir_collection_assets WHERE "
                      "collection_id = $1",
                      {collection_id});
                  if (!next) return std::unexpected(next.error());
                  auto start = (*next)[0].get<std::int64_t>("next");
                  if (!start) return std::unexpected(start.error());
                  std::string positions = "{";
                  for (std::size_t k = 0; k < batch->size(); ++k) {
                    const auto offset = static_cast<std::int64_t>(k);
                    // Tested by subtraction, because start + offset could itself overflow, which
                    // is undefined for signed integers.
                    if (*start > std::numeric_limits<std::int64_t>::max() - offset) {
                      return std::unexpected(DbError(DbErrorCode::CollectionPositionOverflow));
                    }
                    if (k > 0) positions.push_back(',');
                    positions += std::to_string(*start + offset);
                  }
                  positions.push_back('}');
                  // unnest pairs the two arrays by index, so ids and positions must stay equally
                  // long and in the same order. A skipped conflict leaves a gap: with start 5 and
                  // ids A, B, C where B is already a member, A gets 5, C gets 7 and the count is
                  // 2. Gaps do no harm, as only the order matters to readers.
                  auto inserted = tx.execute(
                      "INSERT INTO zevir_collection_assets (collection_id, space_id, asset_id, position)\n"
                      "SELECT $1, $2, member.asset_id, member.position\n"
                      "FROM unnest($3::uuid[], $4::bigint[]) AS member(asset_id, position)\n"
                      "ON CONFLICT (collection_id, asset_id) DO NOTHING",
                      {collection_id, space_id, ids, positions});
                  if (!inserted) return std::unexpected(inserted.error());
                  return static_cast<std::uint64_t>(*inserted);
                });
}

// Ids that are not members are ignored, so a batch may name them freely; the reported count covers
// the rows deleted and not the survivors renumbered afterwards.
std::expected<CollectionMutationResult, DbError> remove_collection_members(const ambrisa::db::Pool& pool,
                                                                           const Uuid& space_id,
                                                                           const Uuid& collection_id,
                                                                           const std::vector<Uuid>& asset_ids,
                                                                           std::int64_t expected_revision) {
  auto batch = collection_batch(asset_ids);
  if (!batch) return std::unexpected(batch.error());
  return mutate(pool, space_id, collection_id, expected_revision,
                [&](ambrisa::db::Connection& tx) -> std::expected<std::uint64_t, DbError> {
                  auto deleted = tx.execute(
                      "DELETE FROM zevir_collection_assets\nWHERE collection_id = $1 AND asset_id = ANY($2::uuid[])",
                      {collection_id, uuid_array_literal(*batch)});
                  if (!deleted) return std::unexpected(deleted.error());
                  // With no row deleted the positions are left alone, and the 0 tells mutate to
                  // keep the revision.
                  if (*deleted == 0) return 0;
                  if (auto lifted = lift_positions(tx, collection_id); !lifted) return std::unexpected(lifted.error());
                  // row_number starts at 1, hence the minus 1 to get positions from 0. Deleting
                  // the member at 1 from 0, 1, 2 leaves 0 and 2, which are lifted to 3 and 5 and
                  // end as 0 and 1. Without the lift, a new position could hit a row still waiting
                  // for its update.
                  auto renumbered = tx.execute(
                      "WITH ordered AS (\n"
                      "SELECT asset_id, row_number() OVER (ORDER BY position, asset_id) - 1 AS next_position\n"
                      "FROM zevir_collection_assets WHERE collection_id = $1\n"
                      ")\n"
                      "UPDATE zevir_collection_assets member SET position = ordered.next_position\n"
                      "FROM ordered WHERE member.collection_id = $1 AND member.asset_id = ordered.asset_id",
                      {collection_id});
                  if (!renumbered) return std::unexpected(renumbered.error());
                  return static_cast<std::uint64_t>(*deleted);
                });
}

// Takes the complete new order, not a partial move. The members read here include those that
// collection_asset_page leaves out, such as trashed assets, so ordered_ids must name them as well.
std::expected<CollectionMutationResult, DbError> reorder_collection_members(const ambrisa::db::Pool& pool,
                                                                            const Uuid& space_id,
                                                                            const Uuid& collection_id,
                                                                            const std::vector<Uuid>& ordered_ids,
                                                                            std::int64_t expected_revision) {
  // Duplicates are refused rather than dropped, since a repeated id makes the wanted order
  // ambiguous. The membership check further down also depends on the ids being distinct.
  if (distinct_ids(ordered_ids).size() != ordered_ids.size()) {
    return std::unexpected(DbError(DbErrorCode::InvalidCollectionOrder));
  }
  return mutate(pool, space_id, collection_id, expected_revision,
                [&](ambrisa::db::Connection& tx) -> std::expected<std::uint64_t, DbError> {
                  auto rows = tx.query(
                      "SELECT asset_id FROM zevir_collection_assets WHERE collection_id = $1 ORDER BY position, "
                      "asset_id",
                      {collection_id});
                  if (!rows) return std::unexpected(rows.error());
                  std::vector<Uuid> current;
                  for (const auto& row : *rows) {
                    auto id = row.get<Uuid>("asset_id");
                    if (!id) return std::unexpected(id.error());
                    current.push_back(*id);
                  }
                  if (current.size() != ordered_ids.size()) {
                    return std::unexpected(DbError(DbErrorCode::InvalidCollectionOrder));
                  }
                  // The same order again is a success without a new revision; an empty list for an
                  // empty collection ends here too.
                  if (current == ordered_ids) return 0;
                  const std::set<Uuid> given(ordered_ids.begin(), ordered_ids.end());
                  // With equal sizes and distinct ids, finding each current member in the given
                  // set proves that both sets are the same. Current A, B, C against A, B, D passes
                  // the size check but fails on C.
                  for (const auto& member : current) {
                    if (!given.contains(member)) return std::unexpected(DbError(DbErrorCode::InvalidCollectionOrder));
                  }
                  // A direct swap of positions 0 and 1 would break the unique constraint at the
                  // first row updated, so the old range is vacated first.
                  if (auto lifted = lift_positions(tx, collection_id); !lifted) return std::unexpected(lifted.error());
                  std::string positions = "{";
                  for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
                    if (i > 0) positions.push_back(',');
                    positions += std::to_string(i);
                  }
                  positions.push_back('}');
                  auto placed = tx.execute(
                      "UPDATE zevir_collection_assets member SET position = ordered.position\n"
                      "FROM unnest($1::uuid[], $2::bigint[]) AS ordered(asset_id, position)\n"
                      "WHERE member.collection_id = $3 AND member.asset_id = ordered.asset_id",
                      {uuid_array_literal(ordered_ids), positions, collection_id});
                  if (!placed) return std::unexpected(placed.error());
                  // Every member counts as changed, even one that ends up at its former position,
                  // because all rows were rewritten.
                  return static_cast<std::uint64_t>(current.size());
                });
}

}  // namespace ambrisa::db::catalog
