#pragma once

// The people of the space with their featured and avatar faces.
#include <optional>

#include "ambrisa/db/catalog/face_listings.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult people_command(const CommandCall& call);
CommandResult apply_person_correction_command(const CommandCall& call);
CommandResult person_faces_command(const CommandCall& call);
CommandResult unassigned_people_faces_command(const CommandCall& call);
CommandResult detected_faces_command(const CommandCall& call);
CommandResult person_faces_page_command(const CommandCall& call);
CommandResult filter_person_assets_command(const CommandCall& call);
CommandResult unassigned_people_faces_page_command(const CommandCall& call);
CommandResult unassigned_people_faces_for_assets_page_command(const CommandCall& call);

// The cards of the assets, in the order given (none fetched for an empty list).
std::expected<nlohmann::json, CommandError> asset_cards_value(const db::Pool& pool, const Uuid& space,
                                                             const std::vector<Uuid>& asset_ids);

// One face record of the face listings and pages.
nlohmann::json person_face_value(const db::catalog::FaceInstanceRow& face, const std::optional<Uuid>& person);

}  // namespace ambrisa::commands
