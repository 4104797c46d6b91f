/*
 * Lists how the media sources and paired devices of a space connect to its libraries, and binds a
 * source to a library. A listing first repairs missing operation owners, then runs three queries
 * through one helper, which decodes the rows into sources, devices and edges. Binding checks the
 * pair and writes in one transaction, then runs a fresh listing after the commit to return the
 * resulting edge. A source is a row of managed_libraries, so library_id in that table and
 * source_id in a binding hold the same id. A listing is returned whole or not at all: the first
 * failing step ends it with its DbError.
 */
#include "ambrisa/db/catalog/libraries.hpp"

namespace ambrisa::db::catalog {
namespace {

// An ownerless source takes its oldest binding as owner; bindings made at the
// same instant go by library identifier, so the one-owner index never sees two.
constexpr std::string_view kRepairOwners =
    "UPDATE library_source_bindings binding SET is_operation_owner = true WHERE binding.space_id = $1 AND NOT "
    "EXISTS (SELECT 1 FROM library_source_bindings owner WHERE owner.space_id = binding.space_id AND "
    "owner.source_id = binding.source_id AND owner.is_operation_owner) AND binding.library_id = (SELECT "
    "candidate.library_id FROM library_source_bindings candidate WHERE candidate.space_id = binding.space_id AND "
    "candidate.source_id = binding.source_id ORDER BY candidate.created_at, candidate.library_id LIMIT 1)";

// The left join keeps a source that has no owner, with a null owner column. ORDER BY sorts on the
// coalesced name, so an unnamed source sorts by its full root path although a shorter name is
// shown later: "/a/zoo" comes before "Beach" yet appears as "zoo".
constexpr std::string_view kSources =
    "SELECT source.library_id, coalesce(source.display_name, source.root_path) AS display_name, "
    "source.source_kind, source.availability, source.root_path, owner.library_id AS operation_owner_library_id, "
    "(SELECT count(*) FROM library_files file WHERE file.library_id = source.library_id) AS indexed_file_count "
    "FROM managed_libraries source LEFT JOIN library_source_bindings owner ON owner.source_id = source.library_id "
    "AND owner.space_id = source.space_id AND owner.is_operation_owner WHERE source.space_id = $1 ORDER BY "
    "display_name, source.library_id";

// Revoked pairings drop out here. The device_id breaks ties between equal names, which keeps the
// order stable from call to call.
constexpr std::string_view kDevices =
    "SELECT device_id, display_name, platform, 'online' AS availability, last_seen_at FROM paired_devices WHERE "
    "space_id = $1 AND revoked_at IS NULL ORDER BY display_name, device_id";

// Both halves must yield the same columns in the same order, hence the typed nulls and constant
// flags for what one kind of edge lacks. The 'source:' and 'device:' prefixes keep ids of the two
// kinds apart, and the final ORDER BY applies to the whole union, so device edges come first.
constexpr std::string_view kEdges =
    "SELECT 'source:' || binding.library_id::text || ':' || binding.source_id::text AS connection_id, "
    "binding.library_id, binding.source_id, NULL::uuid AS device_id, 'source' AS edge_kind, "
    "binding.is_operation_owner AS operation_owner, true AS granted, false AS is_default_upload_target FROM "
    "library_source_bindings binding WHERE binding.space_id = $1 UNION ALL SELECT 'device:' || "
    "device_grant.library_id::text || ':' || device_grant.device_id::text AS connection_id, device_grant.library_id, "
    "NULL::uuid AS source_id, device_grant.device_id, 'device' AS edge_kind, false AS operation_owner, true AS "
    "granted, device_grant.is_default_upload_target FROM device_library_grants device_grant WHERE "
    "device_grant.space_id = $1 ORDER BY connection_id";

// Works for queries whose sole parameter is the space id as $1. A failed query returns before any
// row is decoded.
template <class T, class Decode>
std::expected<std::vector<T>, DbError> fetch_all(Connection& conn, std::string_view sql, const Uuid& space_id,
                                                 Decode decode) {
  auto rows = conn.query(sql, {space_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<T>(*rows, decode);
}

}  // namespace

// The query substitutes the root path for a missing display name, so equality with the path is the
// sign of an unnamed source. Such a source is shown by the last folder of its path:
// "/mnt/media/Trips/" becomes "Trips" and "C:\Media" becomes "Media". Both slash kinds count as
// separators, whatever the platform.
std::string connection_source_shown_name(const std::string& display_name, const std::string& root_path) {
  if (display_name != root_path) return display_name;
  std::size_t end = root_path.size();
  while (end > 0) {
    while (end > 0 && (root_path[end - 1] == '/' || root_path[end - 1] == '\\')) --end;
    // Trailing separators are gone by now, so any text left ends in a real character and the
    // segment has at least one. If nothing is left, end is 0 and the loop stops.
    std::size_t begin = end;
    while (begin > 0 && root_path[begin - 1] != '/' && root_path[begin - 1] != '\\') --begin;
    if (begin < end) return root_path.substr(begin, end - begin);
  }
  // Reached for an empty path or one made up of separators, such as "/".
  return "Media source";
}

// The reads are checked together by one ok() before the row is used. Column names must match the
// aliases in kSources.
std::expected<ConnectionSource, DbError> decode_connection_source_row(const Row& row) {
  RowReader r(row);
  ConnectionSource source;
  source.root_path = r.get<std::string>("root_path");
  std::string display_name = r.get<std::string>("display_name");
  source.source_id = r.get<Uuid>("library_id");
  source.source_kind = r.get<std::string>("source_kind");
  source.availability = r.get<std::string>("availability");
  source.operation_owner_library_id = r.get<std::optional<Uuid>>("operation_owner_library_id");
  source.indexed_file_count = r.get<std::int64_t>("indexed_file_count");
  if (!r.ok()) return std::unexpected(r.error());
  // Needs both strings, so it waits until the reads are known to have succeeded.
  source.display_name = connection_source_shown_name(display_name, source.root_path);
  return source;
}

std::expected<ConnectionDevice, DbError> decode_connection_device_row(const Row& row) {
  RowReader r(row);
  ConnectionDevice device;
  device.device_id = r.get<Uuid>("device_id");
  device.display_name = r.get<std::string>("display_name");
  device.platform = r.get<std::string>("platform");
  device.availability = r.get<std::string>("availability");
  device.last_seen_at = r.get<Timestamp>("last_seen_at");
  if (!r.ok()) return std::unexpected(r.error());
  return device;
}

// Serves both halves of kEdges. A source edge carries source_id and no device_id, a device edge
// the reverse, which is why these two are optional while library_id is not.
std::expected<ConnectionEdge, DbError> decode_library_connection_edge_row(const Row& row) {
  RowReader r(row);
  ConnectionEdge edge;
  edge.connection_id = r.get<std::string>("connection_id");
  edge.library_id = r.get<Uuid>("library_id");
  edge.source_id = r.get<std::optional<Uuid>>("source_id");
  edge.device_id = r.get<std::optional<Uuid>>("device_id");
  edge.edge_kind = r.get<std::string>("edge_kind");
  edge.operation_owner = r.get<bool>("operation_owner");
  edge.granted = r.get<bool>("granted");
  edge.is_default_upload_target = r.get<bool>("is_default_upload_target");
  if (!r.ok()) return std::unexpected(r.error());
  return edge;
}

// Although it reads like a query, it also writes, so the connection must allow updates. The caller
// chooses the connection and with it whether the statements share a transaction.
std::expected<LibraryConnections, DbError> list_library_connections(Connection& conn, const Uuid& space_id) {
  // Must run before the reads: the owner join in kSources and the owner flag in kEdges both depend
  // on the repaired rows.
  if (auto repaired = conn.execute(kRepairOwners, {space_id}); !repaired) return std::unexpected(repaired.error());
  LibraryConnections connections;
  auto sources = fetch_all<ConnectionSource>(conn, kSources, space_id, decode_connection_source_row);
  if (!sources) return std::unexpected(sources.error());
  auto devices = fetch_all<ConnectionDevice>(conn, kDevices, space_id, decode_connection_device_row);
  if (!devices) return std::unexpected(devices.error());
  auto edges = fetch_all<ConnectionEdge>(conn, kEdges, space_id, decode_library_connection_edge_row);
  if (!edges) return std::unexpected(edges.error());
  connections.sources = std::move(*sources);
  connections.devices = std::move(*devices);
  connections.edges = std::move(*edges);
  return connections;
}

std::expected<LibraryConnections, DbError> list_library_connections(const Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return list_library_connections(**conn, space_id);
}

// Takes the list by value so that the match can be moved out of it. Device edges have no source_id
// and are passed over before the optional is dereferenced.
std::optional<ConnectionEdge> find_source_binding(std::vector<ConnectionEdge> edges, const Uuid& library_id,
                                                  const Uuid& source_id) {
  for (auto& edge : edges) {
    if (edge.library_id == library_id && edge.source_id && *edge.source_id == source_id) return std::move(edge);
  }
  return std::nullopt;
}

// Can be repeated for the same pair: existing rows are kept, and memberships are added for assets
// the source has gained since.
std::expected<ConnectionEdge, DbError> bind_source_to_library(const Pool& pool, const Uuid& space_id,
                                                              const Uuid& library_id, const Uuid& source_id) {
  const Params params{space_id, library_id, source_id};
  {
    auto tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    Connection& conn = **tx;
    // The join on space_id proves that library and source both belong to the given space before
    // anything is written. The result has two layers: an outer error means the query failed, an
    // empty inner value means there is no such pair.
    auto pair = conn.query_optional(
        "SELECT 1 AS found FROM zevir_libraries library JOIN managed_libraries source ON source.space_id = "
        "library.space_id WHERE library.space_id = $1 AND library.library_id = $2 AND source.library_id = $3",
        params);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return std::unexpected(DbError(DbErrorCode::LibraryConnectionOutsideSpace));
    // The order matters, since the ownership update works on the binding row that the first insert
    // puts in place. The first library bound to a source becomes its owner; a second one finds an
    // owner and stays a plain binding. The last statement adds the source's assets to the library.
    // An error leaves the block without reaching the commit.
    for (std::string_view statement : {
             std::string_view("INSERT INTO library_source_bindings (space_id, library_id, source_id) VALUES ($1, $2, "
                              "$3) ON CONFLICT DO NOTHING"),
             std::string_view("UPDATE library_source_bindings binding SET is_operation_owner = true WHERE "
                              "binding.space_id = $1 AND binding.library_id = $2 AND binding.source_id = $3 AND NOT "
                              "EXISTS (SELECT 1 FROM library_source_bindings owner WHERE owner.space_id = $1 AND "
                              "owner.source_id = $3 AND owner.is_operation_owner)"),
             std::string_view("INSERT INTO library_asset_memberships (space_id, library_id, asset_id) SELECT $1, "
                              "$2, source.asset_id FROM asset_sources source WHERE source.library_id = $3 ON "
                              "CONFLICT DO NOTHING"),
         }) {
      if (auto done = conn.execute(statement, params); !done) return std::unexpected(done.error());
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
  // The transaction's scope has closed by now, so the listing takes its own connection and sees
  // the committed binding.
  return source_binding_edge(pool, space_id, library_id, source_id);
}

// Builds the listing for the whole space to get one edge, so its cost grows with the space, and it
// repairs owners on the way. A missing binding gives the same error as a pair outside the space.
std::expected<ConnectionEdge, DbError> source_binding_edge(const Pool& pool, const Uuid& space_id,
                                                           const Uuid& library_id, const Uuid& source_id) {
  auto connections = list_library_connections(pool, space_id);
  if (!connections) return std::unexpected(connections.error());
  auto edge = find_source_binding(std::move(connections->edges), library_id, source_id);
  if (!edge) return std::unexpected(DbError(DbErrorCode::LibraryConnectionOutsideSpace));
  return std::move(*edge);
}

}  // namespace ambrisa::db::catalog
