#pragma once

// Review changes and undoable batch operations over the assets of a space:
// every change raises the organization_version of each asset that changed, and
// a batch records, per asset, the previous value and the version it reached.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct BatchOperationResult {
  ambrisa::platform::Uuid operation_id;
  std::string action;
  std::optional<bool> target_value;  // the flag actions only
  std::uint16_t selected_count = 0;
  std::uint16_t changed_count = 0;
};

struct BatchUndoResult {
  ambrisa::platform::Uuid operation_id;
  std::int32_t restored_count = 0;
  std::int32_t conflicted_count = 0;
};

// Rating and/or pick state of one asset in one conditional statement; true
// when the row changed.
std::expected<bool, ambrisa::db::DbError> set_asset_review_state(const ambrisa::db::Pool& pool,
                                                                 const ambrisa::platform::Uuid& space_id,
                                                                 const ambrisa::platform::Uuid& asset_id,
                                                                 std::optional<std::uint8_t> rating,
                                                                 const std::optional<std::string>& pick_state);

// One rating or one pick state over 1 to 500 distinct assets, recorded.
std::expected<BatchOperationResult, ambrisa::db::DbError> apply_batch_review_state(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids, std::optional<std::uint8_t> rating,
    const std::optional<std::string>& pick_state);

// Favourite, archive or trash ("favorite", "archive", "trash") over the
// selection widened to its media-group partners, recorded.
std::expected<BatchOperationResult, ambrisa::db::DbError> apply_asset_state_batch(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids, const std::string& action, bool target);

// A colour label over 1 to 500 distinct assets (no media-group widening),
// recorded; the label is normalised first.
std::expected<BatchOperationResult, ambrisa::db::DbError> apply_batch_color_label(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids, std::string_view color_label);

// The label as stored: trimmed of Unicode white space, at most 64 scalar
// values, no control character (InvalidColorLabel otherwise); empty clears.
std::expected<std::string, ambrisa::db::DbError> normalize_color_label(std::string_view text);

// The colour label of one asset in one conditional statement; true when the row changed.
std::expected<bool, ambrisa::db::DbError> set_asset_color_label(const ambrisa::db::Pool& pool,
                                                                const ambrisa::platform::Uuid& space_id,
                                                                const ambrisa::platform::Uuid& asset_id,
                                                                std::string_view color_label);

// The newest applied operation of the space that changed something.
struct UndoableBatchOperation {
  ambrisa::platform::Uuid operation_id;
  std::string action;
  std::optional<bool> target_value;
  std::optional<std::int16_t> target_integer;
  std::optional<std::string> target_text;
  std::uint16_t changed_count = 0;
  ambrisa::db::Timestamp created_at{};
};
std::expected<std::optional<UndoableBatchOperation>, ambrisa::db::DbError> latest_undoable_batch_operation(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);

// The selection (sorted) together with every asset reachable from it through
// the space's media groups, primary to companion and back, repeatedly.
std::expected<std::vector<ambrisa::platform::Uuid>, ambrisa::db::DbError> expand_media_group_selection(
    ambrisa::db::Connection& conn, const ambrisa::platform::Uuid& space_id,
    const std::vector<ambrisa::platform::Uuid>& ids);

// Puts back the previous values of an applied batch where nothing changed the
// asset since; the rest are counted as conflicts.
std::expected<BatchUndoResult, ambrisa::db::DbError> undo_batch_asset_state(const ambrisa::db::Pool& pool,
                                                                           const ambrisa::platform::Uuid& space_id,
                                                                           const ambrisa::platform::Uuid& operation_id);

// PostgreSQL array literals, bound as one text parameter and cast in the statement.
std::string uuid_array_literal(const std::vector<ambrisa::platform::Uuid>& ids);

// The ids in their first order, each once.
std::vector<ambrisa::platform::Uuid> distinct_ids(const std::vector<ambrisa::platform::Uuid>& ids);

// Fails with BatchAssetsOutsideSpace unless every one of the (distinct) ids is an asset of the space.
std::expected<void, ambrisa::db::DbError> require_assets_in_space(ambrisa::db::Connection& conn,
                                                                  const ambrisa::platform::Uuid& space_id,
                                                                  const std::vector<ambrisa::platform::Uuid>& ids);

}  // namespace ambrisa::db::catalog
