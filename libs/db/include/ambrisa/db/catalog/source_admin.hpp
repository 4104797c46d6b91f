#pragma once

// The catalog side of managing sources and zevir libraries: creating and
// deleting libraries, unbinding sources and moving their operation owner,
// removing sources, registering remote sources, storing a source's provider,
// members with their phones, library grants and workspaces.

#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::db::catalog {

// Creates a library of the space under a checked name (trimmed, 1 to 120
// bytes); a name taken in any letter case is "already in use".
std::expected<ZevirLibrarySummary, DbError> create_zevir_library(const Pool& pool, const Uuid& space_id,
                                                                 const std::string& trimmed_name);
// Deletes a library of the space; the system library is refused.
std::expected<bool, DbError> delete_zevir_library(const Pool& pool, const Uuid& space_id, const Uuid& library_id);

// Removes one binding; when it was the source's last, its unfinished jobs and
// running scans are canceled. Memberships no bound source backs go.
std::expected<bool, DbError> detach_source_from_library(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& library_id, const Uuid& source_id);
// Moves the source's operation ownership to its binding with the library.
std::expected<ConnectionEdge, DbError> set_source_operation_owner(const Pool& pool, const Uuid& space_id,
                                                                  const Uuid& library_id, const Uuid& source_id);

// Deletes a source bound to no library, with its files and scans, after
// canceling its jobs. True when the source row went.
std::expected<bool, DbError> delete_unbound_source(const Pool& pool, const Uuid& space_id, const Uuid& source_id);
// The same after unbinding the source from every library.
std::expected<bool, DbError> remove_source_from_catalog(const Pool& pool, const Uuid& space_id, const Uuid& source_id);

// Registers (or refreshes) a source by its root text; its library id.
std::expected<Uuid, DbError> register_remote_source(const Pool& pool, const Uuid& space_id,
                                                    const std::string& root_path, const std::string& source_kind);

struct StoredProvider {
  std::string provider_kind;
  std::string provider_config;  // JSON text
  std::optional<std::string> credential_ref;
};
// A source's provider columns; none when the space has no such source.
std::expected<std::optional<StoredProvider>, DbError> fetch_source_provider(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& source_id);
// Replaces a source's provider columns; none when the space has no such source.
std::expected<std::optional<StoredProvider>, DbError> update_source_provider(const Pool& pool, const Uuid& space_id,
                                                                             const Uuid& source_id,
                                                                             const StoredProvider& provider);

// Whether a scan of the source (of the space) has succeeded.
std::expected<bool, DbError> library_has_succeeded_scan(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& library_id);

// Cancels the source's queued import scans that were made for another root
// (the worker refuses them once the root has moved); the number canceled.
std::expected<std::uint64_t, DbError> cancel_import_scans_of_other_roots(const Pool& pool, const Uuid& space_id,
                                                                         const Uuid& library_id,
                                                                         const std::string& root_path);

// Removes the thumbnail rows that pointed at the given files.
std::expected<std::uint64_t, DbError> delete_thumbnail_artifacts_at(const Pool& pool,
                                                                    const std::vector<std::string>& cache_paths);

struct MemberDirectoryEntry {
  Uuid member_id;
  std::string display_name;
  std::string role;
  std::int64_t device_count = 0;
  std::string upload_space_name;
  std::vector<Uuid> device_ids;
};

// Gives every active unlinked phone of the space a member of its own (the
// first ever becomes the admin, owner of "Family"), then lists the members.
std::expected<std::vector<MemberDirectoryEntry>, DbError> load_member_directory(const Pool& pool,
                                                                                const Uuid& space_id);

struct DeviceLibraryGrant {
  Uuid space_id;
  Uuid device_id;
  Uuid library_id;
  bool is_default_upload_target = false;
};
// Grants or revokes one library for one phone; none when revoked.
std::expected<std::optional<DeviceLibraryGrant>, DbError> apply_device_library_grant(
    const Pool& pool, const Uuid& space_id, const Uuid& device_id, const Uuid& library_id, bool granted,
    bool default_upload_target);
// The same for every phone of the member, in one transaction.
std::expected<bool, DbError> apply_member_library_access(const Pool& pool, const Uuid& space_id,
                                                         const Uuid& member_id, const Uuid& library_id, bool granted,
                                                         bool default_upload_target);

struct WorkspaceSummary {
  Uuid workspace_id;
  std::string name;
  std::string workspace_kind;
  std::int64_t member_count = 0;
  std::int64_t library_count = 0;
};
std::expected<std::vector<WorkspaceSummary>, DbError> list_workspace_summaries(const Pool& pool,
                                                                               const Uuid& space_id);
// Creates a workspace owned by the space's admin (name trimmed, kind checked).
std::expected<WorkspaceSummary, DbError> create_owned_workspace(const Pool& pool, const Uuid& space_id,
                                                                const std::string& trimmed_name,
                                                                const std::string& kind, const Uuid& owner_member_id);

}  // namespace ambrisa::db::catalog
