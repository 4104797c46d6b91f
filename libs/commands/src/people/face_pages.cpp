// The keyset pages of faces: one person's, the unassigned ones, and those of
// chosen assets, each with the cards of its assets and the next cursor.
#include <algorithm>

#include "ambrisa/db/catalog/person_face_pages.hpp"
#include "ambrisa/ml/error.hpp"
#include "people/people.hpp"

namespace ambrisa::commands {
namespace {

constexpr std::uint16_t kDefaultPageSize = 120;
constexpr std::size_t kMaxSelectedAssets = 2000;

// Wraps a bare code as a database error, so refusals decided here take the same route to the
// caller as those from the catalog.
CommandError refused(db::DbErrorCode code) { return catalog_failure(db::DbError(code)); }

// Shared by the three commands below, which differ only in the scope they pass. The scope is taken
// by value because the asset list is reordered in place.
CommandResult face_page(const CommandCall& call, catalog::FacePageScope scope) {
  COMMAND_TRY(cursor_text, optional_string_input(call.input, "cursor"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  const Uuid profile = ml::builtin_face_model_profile_id();
  const std::uint16_t size = limit->value_or(kDefaultPageSize);
  // Sizes from 1 to 240 are served; 0 and 241 are refused, not clamped.
  if (size < 1 || size > 240) return std::unexpected(refused(db::DbErrorCode::InvalidPersonFaceLimit));
  if (scope.kind == catalog::FacePageScope::Kind::person) {
    // Tells an unknown person from one without faces, which would otherwise both give an empty
    // page.
    auto exists = catalog::person_exists(**pool, call.context.space, *scope.person_id);
    if (!exists) return std::unexpected(catalog_failure(exists.error()));
    if (!*exists) return std::unexpected(refused(db::DbErrorCode::PersonNotFound));
  }
  if (scope.kind == catalog::FacePageScope::Kind::assets) {
    if (scope.asset_ids.empty()) return std::unexpected(refused(db::DbErrorCode::InvalidPersonFaceCursor));
    // Done before the label is made from the scope, so the order and repeats of the selected ids
    // cannot make two requests for the same assets differ. std::unique drops only neighbouring
    // repeats and therefore needs the sort.
    std::sort(scope.asset_ids.begin(), scope.asset_ids.end());
    scope.asset_ids.erase(std::unique(scope.asset_ids.begin(), scope.asset_ids.end()), scope.asset_ids.end());
  }
  const std::string label = catalog::face_page_label(scope);
  std::optional<catalog::PersonFaceCursor> after;
  if (*cursor_text) {
    // Decoding is given the same space, person, label and profile that encoding puts into the
    // cursor below.
    auto decoded = catalog::decode_person_face_cursor(**cursor_text, call.context.space, scope.person_id, label, profile);
    if (!decoded) return std::unexpected(catalog_failure(decoded.error()));
    after = *decoded;
  }
  // Asks for one row more than the page holds, to learn whether another page follows without a
  // count. With size 120 it asks for 121; if all come, the last is dropped and the cursor is made
  // from the 120th. With 120 or fewer, nextCursor stays null.
  auto rows = catalog::list_face_page(**pool, call.context.space, profile, scope, after, std::int64_t{size} + 1);
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  nlohmann::json next = nullptr;
  if (rows->size() > size) {
    rows->resize(size);
    const auto& last = rows->back();
    next = catalog::encode_person_face_cursor({call.context.space, scope.person_id, label, profile, last.timeline_at,
                                               last.face.asset_id, last.face.face_index});
  }
  nlohmann::json faces = nlohmann::json::array();
  std::vector<Uuid> asset_ids;
  for (const auto& row : *rows) {
    // Chosen assets can show faces of different people, so each row names its own. Otherwise the
    // scope's person holds for the whole page, and is empty for unassigned faces.
    const std::optional<Uuid> person =
        scope.kind == catalog::FacePageScope::Kind::assets ? row.current_person_id : scope.person_id;
    faces.push_back(person_face_value(row.face, person));
    // Several faces can share an asset, which gets one card; the ids keep the order of first
    // appearance.
    if (std::find(asset_ids.begin(), asset_ids.end(), row.face.asset_id) == asset_ids.end()) {
      asset_ids.push_back(row.face.asset_id);
    }
  }
  COMMAND_TRY(cards, asset_cards_value(**pool, call.context.space, asset_ids));
  return nlohmann::json{{"faces", std::move(faces)}, {"assets", std::move(*cards)}, {"nextCursor", std::move(next)}};
}

}  // namespace

CommandResult person_faces_page_command(const CommandCall& call) {
  COMMAND_TRY(person, required_uuid_input(call.input, "personId"));
  return face_page(call, {catalog::FacePageScope::Kind::person, *person, {}, false});
}

CommandResult unassigned_people_faces_page_command(const CommandCall& call) {
  return face_page(call, {catalog::FacePageScope::Kind::unassigned, std::nullopt, {}, false});
}

CommandResult unassigned_people_faces_for_assets_page_command(const CommandCall& call) {
  if (!call.input.is_object() || !call.input.contains("assetIds") || !call.input.at("assetIds").is_array()) {
    return std::unexpected(command_errors::InvalidRequest{"assetIds must be an array"});
  }
  const nlohmann::json& list = call.input.at("assetIds");
  // Counts the entries as sent, before repeats are removed, so 2001 copies of one id are refused.
  // An empty array passes here and is refused in face_page.
  if (list.size() > kMaxSelectedAssets) {
    return std::unexpected(command_errors::InvalidRequest{"At most 2000 selected photos can be checked at once"});
  }
  std::vector<Uuid> ids;
  for (const auto& element : list) {
    if (!element.is_string()) return std::unexpected(command_errors::InvalidRequest{"assetIds must contain UUIDs"});
    auto id = Uuid::parse(element.get_ref<const std::string&>());
    if (!id) return std::unexpected(command_errors::InvalidRequest{"assetIds must contain UUIDs: " + id.error()});
    ids.push_back(*id);
  }
  COMMAND_TRY(include_assigned, optional_bool_input(call.input, "includeAssigned"));
  return face_page(call, {catalog::FacePageScope::Kind::assets, std::nullopt, std::move(ids),
                          include_assigned->value_or(false)});
}

}  // namespace ambrisa::commands
