/*
 * Lists the pending curation groups of a space with their members, and resolves a group by
 * dismissing it or by archiving its members except a chosen keeper. Reading is strict: rows pass
 * through the helpers in the anonymous namespace, and one value outside the accepted sets or
 * ranges fails the whole listing. Archiving runs in a single transaction that locks the group,
 * locks the assets, records the operation, updates the assets and marks the group accepted. Both
 * ways of resolving require review_state to be 'pending', so a group can be settled once. Errors
 * come back as DbError through std::expected.
 */
#include "ambrisa/db/catalog/curation_review.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "ambrisa/curation/curation_reason.hpp"
#include "ambrisa/json/json.hpp"
#include "batch_records.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Upper limit on the assets one archive operation may take, the keeper not counted. It also keeps
// the member counts well inside the uint16_t fields of the result.
constexpr std::size_t kMaxBatch = 500;

// These sets hold the accepted spellings of the text columns. A stored value missing from its set
// makes curation_text reject the row, and with it the listing, so a new value has to be added here
// before rows carry it.
constexpr std::array<std::string_view, 4> kKinds{"exact_copy", "edited_copy", "near_duplicate", "burst"};
constexpr std::array<std::string_view, 3> kRecommendations{"merge_zevir", "keep_best", "review"};
constexpr std::array<std::string_view, 3> kFeasibilities{"eligible", "not_worthwhile", "unsafe"};
constexpr std::array<std::string_view, 4> kRoles{"recommended", "merge_source", "remove_candidate", "alternative"};
constexpr std::array<std::string_view, 3> kFaceEvidence{"not_evaluated", "incomplete", "comparable"};
constexpr const auto& kReasons = curation::kCurationReasonNames;

// The column's text when it is one of `allowed`; InvalidCurationValue otherwise.
template <std::size_t N>
std::expected<std::string, DbError> curation_text(const Row& row, std::string_view column,
                                                  const std::array<std::string_view, N>& allowed) {
  auto text = row.get<std::string>(column);
  if (!text) return std::unexpected(text.error());
  // The match is exact, including case, and the rejected text goes into the error so the bad value
  // can be found.
  if (std::find(allowed.begin(), allowed.end(), std::string_view(*text)) == allowed.end()) {
    return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, *text));
  }
  return std::move(*text);
}

// A stored score; a value that is not finite travels as none.
std::expected<std::optional<float>, DbError> score(const Row& row, std::string_view column) {
  // The outer expected carries a failed read and the inner optional carries SQL NULL, so a NULL
  // score is a valid result and not an error.
  auto value = row.get<std::optional<float>>(column);
  if (!value) return std::unexpected(value.error());
  // NaN or infinity gives the same result as NULL, so one unusable score does not fail the listing
  // the way an out-of-range rank does.
  if (*value && !std::isfinite(**value)) return std::optional<float>{};
  return *value;
}

// Builds one member from a row of the member query in list_pending_curation_groups, stopping at
// the first column that cannot be read or holds an unaccepted value. The column names must match
// that query's select list.
std::expected<CurationMemberRecord, DbError> read_curation_member_row(const Row& row) {
  CurationMemberRecord m;
  auto asset = row.get<Uuid>("asset_id");
  if (!asset) return std::unexpected(asset.error());
  m.asset_id = *asset;
  auto role = curation_text(row, "role", kRoles);
  if (!role) return std::unexpected(role.error());
  m.role = std::move(*role);
  auto rank = row.get<std::int32_t>("rank");
  if (!rank) return std::unexpected(rank.error());
  // The range is checked before narrowing because the cast would wrap silently: 65536 would become
  // rank 0 and sort as a top member.
  if (*rank < 0 || *rank > 65535) return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, std::to_string(*rank)));
  m.rank = static_cast<std::uint16_t>(*rank);
  // Pairs each column with a pointer to the field it fills, so the four scores share one read and
  // one error path.
  for (auto [column, field] : {std::pair{"quality_score", &CurationMemberRecord::quality_score},
                               std::pair{"sharpness_score", &CurationMemberRecord::sharpness_score},
                               std::pair{"eyes_open_score", &CurationMemberRecord::eyes_open_score},
                               std::pair{"exposure_score", &CurationMemberRecord::exposure_score}}) {
    auto value = score(row, column);
    if (!value) return std::unexpected(value.error());
    m.*field = *value;
  }
  auto faces = row.get<std::optional<std::int32_t>>("detected_face_count");
  if (!faces) return std::unexpected(faces.error());
  // NULL skips this block and leaves the count as the record was constructed, which keeps an
  // unknown count apart from a stored 0.
  if (*faces) {
    if (**faces < 0 || **faces > 65535) {
      return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, std::to_string(**faces)));
    }
    m.detected_face_count = static_cast<std::uint16_t>(**faces);
  }
  auto evidence = curation_text(row, "face_evidence_status", kFaceEvidence);
  if (!evidence) return std::unexpected(evidence.error());
  m.face_evidence_status = std::move(*evidence);
  auto reasons_text = row.get<std::string>("reasons");
  if (!reasons_text) return std::unexpected(reasons_text.error());
  // The member query casts reasons to text, and that text is parsed here as a JSON array of
  // strings. An empty array passes; malformed JSON is reported as a JsonError.
  auto reasons = ambrisa::json::read_text<std::vector<std::string>>(*reasons_text);
  if (!reasons) return std::unexpected(DbError(JsonError{reasons.error().message}));
  // One unknown reason rejects the member; it is not dropped from the list, so the caller sees the
  // complete set or an error.
  for (const std::string& reason : *reasons) {
    if (std::find(kReasons.begin(), kReasons.end(), std::string_view(reason)) == kReasons.end()) {
      return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, reason));
    }
  }
  m.reasons = std::move(*reasons);
  return m;
}

// Builds a group without its members, which list_pending_curation_groups attaches afterwards.
// Columns are read up front, but errors are returned in the order of the checks below, so with
// several bad columns the first check decides which one is reported.
std::expected<CurationGroupRecord, DbError> read_curation_group_row(const Row& row) {
  CurationGroupRecord g;
  auto group = row.get<Uuid>("group_id");
  auto profile = row.get<Uuid>("model_profile_id");
  auto recommended = row.get<Uuid>("recommended_asset_id");
  auto confidence = row.get<float>("confidence");
  auto bytes = row.get<std::int64_t>("expected_reclaimable_bytes");
  if (!group) return std::unexpected(group.error());
  if (!profile) return std::unexpected(profile.error());
  auto kind = curation_text(row, "kind", kKinds);
  if (!kind) return std::unexpected(kind.error());
  auto recommendation = curation_text(row, "recommendation", kRecommendations);
  if (!recommendation) return std::unexpected(recommendation.error());
  auto feasibility = curation_text(row, "merge_feasibility", kFeasibilities);
  if (!feasibility) return std::unexpected(feasibility.error());
  if (!recommended) return std::unexpected(recommended.error());
  if (!confidence) return std::unexpected(confidence.error());
  if (!bytes) return std::unexpected(bytes.error());
  // A negative size would turn into a huge number in the unsigned cast further down, so it is
  // refused first.
  if (*bytes < 0) return std::unexpected(DbError(DbErrorCode::CurationSizeOutOfRange));
  g.group_id = *group;
  g.model_profile_id = *profile;
  g.kind = std::move(*kind);
  g.recommendation = std::move(*recommendation);
  g.merge_feasibility = std::move(*feasibility);
  g.recommended_asset_id = *recommended;
  g.confidence = *confidence;
  g.expected_reclaimable_bytes = static_cast<std::uint64_t>(*bytes);
  return g;
}

// No member of the group is the companion of a media group of the space.
constexpr std::string_view kNoHiddenMember =
    "NOT EXISTS (SELECT 1 FROM curation_group_assets hidden JOIN media_groups media_group ON "
    "media_group.space_id = curation_group.space_id AND media_group.companion_asset_id = hidden.asset_id WHERE "
    "hidden.group_id = curation_group.group_id)";

}  // namespace

// Returns at most 500 groups, highest confidence first and the most recently updated first among
// equals. Each group costs one more query on the same connection for its members, so a full list
// takes 501 queries. No transaction is opened, so a change made between two of these queries can
// show up in the result.
std::expected<std::vector<CurationGroupRecord>, DbError> list_pending_curation_groups(const Pool& pool,
                                                                                      const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  std::string sql =
      "SELECT curation_group.group_id, curation_group.model_profile_id, curation_group.kind, "
      "curation_group.recommendation, curation_group.merge_feasibility, curation_group.recommended_asset_id, "
      "curation_group.confidence, curation_group.expected_reclaimable_bytes FROM curation_groups curation_group WHERE "
      "curation_group.space_id = $1 AND curation_group.review_state = 'pending' AND ";
  sql.append(kNoHiddenMember).append(" ORDER BY curation_group.confidence DESC, curation_group.updated_at DESC LIMIT 500");
  auto rows = (*conn)->query(sql, {space_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<CurationGroupRecord> groups;
  for (const Row& row : *rows) {
    auto group_id = row.get<Uuid>("group_id");
    if (!group_id) return std::unexpected(group_id.error());
    // Ordering by asset_id after rank gives members of equal rank a stable order between calls.
    auto member_rows = (*conn)->query(
        "SELECT asset_id, role, rank, quality_score, sharpness_score, eyes_open_score, exposure_score, "
        "detected_face_count, face_evidence_status, reasons::text AS reasons FROM curation_group_assets WHERE "
        "group_id = $1 AND space_id = $2 ORDER BY rank, asset_id",
        {*group_id, space_id});
    if (!member_rows) return std::unexpected(member_rows.error());
    auto members = read_rows<CurationMemberRecord>(*member_rows, read_curation_member_row);
    if (!members) return std::unexpected(members.error());
    // The group row is decoded after its members, so when both are bad the member's error is the
    // one returned.
    auto group = read_curation_group_row(row);
    if (!group) return std::unexpected(group.error());
    group->members = std::move(*members);
    groups.push_back(std::move(*group));
  }
  return groups;
}

// Returns true when this call moved the group out of 'pending'. An unknown group, a group of
// another space and a group already resolved all give false, so repeating the call does no harm.
std::expected<bool, DbError> dismiss_curation_group(const Pool& pool, const Uuid& space_id, const Uuid& group_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE curation_groups SET review_state = 'dismissed', updated_at = now() WHERE group_id = $1 AND space_id = "
      "$2 AND review_state = 'pending'",
      {group_id, space_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Archives the members other than the keeper and accepts the group. An empty optional means the
// group could not be confirmed and nothing was written; an error means a statement failed or the
// batch size was not allowed. Each early return happens before commit.
std::expected<std::optional<BatchOperationResult>, DbError> archive_curation_others(const Pool& pool,
                                                                                  const Uuid& space_id,
                                                                                  const Uuid& group_id,
                                                                                  const Uuid& keeper) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The group must be pending, contain the keeper and have no archived, trashed or companion
  // member, the keeper included. This is stricter than the listing, which does not look at
  // archived or trashed assets, so a listed group can still be refused here.
  std::string confirm =
      "SELECT true AS confirmable FROM curation_groups curation_group WHERE curation_group.group_id = $1 AND "
      "curation_group.space_id = $2 AND curation_group.review_state = 'pending' AND EXISTS (SELECT 1 FROM "
      "curation_group_assets keeper WHERE keeper.group_id = curation_group.group_id AND keeper.asset_id = $3) AND NOT "
      "EXISTS (SELECT 1 FROM curation_group_assets member JOIN assets asset ON asset.asset_id = member.asset_id AND "
      "asset.space_id = curation_group.space_id WHERE member.group_id = curation_group.group_id AND "
      "(asset.is_archived OR asset.trashed_at IS NOT NULL)) AND ";
  // Locks the group row until the transaction ends. A concurrent call for the same group waits
  // here and, at PostgreSQL's default isolation level, rechecks review_state after the first
  // commits, finds 'accepted' and returns empty.
  confirm.append(kNoHiddenMember).append(" FOR UPDATE OF curation_group");
  auto confirmed = (*tx)->query_optional(confirm, {group_id, space_id, keeper});
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!*confirmed) return std::optional<BatchOperationResult>{};
  // Locks the assets to be archived so that the flags and versions read here still hold at the
  // UPDATE below. Taking the locks in asset_id order lets calls with overlapping assets queue up
  // instead of deadlocking on each other.
  auto rows = (*tx)->query(
      "SELECT asset.asset_id, asset.is_archived, asset.organization_version FROM curation_group_assets member JOIN "
      "assets asset ON asset.asset_id = member.asset_id AND asset.space_id = $2 WHERE member.group_id = $1 AND "
      "member.asset_id <> $3 ORDER BY asset.asset_id FOR UPDATE OF asset",
      {group_id, space_id, keeper});
  if (!rows) return std::unexpected(rows.error());
  // The result is empty when the keeper is the only member, and an operation without members is
  // refused as an invalid size.
  if (rows->empty() || rows->size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  const Uuid operation_id = Uuid::random_v4();
  std::vector<Member> members;
  std::vector<Uuid> changed_ids;
  for (const Row& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    auto archived = row.get<bool>("is_archived");
    auto version = row.get<std::int64_t>("organization_version");
    if (!id) return std::unexpected(id.error());
    if (!archived) return std::unexpected(archived.error());
    if (!version) return std::unexpected(version.error());
    // The confirm query locked only the group, so an asset may have been archived before its own
    // lock was taken; such an asset is recorded as unchanged. The version stored is the one the
    // asset will have afterwards: version 7 becomes 8 if it is archived now and stays 7 if it
    // already was. This must agree with the increment in the UPDATE below.
    Member m{*id, *archived, std::nullopt, std::nullopt, *version + (*archived ? 0 : 1), !*archived};
    if (m.changed) changed_ids.push_back(m.asset_id);
    members.push_back(std::move(m));
  }
  if (auto inserted = insert_operation(**tx, operation_id, space_id, "archive", true, std::nullopt, std::nullopt,
                                       members.size(), changed_ids.size());
      !inserted) {
    return std::unexpected(inserted.error());
  }
  // Ties the operation to its group and keeper under the same operation_id that insert_operation
  // and insert_members receive.
  auto recorded = (*tx)->execute(
      "INSERT INTO curation_review_operations (operation_id, group_id, keeper_asset_id) VALUES ($1, $2, $3)",
      {operation_id, group_id, keeper});
  if (!recorded) return std::unexpected(recorded.error());
  // Only assets that were not yet archived are updated, so the version of the others does not
  // move.
  if (!changed_ids.empty()) {
    auto updated = (*tx)->execute(
        "UPDATE assets SET is_archived = true, organization_version = organization_version + 1 WHERE asset_id = "
        "ANY($1::uuid[])",
        {uuid_array_literal(changed_ids)});
    if (!updated) return std::unexpected(updated.error());
  }
  if (auto inserted = insert_members(**tx, operation_id, members); !inserted) return std::unexpected(inserted.error());
  // The state is not tested again because the row lock from the confirm query has kept the group
  // pending since then.
  auto accepted = (*tx)->execute(
      "UPDATE curation_groups SET review_state = 'accepted', updated_at = now() WHERE group_id = $1 AND space_id = $2",
      {group_id, space_id});
  if (!accepted) return std::unexpected(accepted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return std::optional<BatchOperationResult>(BatchOperationResult{operation_id, "archive", true,
                                                                  static_cast<std::uint16_t>(members.size()),
                                                                  static_cast<std::uint16_t>(changed_ids.size())});
}

}  // namespace ambrisa::db::catalog
