/*
 * Changes the rating, pick state, color label, favorite, archive or trash state of assets and
 * records batch changes so that they can be undone. A batch goes through one transaction: the
 * selection is made distinct, the asset rows are locked, an operation row and one member row per
 * asset are written, and only assets that differ from the target are updated. The link between
 * batch and undo is organization_version: each change raises it by one, the member row keeps the
 * number reached, and undo restores an asset only while that number still stands. The single-asset
 * setters share the validation and the version step but record no operation.
 */
#include "ambrisa/db/catalog/asset_state_batches.hpp"

#include <set>

#include <algorithm>
#include <array>
#include <string_view>

#include "ambrisa/db/catalog/review_texts.hpp"
#include "batch_records.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Param;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// Applies to the distinct selection and, for favorite, archive and trash, once more after
// companions are added. It also keeps the member counts well inside the uint16 fields of the
// results.
constexpr std::size_t kMaxBatch = 500;
constexpr std::size_t kMaxColorLabel = 64;
constexpr std::array<std::string_view, 3> kPickStates{"unflagged", "picked", "rejected"};

// Checks the values before a connection is taken. At least one of the two must be set; both
// together pass here, which the single-asset setter uses, while the batch entry point narrows it
// to exactly one. The rating is unsigned, so testing for more than 5 is enough to hold it to 0
// through 5.
std::expected<void, DbError> check_review_state(std::optional<std::uint8_t> rating,
                                                const std::optional<std::string>& pick_state) {
  if (!rating && !pick_state) return std::unexpected(DbError(DbErrorCode::InvalidReviewUpdate));
  if (rating && *rating > 5) return std::unexpected(DbError(DbErrorCode::InvalidRating));
  if (pick_state && std::find(kPickStates.begin(), kPickStates.end(), std::string_view(*pick_state)) == kPickStates.end()) {
    return std::unexpected(DbError(DbErrorCode::InvalidPickState, *pick_state));
  }
  return {};
}

// Sorted by their bytes, without repeats; 1 to 500 of them.
std::expected<std::vector<Uuid>, DbError> distinct_selection(std::vector<Uuid> ids) {
  // The sort has to come first because std::unique only drops neighbours that are equal. The size
  // is tested after that, so 600 ids with 200 repeats count as 400 and pass.
  std::sort(ids.begin(), ids.end(), [](const Uuid& a, const Uuid& b) { return a.bytes() < b.bytes(); });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  return ids;
}

// Writes a PostgreSQL array literal: the integers 1, absent, 3 become {1,NULL,3}, and an empty
// vector becomes {}. Nothing is escaped here, so show must return text that is already valid as an
// array element, with quotes where the value could contain commas, braces or quotes.
template <class T, class Show>
std::string array_literal(const std::vector<T>& values, Show show) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += show(values[i]);
  }
  out.push_back('}');
  return out;
}

// An absent value becomes the bare word NULL, which PostgreSQL reads as a null element. A present
// value is put in quotes even when it is empty or spells NULL itself, so it stays text.
std::string optional_literal(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string quoted = "\"";
  for (char c : *value) {
    // Inside a quoted array element a quote or a backslash needs a backslash before it; a"b is
    // written as "a\"b". Without this, such a text would end the element early or lose a
    // character.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string bool_literal(bool value) { return value ? "t" : "f"; }

}  // namespace

// Writes all members with one statement by passing one array per column and letting unnest zip
// them back into rows. Position i of each array has to describe the same member, so the arrays are
// all built from members in its given order. The previous_* field that does not belong to the
// action is sent as NULL.
std::expected<void, DbError> insert_members(ambrisa::db::Connection& conn, const Uuid& operation_id,
                                            const std::vector<Member>& members) {
  std::vector<Uuid> ids;
  for (const Member& m : members) ids.push_back(m.asset_id);
  auto inserted = conn.execute(
      "INSERT INTO asset_batch_operation_members (operation_id, asset_id, previous_value, previous_integer, "
      "previous_text, applied_version, changed) SELECT $1, member.asset_id, member.previous_value, "
      "member.previous_integer, member.previous_text, member.applied_version, member.changed FROM "
      "unnest($2::uuid[], $3::boolean[], $4::smallint[], $5::text[], $6::bigint[], $7::boolean[]) AS "
      "member(asset_id, previous_value, previous_integer, previous_text, applied_version, changed)",
      {operation_id, uuid_array_literal(ids),
       array_literal(members, [](const Member& m) { return m.previous_value ? bool_literal(*m.previous_value) : "NULL"; }),
       array_literal(members,
                     [](const Member& m) { return m.previous_integer ? std::to_string(*m.previous_integer) : "NULL"; }),
       array_literal(members, [](const Member& m) { return optional_literal(m.previous_text); }),
       array_literal(members, [](const Member& m) { return std::to_string(m.applied_version); }),
       array_literal(members, [](const Member& m) { return bool_literal(m.changed); })});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Writes the operation row that the member rows refer to by operation_id. The callers set just one
// of the three targets, and undo later picks the column to read by the action.
std::expected<void, DbError> insert_operation(ambrisa::db::Connection& conn, const Uuid& operation_id,
                                              const Uuid& space_id, const std::string& action,
                                              std::optional<bool> target_value,
                                              std::optional<std::int16_t> target_integer,
                                              const std::optional<std::string>& target_text, std::size_t selected,
                                              std::size_t changed) {
  // A batch that changed nothing is stored as already undone, and the CASE gives it an undone_at
  // at once; for an applied batch the CASE has no ELSE and yields NULL. Such an empty batch stays
  // on record but is neither offered by latest_undoable_batch_operation nor accepted by
  // undo_batch_asset_state.
  const std::string state = changed > 0 ? "applied" : "undone";
  auto inserted = conn.execute(
      "INSERT INTO asset_batch_operations (operation_id, space_id, action, target_value, target_integer, "
      "target_text, state, selected_count, changed_count, undone_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
      "CASE WHEN $7 = 'undone' THEN now() END)",
      {operation_id, space_id, action, target_value, target_integer, target_text, state,
       static_cast<std::int32_t>(selected), static_cast<std::int32_t>(changed)});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Adds the other half of each media group that a selected asset belongs to. The recursion steps
// from an asset to its partner, and UNION drops ids already found, which is what ends it: A leads
// to B, B leads back to A, and no new row remains. Ids without a group come back unchanged, and so
// do ids from outside the space, because only the groups are filtered by space; callers must still
// check the assets themselves.
std::expected<std::vector<Uuid>, DbError> expand_media_group_selection(ambrisa::db::Connection& conn,
                                                                      const Uuid& space_id,
                                                                      const std::vector<Uuid>& ids) {
  auto rows = conn.query(
      "WITH RECURSIVE expanded(asset_id) AS ( SELECT selected.asset_id FROM unnest($2::uuid[]) AS "
      "selected(asset_id) UNION SELECT CASE WHEN media_group.primary_asset_id = expanded.asset_id THEN "
      "media_group.companion_asset_id ELSE media_group.primary_asset_id END FROM expanded JOIN media_groups "
      "media_group ON media_group.space_id = $1 AND expanded.asset_id IN (media_group.primary_asset_id, "
      "media_group.companion_asset_id) ) SELECT asset_id FROM expanded ORDER BY asset_id",
      {space_id, uuid_array_literal(ids)});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<Uuid>(*rows, [](const ambrisa::db::Row& row) { return row.get<Uuid>("asset_id"); });
}

// Keeps the first occurrence of each id and the order of the input, so b, a, b gives b, a. This
// differs from distinct_selection, which sorts and also enforces the batch size.
std::vector<Uuid> distinct_ids(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  std::set<Uuid> seen;
  for (const Uuid& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Counts the matching rows and compares the count with the number of ids, so the ids must be
// distinct: the same id given twice matches one row, and 1 against 2 reports
// BatchAssetsOutsideSpace. An empty list passes. The rows are not locked, so the answer holds only
// as far as the caller's transaction guards it.
std::expected<void, DbError> require_assets_in_space(ambrisa::db::Connection& conn, const Uuid& space_id,
                                                     const std::vector<Uuid>& ids) {
  auto owned = conn.query("SELECT count(*) AS count FROM assets WHERE space_id = $1 AND asset_id = ANY($2::uuid[])",
                          {space_id, uuid_array_literal(ids)});
  if (!owned) return std::unexpected(owned.error());
  auto owned_count = (*owned)[0].get<std::int64_t>("count");
  if (!owned_count) return std::unexpected(owned_count.error());
  if (*owned_count != static_cast<std::int64_t>(ids.size())) {
    return std::unexpected(DbError(DbErrorCode::BatchAssetsOutsideSpace));
  }
  return {};
}

std::string uuid_array_literal(const std::vector<Uuid>& ids) {
  return array_literal(ids, [](const Uuid& id) { return id.to_string(); });
}

// Sets the rating, the pick state or both on one asset. Returns true if the row changed and false
// both when it already held the values and when no such asset exists in the space; callers cannot
// tell these two apart.
std::expected<bool, DbError> set_asset_review_state(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                    const Uuid& asset_id, std::optional<std::uint8_t> rating,
                                                    const std::optional<std::string>& pick_state) {
  if (auto checked = check_review_state(rating, pick_state); !checked) return std::unexpected(checked.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // An absent rating is bound as NULL, and COALESCE then keeps the stored value. The WHERE clause
  // lets the update through only if a given value differs, so setting rating 3 on an asset that
  // has 3 leaves organization_version alone and does not make an earlier batch look overtaken.
  std::optional<std::int16_t> rating_value;
  if (rating) rating_value = static_cast<std::int16_t>(*rating);
  auto changed = (*conn)->execute(
      "UPDATE assets SET rating = COALESCE($3, rating), pick_state = COALESCE($4, pick_state), "
      "organization_version = organization_version + 1 WHERE space_id = $1 AND asset_id = $2 AND "
      "(($3::smallint IS NOT NULL AND rating IS DISTINCT FROM $3) OR ($4::text IS NOT NULL AND pick_state IS "
      "DISTINCT FROM $4))",
      {space_id, asset_id, rating_value, pick_state});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

namespace {

// One review column of the batch actions that are not widened to media groups.
struct ReviewColumn {
  // Stored in the operation row; undo looks it up in kRestores, so both spellings must agree.
  std::string_view action;
  // Pasted into the SELECT text and used again to read the row, so it has to be a fixed column
  // name and never input.
  std::string_view column;
  // Takes the ids as $1 and the new value as $2. It has no space filter of its own and relies on
  // being given only ids that came from the locked, space-filtered SELECT.
  std::string_view update;
};
constexpr ReviewColumn kRatingColumn{"rating", "rating",
                                     "UPDATE assets SET rating = $2, organization_version = organization_version + 1 "
                                     "WHERE asset_id = ANY($1::uuid[])"};
constexpr ReviewColumn kPickColumn{"pick", "pick_state",
                                   "UPDATE assets SET pick_state = $2, organization_version = organization_version + 1 "
                                   "WHERE asset_id = ANY($1::uuid[])"};
constexpr ReviewColumn kColorLabelColumn{
    "color_label", "color_label",
    "UPDATE assets SET color_label = $2, organization_version = organization_version + 1 WHERE asset_id = "
    "ANY($1::uuid[])"};

// The batch transaction of a rating (target_integer) or a text column
// (target_text): lock the rows in id order, record every member with its
// previous value and the version it reaches, change those that differ.
std::expected<BatchOperationResult, DbError> run_review_batch(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                              const std::vector<Uuid>& asset_ids,
                                                              const ReviewColumn& target,
                                                              std::optional<std::int16_t> target_integer,
                                                              const std::optional<std::string>& target_text) {
  // Distinct ids are needed for the row count test below, where each id must match exactly one
  // row.
  auto ids = distinct_selection(asset_ids);
  if (!ids) return std::unexpected(ids.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE holds the rows until the transaction ends, so the previous values and versions
  // recorded below are still true when the update runs. Taking the locks in id order keeps two
  // overlapping batches from each waiting for a row the other holds.
  std::string select = "SELECT asset_id, ";
  select.append(target.column)
      .append(", organization_version FROM assets WHERE space_id = $1 AND asset_id = ANY($2::uuid[]) ORDER BY "
              "asset_id FOR UPDATE");
  auto rows = (*tx)->query(select, {space_id, uuid_array_literal(*ids)});
  if (!rows) return std::unexpected(rows.error());
  // Fewer rows than ids means that some asset is unknown or lies in another space. The whole batch
  // is refused then, before anything is written.
  if (rows->size() != ids->size()) return std::unexpected(DbError(DbErrorCode::BatchAssetsOutsideSpace));
  const Uuid operation_id = Uuid::random_v4();
  std::vector<Member> members;
  std::vector<Uuid> changed_ids;
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    auto version = row.get<std::int64_t>("organization_version");
    if (!id) return std::unexpected(id.error());
    if (!version) return std::unexpected(version.error());
    // Starts out as an unchanged member at its current version; the fields below are filled in
    // according to the kind of target.
    Member m{*id, std::nullopt, std::nullopt, std::nullopt, *version, false};
    if (target_integer) {
      auto current = row.get<std::int16_t>(target.column);
      if (!current) return std::unexpected(current.error());
      m.previous_integer = *current;
      m.changed = *current != *target_integer;
    } else {
      auto current = row.get<std::string>(target.column);
      if (!current) return std::unexpected(current.error());
      // The comparison has to come before the move in the next statement, which empties current.
      m.changed = *current != *target_text;
      m.previous_text = std::move(*current);
    }
    // Predicts the version that the update's own + 1 will produce, for example 7 becomes 8. If an
    // update ever raised the version by another amount, undo would find no match and count the
    // asset as conflicted. Unchanged assets keep their present version and are recorded with
    // changed false.
    if (m.changed) {
      ++m.applied_version;
      changed_ids.push_back(m.asset_id);
    }
    members.push_back(std::move(m));
  }
  const std::string action(target.action);
  // The operation row goes in ahead of the member rows that carry its id.
  if (auto inserted = insert_operation(**tx, operation_id, space_id, action, std::nullopt, target_integer, target_text,
                                       members.size(), changed_ids.size());
      !inserted) {
    return std::unexpected(inserted.error());
  }
  if (!changed_ids.empty()) {
    // One of the two targets is set; the text is dereferenced only when the integer is absent, so
    // callers must pass one of them.
    ambrisa::db::Param value = target_integer ? ambrisa::db::Param(*target_integer) : ambrisa::db::Param(*target_text);
    auto updated = (*tx)->execute(target.update, {uuid_array_literal(changed_ids), value});
    if (!updated) return std::unexpected(updated.error());
  }
  if (auto inserted = insert_members(**tx, operation_id, members); !inserted) return std::unexpected(inserted.error());
  // Operation, asset changes and members become visible together here; each earlier return leaves
  // the transaction uncommitted.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return BatchOperationResult{operation_id, action, std::nullopt, static_cast<std::uint16_t>(members.size()),
                              static_cast<std::uint16_t>(changed_ids.size())};
}

}  // namespace

// Exactly one of rating and pick state may be given, because an operation records a single action
// with a single target. Equal has_value results mean both or neither, and either is refused before
// the values themselves are checked.
std::expected<BatchOperationResult, DbError> apply_batch_review_state(const ambrisa::db::Pool& pool,
                                                                      const Uuid& space_id,
                                                                      const std::vector<Uuid>& asset_ids,
                                                                      std::optional<std::uint8_t> rating,
                                                                      const std::optional<std::string>& pick_state) {
  if (rating.has_value() == pick_state.has_value()) return std::unexpected(DbError(DbErrorCode::InvalidReviewUpdate));
  if (auto checked = check_review_state(rating, pick_state); !checked) return std::unexpected(checked.error());
  if (rating) {
    return run_review_batch(pool, space_id, asset_ids, kRatingColumn, static_cast<std::int16_t>(*rating), std::nullopt);
  }
  return run_review_batch(pool, space_id, asset_ids, kPickColumn, std::nullopt, pick_state);
}

std::expected<BatchOperationResult, DbError> apply_batch_color_label(const ambrisa::db::Pool& pool,
                                                                     const Uuid& space_id,
                                                                     const std::vector<Uuid>& asset_ids,
                                                                     std::string_view color_label) {
  // The normalized text is both written to the assets and stored as the target, so undo can
  // compare the two for equality.
  auto label = normalize_color_label(color_label);
  if (!label) return std::unexpected(label.error());
  return run_review_batch(pool, space_id, asset_ids, kColorLabelColumn, std::nullopt, *label);
}

// Shared by the single and the batch setter, so both store a label in the same form. Whatever
// makes trimmed_text_within refuse the text is reported as InvalidColorLabel.
std::expected<std::string, DbError> normalize_color_label(std::string_view text) {
  auto label = trimmed_text_within(text, kMaxColorLabel, true);
  if (!label) return std::unexpected(DbError(DbErrorCode::InvalidColorLabel));
  return std::move(*label);
}

// Returns false when the asset already has the normalized label or is not in the space; in both
// cases the version stays as it was.
std::expected<bool, DbError> set_asset_color_label(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                   const Uuid& asset_id, std::string_view color_label) {
  auto label = normalize_color_label(color_label);
  if (!label) return std::unexpected(label.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE assets SET color_label = $3, organization_version = organization_version + 1 WHERE space_id = $1 AND "
      "asset_id = $2 AND color_label IS DISTINCT FROM $3",
      {space_id, asset_id, *label});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Finds the newest batch of the space that undo would accept. The operation id breaks ties between
// equal creation times, so repeated calls agree on one. Having none is not an error and gives an
// empty optional.
std::expected<std::optional<UndoableBatchOperation>, DbError> latest_undoable_batch_operation(
    const ambrisa::db::Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT operation_id, action, target_value, target_integer, target_text, changed_count, created_at FROM "
      "asset_batch_operations WHERE space_id = $1 AND state = 'applied' AND changed_count > 0 ORDER BY created_at "
      "DESC, operation_id DESC LIMIT 1",
      {space_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<UndoableBatchOperation>{};
  const ambrisa::db::Row& r = **row;
  UndoableBatchOperation op;
  auto id = r.get<Uuid>("operation_id");
  auto action = r.get<std::string>("action");
  auto value = r.get<std::optional<bool>>("target_value");
  auto integer = r.get<std::optional<std::int16_t>>("target_integer");
  auto text = r.get<std::optional<std::string>>("target_text");
  auto changed = r.get<std::int32_t>("changed_count");
  auto created = r.get<ambrisa::db::Timestamp>("created_at");
  if (!id) return std::unexpected(id.error());
  if (!action) return std::unexpected(action.error());
  if (!value) return std::unexpected(value.error());
  if (!integer) return std::unexpected(integer.error());
  if (!text) return std::unexpected(text.error());
  if (!changed) return std::unexpected(changed.error());
  if (!created) return std::unexpected(created.error());
  // The column is read as a 32-bit integer but the result carries 16 bits, so a value such as
  // 70000 is reported instead of being cut to 4464 by the cast.
  if (*changed < 0 || *changed > 65535) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  return UndoableBatchOperation{*id, std::move(*action), *value, *integer, std::move(*text),
                                static_cast<std::uint16_t>(*changed), *created};
}

// Works like run_review_batch but for yes/no states, and carries the selection over to media group
// partners so that both halves change together. The counts in the result therefore include assets
// the caller did not name.
std::expected<BatchOperationResult, DbError> apply_asset_state_batch(const ambrisa::db::Pool& pool,
                                                                     const Uuid& space_id,
                                                                     const std::vector<Uuid>& asset_ids,
                                                                     const std::string& action, bool target) {
  // The trash update below can only set trashed_at, so taking assets out of the trash is not
  // offered as a batch target.
  if (action == "trash" && !target) return std::unexpected(DbError(DbErrorCode::InvalidBatchTarget));
  auto ids = distinct_selection(asset_ids);
  if (!ids) return std::unexpected(ids.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto widened = expand_media_group_selection(**tx, space_id, *ids);
  if (!widened) return std::unexpected(widened.error());
  // Widening can push an accepted selection over the limit: 300 assets that each bring a companion
  // make 600 and are refused.
  if (widened->size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  // Trash is stored as a time, so the query turns it into a boolean and all three states can be
  // compared with target in the same way.
  auto rows = (*tx)->query(
      "SELECT asset_id, is_favorite, is_archived, trashed_at IS NOT NULL AS is_trashed, organization_version FROM "
      "assets WHERE space_id = $1 AND asset_id = ANY($2::uuid[]) ORDER BY asset_id FOR UPDATE",
      {space_id, uuid_array_literal(*widened)});
  if (!rows) return std::unexpected(rows.error());
  // Also catches selected ids from outside the space, which the widening passes through.
  if (rows->size() < widened->size()) return std::unexpected(DbError(DbErrorCode::BatchAssetsOutsideSpace));
  // Trash is the last branch here and in the choice of the update, so a new action needs a branch
  // in both places and an entry in kRestores.
  const std::string_view column = action == "favorite" ? "is_favorite" : action == "archive" ? "is_archived" : "is_trashed";
  const Uuid operation_id = Uuid::random_v4();
  std::vector<Member> members;
  std::vector<Uuid> changed_ids;
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    auto previous = row.get<bool>(column);
    auto version = row.get<std::int64_t>("organization_version");
    if (!id) return std::unexpected(id.error());
    if (!previous) return std::unexpected(previous.error());
    if (!version) return std::unexpected(version.error());
    // With target true, an asset at version 4 that holds false is marked changed and recorded with
    // version 5; one that already holds true is recorded with version 4 and left out of the
    // update.
    Member m{*id, *previous, std::nullopt, std::nullopt, *version, *previous != target};
    if (m.changed) {
      ++m.applied_version;
      changed_ids.push_back(m.asset_id);
    }
    members.push_back(std::move(m));
  }
  if (auto inserted = insert_operation(**tx, operation_id, space_id, action, target, std::nullopt, std::nullopt,
                                       members.size(), changed_ids.size());
      !inserted) {
    return std::unexpected(inserted.error());
  }
  if (!changed_ids.empty()) {
    // The trash statement has no column to assign $2 to, so it uses it as a condition; all three
    // can then be run with the same two parameters.
    std::string_view update =
        action == "favorite"  ? "UPDATE assets SET is_favorite = $2, organization_version = organization_version + 1 "
                                "WHERE asset_id = ANY($1::uuid[])"
        : action == "archive" ? "UPDATE assets SET is_archived = $2, organization_version = organization_version + 1 "
                                "WHERE asset_id = ANY($1::uuid[])"
                              : "UPDATE assets SET trashed_at = COALESCE(trashed_at, now()), organization_version = "
                                "organization_version + 1 WHERE asset_id = ANY($1::uuid[]) AND $2::boolean";
    auto updated = (*tx)->execute(update, {uuid_array_literal(changed_ids), target});
    if (!updated) return std::unexpected(updated.error());
  }
  if (auto inserted = insert_members(**tx, operation_id, members); !inserted) return std::unexpected(inserted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return BatchOperationResult{operation_id, action, target, static_cast<std::uint16_t>(members.size()),
                              static_cast<std::uint16_t>(changed_ids.size())};
}

// Puts back the previous values of one applied batch as far as its assets have not been touched
// since. Assets that have moved on are skipped and counted as conflicted, and the operation is
// still closed as undone.
std::expected<BatchUndoResult, DbError> undo_batch_asset_state(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                              const Uuid& operation_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The lock makes a second undo of the same operation wait for this one. The state filter refuses
  // operations that were already undone, including batches that changed nothing, with the same
  // error as an unknown id.
  auto row = (*tx)->query_optional(
      "SELECT action, target_value, target_integer, target_text, changed_count FROM asset_batch_operations WHERE "
      "operation_id = $1 AND space_id = $2 AND state = 'applied' FOR UPDATE",
      {operation_id, space_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::BatchOperationNotUndoable));
  auto action = (*row)->get<std::string>("action");
  auto target_value = (*row)->get<std::optional<bool>>("target_value");
  auto target_integer = (*row)->get<std::optional<std::int16_t>>("target_integer");
  auto target_text = (*row)->get<std::optional<std::string>>("target_text");
  auto changed_count = (*row)->get<std::int32_t>("changed_count");
  if (!action) return std::unexpected(action.error());
  if (!target_value) return std::unexpected(target_value.error());
  if (!target_integer) return std::unexpected(target_integer.error());
  if (!target_text) return std::unexpected(target_text.error());
  if (!changed_count) return std::unexpected(changed_count.error());
  // Per action: the value put back, the test that the asset still holds the
  // batch's target ($2) and which target column binds it.
  enum class Target { value, integer, text };
  struct Restore {
    std::string_view action;
    std::string_view set;
    std::string_view still_target;
    Target target;
  };
  // The action names must match those stored by the batch functions, and $2 is cast to the type of
  // its target column. Trash restores a plain NULL because only members that were outside the
  // trash before the batch are marked changed.
  static constexpr std::array<Restore, 6> kRestores{{
      {"favorite", "is_favorite = member.previous_value", "asset.is_favorite = $2::boolean", Target::value},
      {"archive", "is_archived = member.previous_value", "asset.is_archived = $2::boolean", Target::value},
      {"trash", "trashed_at = NULL", "asset.trashed_at IS NOT NULL AND $2::boolean", Target::value},
      {"rating", "rating = member.previous_integer", "asset.rating = $2::smallint", Target::integer},
      {"pick", "pick_state = member.previous_text", "asset.pick_state = $2::text", Target::text},
      {"color_label", "color_label = member.previous_text", "asset.color_label = $2::text", Target::text},
  }};
  const Restore* restore = nullptr;
  for (const Restore& r : kRestores) {
    if (r.action == *action) restore = &r;
  }
  if (!restore) return std::unexpected(DbError(DbErrorCode::InvalidBatchAction));
  std::optional<ambrisa::db::Param> target;
  // This asks whether a target is stored, not whether it is true: a batch that set is_archived to
  // false has a present target of false and can be undone. If the column that belongs to the
  // action is NULL, target stays empty and the undo is refused.
  if (restore->target == Target::value && *target_value) target = **target_value;
  if (restore->target == Target::integer && *target_integer) target = **target_integer;
  if (restore->target == Target::text && *target_text) target = **target_text;
  if (!target) return std::unexpected(DbError(DbErrorCode::InvalidBatchAction));
  // A member is restored only if its asset still has the version the batch gave it and still holds
  // the target. If the batch brought an asset to version 5 and a later edit to 6, it is skipped. A
  // restored asset goes on to 6 instead of back to 4, so the undo itself counts as a new change.
  // The appended parts come from kRestores, while the values are bound as parameters.
  std::string statement = "UPDATE assets asset SET ";
  statement.append(restore->set)
      .append(", organization_version = asset.organization_version + 1 FROM asset_batch_operation_members member "
              "WHERE member.operation_id = $1 AND member.asset_id = asset.asset_id AND asset.space_id = $3 AND "
              "member.changed AND asset.organization_version = member.applied_version AND ")
      .append(restore->still_target);
  auto restored = (*tx)->execute(statement, {operation_id, *target, space_id});
  if (!restored) return std::unexpected(restored.error());
  // The row count is unsigned 64-bit and is tested before the cast, so the cast cannot change its
  // value.
  if (*restored > static_cast<std::uint64_t>(INT32_MAX)) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  const auto restored_count = static_cast<std::int32_t>(*restored);
  // Of 10 changed assets with 8 restored, 2 conflicted. Members that the batch left unchanged are
  // in neither number.
  const std::int32_t conflicted = *changed_count - restored_count;
  auto marked = (*tx)->execute(
      "UPDATE asset_batch_operations SET state = 'undone', restored_count = $2, conflicted_count = $3, undone_at = "
      "now() WHERE operation_id = $1",
      {operation_id, restored_count, conflicted});
  if (!marked) return std::unexpected(marked.error());
  // An accepted curation group linked to this operation goes back to pending only if every changed
  // asset was restored. After a partial undo, part of the accepted result still stands and the
  // group keeps its state.
  if (conflicted == 0) {
    auto reopened = (*tx)->execute(
        "UPDATE curation_groups curation_group SET review_state = 'pending', updated_at = now() FROM "
        "curation_review_operations review WHERE review.operation_id = $1 AND review.group_id = "
        "curation_group.group_id AND curation_group.space_id = $2 AND curation_group.review_state = 'accepted'",
        {operation_id, space_id});
    if (!reopened) return std::unexpected(reopened.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return BatchUndoResult{operation_id, restored_count, conflicted};
}

}  // namespace ambrisa::db::catalog
