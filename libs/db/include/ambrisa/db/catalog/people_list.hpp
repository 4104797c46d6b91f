#pragma once

// The people of a space as the people view lists them, each with its featured
// face and its avatar (the largest remaining face) and their crops.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct PersonFace {
  ambrisa::platform::Uuid asset_id;
  ambrisa::platform::Uuid face_profile_id;
  std::int32_t face_index = 0;
};

struct PersonFaceCrop {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  std::optional<std::int64_t> pixel_width;
  std::optional<std::int64_t> pixel_height;
};

struct PersonSummary {
  ambrisa::platform::Uuid person_id;
  std::string display_name;
  std::optional<PersonFace> featured_face;
  std::optional<PersonFaceCrop> featured_face_crop;
  std::optional<PersonFace> avatar_face;
  std::optional<PersonFaceCrop> avatar_face_crop;
  std::string state;
  std::optional<ambrisa::platform::Uuid> merged_into_person_id;
  std::int64_t face_count = 0;
  std::int64_t authority_revision = 0;
  ambrisa::db::Timestamp created_at{};
  ambrisa::db::Timestamp updated_at{};
};

// The people of the space, newest change first; inactive people (merged,
// hidden) only when asked for; unnamed people without a face are left out.
std::expected<std::vector<PersonSummary>, DbError> list_people(const Pool& pool, const platform::Uuid& space_id,
                                                              bool include_inactive);
// The same list narrowed to names that contain the (trimmed) query in any
// letter case, an empty query matching all; at most `limit` people (1 to 500).
std::expected<std::vector<PersonSummary>, DbError> search_people(const Pool& pool, const platform::Uuid& space_id,
                                                                bool include_inactive, std::string_view query,
                                                                std::uint16_t limit);

// The same list narrowed to names that contain the (trimmed) query in any
// letter case, an empty query matching all; at most `limit` people (1 to 500).
std::expected<std::vector<PersonSummary>, DbError> search_people(const Pool& pool, const platform::Uuid& space_id,
                                                                bool include_inactive, std::string_view query,
                                                                std::uint16_t limit);

}  // namespace ambrisa::db::catalog
