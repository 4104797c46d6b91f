#pragma once

// Keyset pages of faces of the built-in face profile: one person's faces, the
// unassigned faces, and the faces of a chosen set of assets. The opaque
// cursor carries its scope, so a cursor of another listing is refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/face_listings.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct PersonFaceCursor {
  platform::Uuid space_id;
  std::optional<platform::Uuid> person_id;
  std::string filter;  // the scope label
  platform::Uuid face_profile_id;
  Timestamp asset_timeline_at{};
  platform::Uuid asset_id;
  std::uint16_t face_index = 0;
};

// Base64url without padding of the compact JSON record (schema version 1).
std::string encode_person_face_cursor(const PersonFaceCursor& cursor);
// Refuses (InvalidPersonFaceCursor) text that does not decode, another
// version or scope, or a face index above 32767.
std::expected<PersonFaceCursor, DbError> decode_person_face_cursor(std::string_view text,
                                                                  const platform::Uuid& space_id,
                                                                  const std::optional<platform::Uuid>& person_id,
                                                                  std::string_view filter,
                                                                  const platform::Uuid& face_profile_id);

// What a page lists.
struct FacePageScope {
  enum class Kind { person, unassigned, assets } kind = Kind::unassigned;
  std::optional<platform::Uuid> person_id;
  std::vector<platform::Uuid> asset_ids;  // sorted, no repeats
  bool include_assigned = false;
};

// The scope label: "person", "unassigned", or "unassigned"/"all" with
// "-assets:" and the digest of the sorted asset set.
std::string face_page_label(const FacePageScope& scope);

struct FacePageRow {
  FaceInstanceRow face;
  Timestamp timeline_at{};
  std::optional<platform::Uuid> current_person_id;  // the assets listing only
};

// Up to `row_limit` rows after the cursor's position (from the start without one).
std::expected<std::vector<FacePageRow>, DbError> list_face_page(const Pool& pool, const platform::Uuid& space_id,
                                                                const platform::Uuid& face_profile_id,
                                                                const FacePageScope& scope,
                                                                const std::optional<PersonFaceCursor>& after,
                                                                std::int64_t row_limit);

}  // namespace ambrisa::db::catalog
