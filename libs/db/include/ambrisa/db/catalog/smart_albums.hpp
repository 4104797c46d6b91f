#pragma once

// Smart albums: saved queries of the space (title, match mode, 1 to 12 rules, sort order).
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

struct SmartAlbumDefinition {
  std::string title;  // trimmed before it is checked
  std::string match_mode;
  std::vector<ambrisa::db::catalog::SmartAlbumPredicate> predicates;
  std::string sort_order;
};

// The pure checks of a definition, first failure wins.
std::expected<void, ambrisa::db::DbError> validate_smart_album_definition(const SmartAlbumDefinition& definition);

// The definition's checks, then every tag a rule names must be a tag of the space
// ("smart album tag must belong to the requested library" otherwise).
std::expected<void, ambrisa::db::DbError> count_space_tags(const ambrisa::db::Pool& pool,
                                                           const ambrisa::platform::Uuid& space_id,
                                                           const SmartAlbumDefinition& definition);

std::expected<ambrisa::platform::Uuid, ambrisa::db::DbError> create_smart_album(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, SmartAlbumDefinition definition);
std::expected<bool, ambrisa::db::DbError> update_smart_album(const ambrisa::db::Pool& pool,
                                                             const ambrisa::platform::Uuid& space_id,
                                                             const ambrisa::platform::Uuid& smart_album_id,
                                                             SmartAlbumDefinition definition);
std::expected<bool, ambrisa::db::DbError> delete_smart_album(const ambrisa::db::Pool& pool,
                                                             const ambrisa::platform::Uuid& space_id,
                                                             const ambrisa::platform::Uuid& smart_album_id);

}  // namespace ambrisa::db::catalog
