// Zevir libraries, the binding of sources to them, the connections view,
// members with their library access, phone grants and workspaces.
#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "sources/source_json.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands::sources {

// Takes no input: the space in the call context alone selects the libraries.
CommandResult zevir_libraries(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto libraries = db::catalog::list_zevir_libraries(**pool, call.context.space);
  if (!libraries) return std::unexpected(catalog_failure(libraries.error()));
  return array_value(*libraries, zevir_library_value);
}

// Replies with the created library in the same shape as an entry of zevir_libraries, so a caller
// can add it to a list it already holds.
CommandResult create_zevir_library(const CommandCall& call) {
  COMMAND_TRY(name, required_string_input(call.input, "displayName"));
  COMMAND_TRY(pool, command_pool(call.context));
  // The name is stored without outer whitespace. A name of blanks becomes empty and is passed on,
  // so accepting or refusing it is left to the catalog call.
  const std::string trimmed(platform::trim_unicode_whitespace(*name));
  auto created = db::catalog::create_zevir_library(**pool, call.context.space, trimmed);
  if (!created) return std::unexpected(catalog_failure(created.error()));
  return zevir_library_value(*created);
}

// The space goes along with the id, so the catalog call has the caller's space to limit the
// deletion to. Its own result value becomes the reply, separate from the error path.
CommandResult delete_zevir_library(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto deleted = db::catalog::delete_zevir_library(**pool, call.context.space, *library_id);
  if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  return *deleted;
}

// Binds a source to a library and replies with the resulting edge, in the form library_connections
// uses for its edges. A caller can therefore update its connections view from the reply.
CommandResult attach_source_to_library(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto edge = db::catalog::bind_source_to_library(**pool, call.context.space, *library_id, *source_id);
  if (!edge) return std::unexpected(catalog_failure(edge.error()));
  return connection_edge_value(*edge);
}

// The counterpart of attach_source_to_library, taking the same two ids. There is no edge to show
// afterwards, so the catalog's result value is returned instead.
CommandResult detach_source_from_library(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto removed = db::catalog::detach_source_from_library(**pool, call.context.space, *library_id, *source_id);
  if (!removed) return std::unexpected(catalog_failure(removed.error()));
  return *removed;
}

// Names the library that owns operations on the source. The updated edge comes back with its
// operationOwner value; the source entries of library_connections carry the same fact as
// operationOwnerLibraryId.
CommandResult set_source_operation_owner(const CommandCall& call) {
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto edge = db::catalog::set_source_operation_owner(**pool, call.context.space, *library_id, *source_id);
  if (!edge) return std::unexpected(catalog_failure(edge.error()));
  return connection_edge_value(*edge);
}

// One catalog call loads sources, devices and edges together, and connections_value turns them
// into three lists linked by ids.
CommandResult library_connections(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto connections = db::catalog::list_library_connections(**pool, call.context.space);
  if (!connections) return std::unexpected(catalog_failure(connections.error()));
  return connections_value(*connections);
}

// Each entry includes the member's device ids, which are the ids set_device_library_grant takes as
// deviceId.
CommandResult member_directory(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto members = db::catalog::load_member_directory(**pool, call.context.space);
  if (!members) return std::unexpected(catalog_failure(members.error()));
  return array_value(*members, member_value);
}

// Sets a member's access to one library in a single catalog call. Both flags are required, so a
// caller has to state the upload target even when it means to change only the grant; leaving it
// out is an input error, not false.
CommandResult set_member_library_access(const CommandCall& call) {
  COMMAND_TRY(member_id, required_uuid_input(call.input, "memberId"));
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(granted, required_bool_input(call.input, "granted"));
  COMMAND_TRY(default_target, required_bool_input(call.input, "defaultUploadTarget"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto applied = db::catalog::apply_member_library_access(**pool, call.context.space, *member_id, *library_id,
                                                          *granted, *default_target);
  if (!applied) return std::unexpected(catalog_failure(applied.error()));
  // Success carries no data from the catalog, so the reply is a plain true and failures travel as
  // errors.
  return true;
}

// Sets one device's grant for one library. Unlike the member command above, the upload target flag
// is optional here, and it is sent under another key, isDefaultUploadTarget.
CommandResult set_device_library_grant(const CommandCall& call) {
  COMMAND_TRY(device_id, required_uuid_input(call.input, "deviceId"));
  COMMAND_TRY(library_id, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(granted, required_bool_input(call.input, "granted"));
  COMMAND_TRY(default_target, optional_bool_input(call.input, "isDefaultUploadTarget"));
  COMMAND_TRY(pool, command_pool(call.context));
  // An absent flag counts as false, so a call that leaves it out asks for a grant that is not the
  // default upload target.
  auto grant = db::catalog::apply_device_library_grant(**pool, call.context.space, *device_id, *library_id, *granted,
                                                       default_target->value_or(false));
  if (!grant) return std::unexpected(catalog_failure(grant.error()));
  // Two layers are tested: the outer one is the error, the inner one says whether there is a grant
  // to show. No grant is a success and gives null, so callers must accept null as well as an
  // object.
  if (!*grant) return nullptr;
  return nlohmann::json{{"spaceId", (*grant)->space_id.to_string()},
                        {"deviceId", (*grant)->device_id.to_string()},
                        {"libraryId", (*grant)->library_id.to_string()},
                        {"isDefaultUploadTarget", (*grant)->is_default_upload_target}};
}

CommandResult workspace_directory(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto workspaces = db::catalog::list_workspace_summaries(**pool, call.context.space);
  if (!workspaces) return std::unexpected(catalog_failure(workspaces.error()));
  return array_value(*workspaces, workspace_value);
}

// Creates a workspace owned by the given member. The name is trimmed, but workspaceKind goes to
// the catalog exactly as sent, with no check of its value here.
CommandResult create_workspace(const CommandCall& call) {
  COMMAND_TRY(name, required_string_input(call.input, "name"));
  COMMAND_TRY(kind, required_string_input(call.input, "workspaceKind"));
  COMMAND_TRY(owner, required_uuid_input(call.input, "ownerMemberId"));
  COMMAND_TRY(pool, command_pool(call.context));
  const std::string trimmed(platform::trim_unicode_whitespace(*name));
  auto created = db::catalog::create_owned_workspace(**pool, call.context.space, trimmed, *kind, *owner);
  if (!created) return std::unexpected(catalog_failure(created.error()));
  // The reply has the same form as an entry of workspace_directory, counts included.
  return workspace_value(*created);
}

}  // namespace ambrisa::commands::sources
