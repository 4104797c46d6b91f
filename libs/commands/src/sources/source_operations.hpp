/*
 * Declares the handlers that the kSourceOperations table binds to command names. They share one
 * signature, which lets a single table hold them all: the call brings the JSON input and the
 * context, and the result is either a JSON reply or a CommandError. A new operation needs a
 * declaration here, a definition and a row in that table.
 */
#pragma once

// The operations of the sources family, one function each; the table is in
// sources_family.cpp.
#include "common/operation_support.hpp"

namespace ambrisa::commands::sources {

// Sources, imports, rescans and removals.
CommandResult library_sources(const CommandCall& call);
CommandResult rescan_source(const CommandCall& call);
// A source that cannot be scanned is counted in the reply, whereas rescan_source returns the
// failure as an error.
CommandResult rescan_all_sources(const CommandCall& call);
CommandResult import_library(const CommandCall& call);
// Replies with an array, one value for each queued scan; import_library replies with a single
// value and treats an empty result as an error.
CommandResult import_libraries(const CommandCall& call);
CommandResult rebind_source_root(const CommandCall& call);
// Rebinds a whole source after matching the content hash of one asset's file under the new root.
CommandResult rapid_reconnect_original(const CommandCall& call);
// Also queues a rescan of the source, and the reply describes that scan, not the folder.
CommandResult create_managed_folder(const CommandCall& call);
CommandResult create_remote_source(const CommandCall& call);
CommandResult delete_managed_library(const CommandCall& call);
CommandResult remove_library_source_from_ambrisa(const CommandCall& call);

// Providers, credentials and connection tests.
CommandResult source_provider(const CommandCall& call);
CommandResult set_source_provider(const CommandCall& call);
CommandResult source_provider_readiness(const CommandCall& call);
CommandResult save_source_credentials(const CommandCall& call);
CommandResult test_r2_connection(const CommandCall& call);
CommandResult connect_samba_share(const CommandCall& call);

// Scan receipts and folders.
CommandResult latest_library_scan_receipts(const CommandCall& call);
CommandResult library_scan_receipts(const CommandCall& call);
CommandResult library_scan_items(const CommandCall& call);
CommandResult folder_browse(const CommandCall& call);
CommandResult folder_search(const CommandCall& call);
CommandResult favorite_folders(const CommandCall& call);
CommandResult set_folder_favorite(const CommandCall& call);

// Zevir libraries, bindings, members, grants and workspaces.
CommandResult zevir_libraries(const CommandCall& call);
CommandResult create_zevir_library(const CommandCall& call);
CommandResult delete_zevir_library(const CommandCall& call);
CommandResult attach_source_to_library(const CommandCall& call);
CommandResult detach_source_from_library(const CommandCall& call);
CommandResult set_source_operation_owner(const CommandCall& call);
CommandResult library_connections(const CommandCall& call);
CommandResult member_directory(const CommandCall& call);
CommandResult set_member_library_access(const CommandCall& call);
CommandResult set_device_library_grant(const CommandCall& call);
CommandResult workspace_directory(const CommandCall& call);
CommandResult create_workspace(const CommandCall& call);

// The thumbnail cache.
CommandResult clear_thumbnail_cache(const CommandCall& call);

}  // namespace ambrisa::commands::sources
