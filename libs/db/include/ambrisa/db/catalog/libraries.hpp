#pragma once

// Zevir libraries, the bindings of sources to them and the connections view
// (sources, paired phones and their edges to libraries).

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::db::catalog {

struct ZevirLibrarySummary {
  Uuid library_id;
  std::string name;
  bool is_system = false;
  std::int64_t asset_count = 0;
  // Distinct bound sources plus distinct granted devices (revoked ones too).
  std::int64_t node_count = 0;
};

// The space's libraries, the system library first, then oldest first. Makes
// sure of the space and its system library first, so the list is never empty.
std::expected<std::vector<ZevirLibrarySummary>, DbError> list_zevir_libraries(const Pool& pool, const Uuid& space_id);
// One library of the space; absent for a library of another space.
std::expected<std::optional<ZevirLibrarySummary>, DbError> fetch_zevir_library_summary(const Pool& pool,
                                                                                       const Uuid& space_id,
                                                                                       const Uuid& library_id);

struct ConnectionSource {
  Uuid source_id;
  std::string display_name;
  std::string source_kind;
  std::string availability;
  std::string root_path;
  std::optional<Uuid> operation_owner_library_id;
  std::int64_t indexed_file_count = 0;
};

struct ConnectionDevice {
  Uuid device_id;
  std::string display_name;
  std::string platform;
  std::string availability;
  Timestamp last_seen_at{};
};

struct ConnectionEdge {
  std::string connection_id;  // "source:<library>:<source>" or "device:<library>:<device>"
  Uuid library_id;
  std::optional<Uuid> source_id;
  std::optional<Uuid> device_id;
  std::string edge_kind;  // "source" or "device"
  bool operation_owner = false;
  bool granted = true;
  bool is_default_upload_target = false;
  friend bool operator==(const ConnectionEdge&, const ConnectionEdge&) = default;
};

struct LibraryConnections {
  std::vector<ConnectionSource> sources;
  std::vector<ConnectionDevice> devices;
  std::vector<ConnectionEdge> edges;
};

// The shown name of a source: its display name unless that equals the root
// path byte for byte, else the last non-empty segment of the root path split
// at "\" and "/", else "Media source".
std::string connection_source_shown_name(const std::string& display_name, const std::string& root_path);

std::expected<ConnectionSource, DbError> decode_connection_source_row(const Row& row);
std::expected<ConnectionDevice, DbError> decode_connection_device_row(const Row& row);
std::expected<ConnectionEdge, DbError> decode_library_connection_edge_row(const Row& row);

// Binds a source to a library of the same space (idempotent), gives it the
// source's operation ownership when no binding holds it, adds the memberships
// of the source's assets and returns the binding's edge. A library or source
// outside the space is "source and Library do not belong to the requested Space".
std::expected<ConnectionEdge, DbError> bind_source_to_library(const Pool& pool, const Uuid& space_id,
                                                              const Uuid& library_id, const Uuid& source_id);

// The connections view of the space. Gives ownerless bound sources their
// oldest binding as owner first.
std::expected<LibraryConnections, DbError> list_library_connections(Connection& conn, const Uuid& space_id);
std::expected<LibraryConnections, DbError> list_library_connections(const Pool& pool, const Uuid& space_id);

// The source edge of (library, source) as the connections view lists it now
// (after its owner repair); "source and Library do not belong to the
// requested Space" when it is not listed.
std::expected<ConnectionEdge, DbError> source_binding_edge(const Pool& pool, const Uuid& space_id,
                                                           const Uuid& library_id, const Uuid& source_id);

// The source edge of (library, source) in the list, if any.
std::optional<ConnectionEdge> find_source_binding(std::vector<ConnectionEdge> edges, const Uuid& library_id,
                                                  const Uuid& source_id);

}  // namespace ambrisa::db::catalog
