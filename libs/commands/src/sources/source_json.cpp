/*
 * Turns catalog and library records into the JSON that the source commands return. Each converter
 * takes one record and builds an object with fixed camelCase keys, and the commands apply them to
 * single records or, through array_value, to lists. Missing optional values are written as null,
 * so the keys of an object do not depend on its data. Ids become text through to_string and times
 * go through timestamp_value. The converters keep no state and report no errors, so a command must
 * deal with a failed query before calling them.
 */
#include "sources/source_json.hpp"

#include "ambrisa/json/format.hpp"
#include "ambrisa/library/errors.hpp"

namespace ambrisa::commands::sources {
namespace {

// Works for types that the JSON library can convert by itself, such as strings. Ids and timestamps
// need their own text form, which is why uuid_or_null exists and completedAt is handled
// separately.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json uuid_or_null(const std::optional<db::Uuid>& id) {
  return id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr);
}

}  // namespace

// The one place where times are formatted, so every time in these replies has the same form. The
// cast brings the database's time type to the nanosecond type given to the formatter.
nlohmann::json timestamp_value(const db::Timestamp& at) {
  return ambrisa::json::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

// The outer braces hold pairs that each begin with a string, which is how the JSON library tells
// an object from an array. An entry that breaks this pattern would turn the whole value into an
// array.
nlohmann::json managed_library_value(const db::catalog::ManagedLibrary& source) {
  return {{"libraryId", source.library_id.to_string()},
          {"rootPath", source.root_path},
          {"displayName", or_null(source.display_name)},
          {"sourceKind", source.source_kind},
          {"availability", source.availability},
          {"lastCheckedAt", timestamp_value(source.last_checked_at)},
          {"lastError", or_null(source.last_error)}};
}

// The counters are copied as recorded, with no total worked out or checked here. completedAt is
// null while the receipt has no completion time; or_null cannot be used for it because the time
// must be formatted first.
nlohmann::json scan_receipt_value(const db::catalog::LibraryScanReceipt& r) {
  return {{"scanId", r.scan_id.to_string()},
          {"libraryId", r.library_id.to_string()},
          {"state", r.state},
          {"discovered", r.discovered},
          {"pending", r.pending},
          {"indexed", r.indexed},
          {"skipped", r.skipped},
          {"failed", r.failed},
          {"merged", r.merged},
          {"startedAt", timestamp_value(r.started_at)},
          {"completedAt", r.completed_at ? timestamp_value(*r.completed_at) : nlohmann::json(nullptr)}};
}

// The outcome of one path within a scan. The scanId repeats in every item, so an item still makes
// sense outside its list.
nlohmann::json scan_item_value(const db::catalog::LibraryScanItem& item) {
  return {{"scanId", item.scan_id.to_string()},
          {"relativePath", item.relative_path},
          {"outcome", item.outcome},
          {"error", or_null(item.error)},
          {"updatedAt", timestamp_value(item.updated_at)}};
}

// Entries of a browse page can be folders or not, so isFolder is part of the value; callers need
// it to tell the two apart.
nlohmann::json folder_entry_value(const db::catalog::FolderEntry& entry) {
  return {{"name", entry.name},
          {"relativePath", entry.relative_path},
          {"isFolder", entry.is_folder},
          {"itemCount", entry.item_count},
          {"isFavorite", entry.is_favorite}};
}

// Used for search results and favourites, which are folders by definition, so there is no isFolder
// key.
nlohmann::json folder_summary_value(const db::catalog::FolderSummary& summary) {
  return {{"name", summary.name},
          {"relativePath", summary.relative_path},
          {"itemCount", summary.item_count},
          {"isFavorite", summary.is_favorite}};
}

// Two keys differ from their fields: name is sent as displayName and is_system as isImplicit.
// Renaming a field must not change the keys, since callers read those.
nlohmann::json zevir_library_value(const db::catalog::ZevirLibrarySummary& library) {
  return {{"libraryId", library.library_id.to_string()},
          {"displayName", library.name},
          {"isImplicit", library.is_system},
          {"assetCount", library.asset_count},
          {"nodeCount", library.node_count}};
}

// An edge can lead to a source or to a device, so both ids are optional and both keys are written,
// with null for an id that is not set. edgeKind is passed on as the catalog gives it.
nlohmann::json connection_edge_value(const db::catalog::ConnectionEdge& edge) {
  return {{"connectionId", edge.connection_id},
          {"libraryId", edge.library_id.to_string()},
          {"sourceId", uuid_or_null(edge.source_id)},
          {"deviceId", uuid_or_null(edge.device_id)},
          {"edgeKind", edge.edge_kind},
          {"operationOwner", edge.operation_owner},
          {"granted", edge.granted},
          {"isDefaultUploadTarget", edge.is_default_upload_target}};
}

// Builds a small graph: the sources and devices are listed once, and the edges refer to them by
// sourceId and deviceId. A caller joins the lists by those ids. Libraries appear here by id alone;
// their names come from zevir_libraries.
nlohmann::json connections_value(const db::catalog::LibraryConnections& connections) {
  return {{"sources", array_value(connections.sources,
                                  [](const db::catalog::ConnectionSource& s) {
                                    // The type is named because a lambda cannot deduce its return
                                    // type from a bare braced list. The converters outside can use
                                    // one since they declare their return type.
                                    return nlohmann::json{{"sourceId", s.source_id.to_string()},
                                                          {"displayName", s.display_name},
                                                          {"sourceKind", s.source_kind},
                                                          {"availability", s.availability},
                                                          {"rootPath", s.root_path},
                                                          {"operationOwnerLibraryId",
                                                           uuid_or_null(s.operation_owner_library_id)},
                                                          {"indexedFileCount", s.indexed_file_count}};
                                  })},
          {"devices", array_value(connections.devices,
                                  [](const db::catalog::ConnectionDevice& d) {
                                    return nlohmann::json{{"deviceId", d.device_id.to_string()},
                                                          {"displayName", d.display_name},
                                                          {"platform", d.platform},
                                                          {"availability", d.availability},
                                                          {"lastSeenAt", timestamp_value(d.last_seen_at)}};
                                  })},
          {"edges", array_value(connections.edges, connection_edge_value)}};
}

nlohmann::json member_value(const db::catalog::MemberDirectoryEntry& member) {
  // Starting from an explicit array makes a member without devices give [], where a default JSON
  // value would give null.
  nlohmann::json devices = nlohmann::json::array();
  for (const db::Uuid& id : member.device_ids) devices.push_back(id.to_string());
  // deviceCount is the catalog's own number and is not taken from the length of deviceIds.
  return {{"memberId", member.member_id.to_string()},
          {"displayName", member.display_name},
          {"role", member.role},
          {"deviceCount", member.device_count},
          {"uploadSpaceName", member.upload_space_name},
          {"deviceIds", std::move(devices)}};
}

// Serves both the directory and the reply to create_workspace, so a change to its keys reaches
// both commands.
nlohmann::json workspace_value(const db::catalog::WorkspaceSummary& w) {
  return {{"workspaceId", w.workspace_id.to_string()},
          {"name", w.name},
          {"workspaceKind", w.workspace_kind},
          {"memberCount", w.member_count},
          {"libraryCount", w.library_count}};
}

// Has the same three keys as receipt_value in the rescan commands; change both together so that a
// queued scan looks the same wherever it is reported.
nlohmann::json queued_scan_value(const library::ImportScanQueued& queued) {
  return {{"libraryId", queued.library_id.to_string()},
          {"scanId", queued.scan_id.to_string()},
          {"scanJobId", queued.scan_job_id.to_string()}};
}

// Capabilities sit in a nested object, apart from the state of the source, since they tell what
// its storage can do and not whether it can be reached now. The field is named delete_ because
// delete is a C++ keyword, while the JSON key has no underscore. The error is null when the probe
// gives none.
nlohmann::json readiness_value(const library::SourceReadiness& r) {
  return {{"sourceId", r.source_id.to_string()},
          {"providerKind", std::string(library::provider_kind_text(r.provider_kind))},
          {"capabilities",
           {{"rangedReads", r.capabilities.ranged_reads},
            {"immutableReplicaVerification", r.capabilities.immutable_replica_verification},
            {"resumableReads", r.capabilities.resumable_reads},
            {"streamingWrites", r.capabilities.streaming_writes},
            {"delete", r.capabilities.delete_}}},
          {"availability", r.availability},
          {"ready", r.ready},
          {"error", or_null(r.error)}};
}

}  // namespace ambrisa::commands::sources
