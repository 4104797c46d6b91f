// The face listings of the people view: one person's faces, the unassigned
// faces and the detected faces with their assets' cards.
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/face_listings.hpp"
#include "ambrisa/ml/error.hpp"
#include "common/asset_json.hpp"
#include "people/people.hpp"

namespace ambrisa::commands {
namespace {

// Answers three face listings as JSON and holds two builders, for an asset's cards and for one
// face record. Each command reads its input, takes the pool, asks the catalog and returns at the
// first failure, with catalog errors passed through catalog_failure. The person and unassigned
// listings share one record shape and differ in the personId they carry, while the detected
// listing has a flatter shape and adds the cards of the assets involved.
constexpr std::uint16_t kDefaultFaceLimit = 120;
constexpr std::int64_t kDetectedFaceLimit = 500;

// Three parts together name one face: the asset, the face profile and the index. The index alone
// repeats from asset to asset.
nlohmann::json face_key_value(const catalog::FaceInstanceRow& face) {
  return {{"assetId", face.asset_id.to_string()},
          {"faceProfileId", face.face_profile_id.to_string()},
          {"faceIndex", face.face_index}};
}

// The same person is written into each record, so the rows must all belong to that person, or to
// nobody when it is empty.
nlohmann::json person_faces_value(const std::vector<catalog::FaceInstanceRow>& faces,
                                  const std::optional<Uuid>& person) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& face : faces) out.push_back(person_face_value(face, person));
  return out;
}

}  // namespace

std::expected<nlohmann::json, CommandError> asset_cards_value(const db::Pool& pool, const Uuid& space,
                                                             const std::vector<Uuid>& asset_ids) {
  std::vector<catalog::AssetSummary> cards;
  // An empty list skips the query and still gives a well-formed result, built from an empty
  // vector.
  if (!asset_ids.empty()) {
    auto fetched = catalog::fetch_asset_details(pool, space, asset_ids);
    if (!fetched) return std::unexpected(catalog_failure(fetched.error()));
    cards = std::move(*fetched);
  }
  return asset_summaries_value(cards, space);
}

// The personId comes from the caller and not from the row. An empty optional becomes an explicit
// null, so the key is present either way.
nlohmann::json person_face_value(const catalog::FaceInstanceRow& face, const std::optional<Uuid>& person) {
  return {{"key", face_key_value(face)},
          {"personId", person ? nlohmann::json(person->to_string()) : nlohmann::json(nullptr)},
          {"left", face.left},
          {"top", face.top},
          {"right", face.right},
          {"bottom", face.bottom},
          {"landmarkCount", face.landmark_count}};
}

CommandResult person_faces_command(const CommandCall& call) {
  COMMAND_TRY(person, required_uuid_input(call.input, "personId"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  const std::uint16_t effective = limit->value_or(kDefaultFaceLimit);
  // An absent limit becomes 120 and passes. A given 0 or 241 is refused here, before the catalog
  // is asked, and is not clamped into the range 1 to 240.
  if (effective < 1 || effective > 240) {
    return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::InvalidPersonFaceLimit)));
  }
  // Asked first so that an unknown person is answered as PersonNotFound, while a known person
  // without faces gives an empty array.
  auto exists = catalog::person_exists(**pool, call.context.space, *person);
  if (!exists) return std::unexpected(catalog_failure(exists.error()));
  if (!*exists) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::PersonNotFound)));
  auto faces = catalog::list_person_faces(**pool, call.context.space, *person, effective);
  if (!faces) return std::unexpected(catalog_failure(faces.error()));
  return person_faces_value(*faces, *person);
}

CommandResult unassigned_people_faces_command(const CommandCall& call) {
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto faces = catalog::list_unassigned_faces(**pool, call.context.space, ml::builtin_face_model_profile_id(),
                                              limit->value_or(kDefaultFaceLimit));
  if (!faces) return std::unexpected(catalog_failure(faces.error()));
  return person_faces_value(*faces, std::nullopt);
}

CommandResult detected_faces_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto faces = catalog::list_detected_faces(**pool, call.context.space, ml::builtin_face_model_profile_id(),
                                            kDetectedFaceLimit);
  if (!faces) return std::unexpected(catalog_failure(faces.error()));
  nlohmann::json instances = nlohmann::json::array();
  std::vector<Uuid> asset_ids;
  for (const auto& face : *faces) {
    instances.push_back({{"assetId", face.asset_id.to_string()},
                         {"faceIndex", face.face_index},
                         {"left", face.left},
                         {"top", face.top},
                         {"right", face.right},
                         {"bottom", face.bottom},
                         {"landmarkCount", face.landmark_count}});
    // Keeps each asset once, in order of first appearance: faces on assets A, B, A give three
    // instances but the ids A, B. The linear search stays cheap because the listing is asked for
    // at most 500 faces.
    if (asset_ids.empty() || std::find(asset_ids.begin(), asset_ids.end(), face.asset_id) == asset_ids.end()) {
      asset_ids.push_back(face.asset_id);
    }
  }
  COMMAND_TRY(cards, asset_cards_value(**pool, call.context.space, asset_ids));
  return nlohmann::json{{"instances", std::move(instances)}, {"assets", std::move(*cards)}};
}

}  // namespace ambrisa::commands
