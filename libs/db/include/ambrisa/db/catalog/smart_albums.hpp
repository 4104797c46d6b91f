#pragma once

// Smart albums: saved queries of the space (title, match mode, 1 to 12 rules, sort order).
#include <expected>
#include <optional>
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

// A smart album as the list shows it.
struct SmartAlbumRecord {
  ambrisa::platform::Uuid smart_album_id;
  std::string title;
  std::string match_mode;
  std::vector<ambrisa::db::catalog::SmartAlbumPredicate> predicates;
  std::string sort_order;
  ambrisa::db::Timestamp updated_at;
};

// The space's smart albums by lower-cased title, then id. A stored rule list
// that no longer reads fails the whole list with the JSON reader's error.
std::expected<std::vector<SmartAlbumRecord>, ambrisa::db::DbError> list_smart_albums(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);

// The stored match mode, rules and sort of one smart album of the space,
// titled `title` (the stored title is not read); "smart album does not exist
// in the requested library" when the space has none of that id.
std::expected<SmartAlbumDefinition, ambrisa::db::DbError> stored_smart_album_definition(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const ambrisa::platform::Uuid& smart_album_id, std::string title);

// The distinct values of five filterable properties among the assets the
// filter pages can list, each ordered by the lower-cased value, then the value.
struct RecognizedFilterOptions {
  std::vector<std::string> camera_makes;
  std::vector<std::string> camera_models;
  std::vector<std::string> lenses;
  std::vector<std::string> formats;
  std::vector<std::string> media_kinds;
};
std::expected<RecognizedFilterOptions, ambrisa::db::DbError> recognized_filter_options(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);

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
