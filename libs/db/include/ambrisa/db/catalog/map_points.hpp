#pragma once

// The map: one marker per located asset of the space, newest capture first.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

struct MapPoint {
  AssetSummary asset;
  double latitude = 0;
  double longitude = 0;
};

struct MapPointsPage {
  std::vector<MapPoint> points;
  bool truncated = false;  // more assets matched than the page holds
};

// Assets out of the trash (archived ones included) with a live file and
// coordinates within range, not both zero. A given match mode needs a valid
// definition of 1 to 12 rules; rules without a match mode are refused. The
// page holds 1 to 5000 points.
std::expected<MapPointsPage, DbError> list_map_points(const Pool& pool, const platform::Uuid& space_id,
                                                      const std::optional<std::string>& match_mode,
                                                      const std::vector<SmartAlbumPredicate>& predicates,
                                                      std::uint16_t page_size);

}  // namespace ambrisa::db::catalog
