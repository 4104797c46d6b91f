// The sources family: its table of operations.
#include "common/families.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands {
namespace {

// Used for commands that name a folder on the local machine, such as the imports and the two root
// changes, and for a few others like clearing the thumbnail cache. create_managed_folder stays
// open to every program; its input is a path relative to a root already in the catalog.
constexpr Exposure kDesktopOnly{false, true};

using namespace sources;

// Each row ties a command name to its exposure and its handler. In every row the text equals the
// function's name, but the compiler does not check this, so a rename has to change both. The
// exposure is chosen row by row: a new command that takes a local path should be compared with
// import_library before it is given kEveryProgram.
constexpr Operation kSourceOperations[] = {
    {"rescan_source", kEveryProgram, rescan_source},
    {"rescan_all_sources", kEveryProgram, rescan_all_sources},
    {"library_sources", kEveryProgram, library_sources},
    {"import_library", kDesktopOnly, import_library},
    {"import_libraries", kDesktopOnly, import_libraries},
    {"rebind_source_root", kDesktopOnly, rebind_source_root},
    {"rapid_reconnect_original", kDesktopOnly, rapid_reconnect_original},
    {"create_managed_folder", kEveryProgram, create_managed_folder},
    {"create_remote_source", kEveryProgram, create_remote_source},
    {"delete_managed_library", kEveryProgram, delete_managed_library},
    {"remove_library_source_from_ambrisa", kEveryProgram, remove_library_source_from_ambrisa},
    {"source_provider", kEveryProgram, source_provider},
    {"set_source_provider", kEveryProgram, set_source_provider},
    {"source_provider_readiness", kEveryProgram, source_provider_readiness},
    {"save_source_credentials", kEveryProgram, save_source_credentials},
    {"test_r2_connection", kDesktopOnly, test_r2_connection},
    {"connect_samba_share", kDesktopOnly, connect_samba_share},
    {"latest_library_scan_receipts", kEveryProgram, latest_library_scan_receipts},
    {"library_scan_receipts", kEveryProgram, library_scan_receipts},
    {"library_scan_items", kEveryProgram, library_scan_items},
    {"folder_browse", kEveryProgram, folder_browse},
    {"folder_search", kEveryProgram, folder_search},
    {"favorite_folders", kEveryProgram, favorite_folders},
    {"set_folder_favorite", kEveryProgram, set_folder_favorite},
    {"zevir_libraries", kEveryProgram, zevir_libraries},
    {"create_zevir_library", kEveryProgram, create_zevir_library},
    {"delete_zevir_library", kEveryProgram, delete_zevir_library},
    {"attach_source_to_library", kEveryProgram, attach_source_to_library},
    {"detach_source_from_library", kEveryProgram, detach_source_from_library},
    {"set_source_operation_owner", kEveryProgram, set_source_operation_owner},
    {"library_connections", kEveryProgram, library_connections},
    {"member_directory", kEveryProgram, member_directory},
    {"set_member_library_access", kEveryProgram, set_member_library_access},
    {"set_device_library_grant", kDesktopOnly, set_device_library_grant},
    {"workspace_directory", kEveryProgram, workspace_directory},
    {"create_workspace", kEveryProgram, create_workspace},
    {"clear_thumbnail_cache", kDesktopOnly, clear_thumbnail_cache},
};

}  // namespace

// The table has static storage, so it outlives the returned Family even if that only refers to it.
Family sources_family() { return {"sources", kSourceOperations}; }

}  // namespace ambrisa::commands
