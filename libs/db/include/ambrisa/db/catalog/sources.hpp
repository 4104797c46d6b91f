#pragma once

// Managed library sources: the roots (folders, shares, stores, cameras) that
// scans turn into library files and assets.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::db::catalog {

struct ManagedLibrary {
  Uuid library_id;
  std::string root_path;
  std::optional<std::string> display_name;
  std::string source_kind;
  std::string availability;
  Timestamp last_checked_at{};
  std::optional<std::string> last_error;
};

std::expected<ManagedLibrary, DbError> decode_managed_library_row(const Row& row);

// One source of the space; a source of another space is absent.
std::expected<std::optional<ManagedLibrary>, DbError> fetch_managed_library(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& library_id);
// The space's sources in registration order.
std::expected<std::vector<ManagedLibrary>, DbError> list_managed_libraries(const Pool& pool, const Uuid& space_id);

// Registers a root (exact text) in the space, or refreshes the known one
// (online again, no error, the new kind), then binds it to the space's system
// library. Returns the identifier of the source that holds the root: the
// caller's fresh `library_id` for a new root, the known one otherwise.
std::expected<Uuid, DbError> upsert_managed_library(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                    const std::string& root_path, const std::string& source_kind);

// Records a probe's outcome; false when the space has no such source.
std::expected<bool, DbError> set_library_availability(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                      const std::string& availability,
                                                      const std::optional<std::string>& last_error);

// Whether an import scan of the source is queued, running or paused.
std::expected<bool, DbError> import_scan_running(const Pool& pool, const Uuid& space_id, const Uuid& library_id);

}  // namespace ambrisa::db::catalog
