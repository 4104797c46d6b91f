/*
 * Sums up the libraries of a space with their asset and node counts. One grouped query does the
 * counting, and the lookup of a single library picks from that same list, so both report the same
 * numbers.
 */
#include "ambrisa/db/catalog/libraries.hpp"

#include "ambrisa/db/spaces.hpp"

namespace ambrisa::db::catalog {
namespace {

// The reader is checked once, after the last read, and the sum is formed only when all reads went
// well. Two sources and three devices give a node_count of 5.
std::expected<ZevirLibrarySummary, DbError> decode_zevir_library_summary_row(const Row& row) {
  RowReader r(row);
  ZevirLibrarySummary summary;
  summary.library_id = r.get<Uuid>("library_id");
  summary.name = r.get<std::string>("name");
  summary.is_system = r.get<bool>("is_system");
  summary.asset_count = r.get<std::int64_t>("asset_count");
  std::int64_t sources = r.get<std::int64_t>("source_count");
  std::int64_t devices = r.get<std::int64_t>("device_count");
  if (!r.ok()) return std::unexpected(r.error());
  summary.node_count = sources + devices;
  return summary;
}

}  // namespace

std::expected<std::vector<ZevirLibrarySummary>, DbError> list_zevir_libraries(const Pool& pool, const Uuid& space_id) {
  // Runs before this function takes its own connection, so none is held here meanwhile.
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The three joins multiply each other's rows: 2 bindings, 3 grants and 10 memberships give 60
  // rows for one library. DISTINCT brings the counts back to 2, 3 and 10. A library without any of
  // them still appears, with zeros, because the joins are left joins and count skips nulls.
  auto rows = (*conn)->query(
      "SELECT library.library_id, library.name, library.is_system, count(DISTINCT binding.source_id) AS "
      "source_count, count(DISTINCT device_grant.device_id) AS device_count, count(DISTINCT membership.asset_id) "
      "AS asset_count FROM zevir_libraries library LEFT JOIN library_source_bindings binding ON binding.library_id "
      "= library.library_id AND binding.space_id = library.space_id LEFT JOIN device_library_grants device_grant ON "
      "device_grant.library_id = library.library_id AND device_grant.space_id = library.space_id LEFT JOIN "
      "library_asset_memberships membership ON membership.library_id = library.library_id AND membership.space_id = "
      "library.space_id WHERE library.space_id = $1 GROUP BY library.library_id ORDER BY library.is_system DESC, "
      "library.created_at, library.library_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<ZevirLibrarySummary>(*rows, decode_zevir_library_summary_row);
}

// An id that is not in this space gives an empty optional, not an error.
std::expected<std::optional<ZevirLibrarySummary>, DbError> fetch_zevir_library_summary(const Pool& pool,
                                                                                       const Uuid& space_id,
                                                                                       const Uuid& library_id) {
  auto libraries = list_zevir_libraries(pool, space_id);
  if (!libraries) return std::unexpected(libraries.error());
  for (auto& summary : *libraries) {
    if (summary.library_id == library_id) return std::optional<ZevirLibrarySummary>{std::move(summary)};
  }
  return std::optional<ZevirLibrarySummary>{};
}

}  // namespace ambrisa::db::catalog
