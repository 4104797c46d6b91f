/*
 * Answers the commands that read one asset's summary and that read or write its comments and its
 * rights override. Each handler parses its arguments, asks for the pool, makes one catalog call
 * within the call's space and turns the outcome into JSON. A bad argument ends the command before
 * the pool is asked for, and a failed catalog call leaves through catalog_failure. A record that
 * is not there is answered with JSON null, not with an error.
 */
#include "review/asset_notes.hpp"

#include "ambrisa/db/catalog/asset_notes.hpp"
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

nlohmann::json comment_value(const AssetComment& comment) {
  return nlohmann::json{{"commentId", comment.comment_id.to_string()},
                        {"assetId", comment.asset_id.to_string()},
                        {"body", comment.body},
                        {"createdAt", ambrisa::json::write_value(comment.created_at)},
                        {"updatedAt", ambrisa::json::write_value(comment.updated_at)}};
}

// No override at all becomes null, while an override with a text missing stays an object: one with
// just a creator gives the creator's text and "rights": null. A client can tell the two cases
// apart.
nlohmann::json rights_value(const std::optional<AssetRightsOverride>& rights) {
  if (!rights) return nullptr;
  auto or_null = [](const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); };
  return nlohmann::json{{"creator", or_null(rights->creator)},
                        {"rights", or_null(rights->rights)},
                        {"updatedAt", ambrisa::json::write_value(rights->updated_at)}};
}

// An identifier and a body. The server reads them in that order; the desktop's
// IPC layer checks the body's type before the handler parses the identifier.
std::expected<std::pair<Uuid, std::string>, CommandError> id_and_body(const CommandCall& call, std::string_view key) {
  // The order decides which error is reported when both arguments are bad: the server names the
  // identifier, the desktop the body.
  if (call.program == Program::server) {
    COMMAND_TRY(id, required_uuid_arg(call, key));
    COMMAND_TRY(body, required_string_arg(call, "body"));
    return std::pair{*id, std::move(*body)};
  }
  COMMAND_TRY(body, required_string_arg(call, "body"));
  COMMAND_TRY(id, required_uuid_arg(call, key));
  return std::pair{*id, std::move(*body)};
}

}  // namespace

CommandResult library_asset_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto found = fetch_asset_details(**pool, call.context.space, {*asset_id});
  if (!found) return std::unexpected(catalog_failure(found.error()));
  // An identifier that matches nothing gives an empty list, not a failure. The check has to stay
  // ahead of front(), which is undefined on an empty list.
  if (found->empty()) return nlohmann::json(nullptr);
  return asset_summary_value(found->front(), call.context.space);
}

CommandResult asset_comments_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto comments = list_asset_comments(**pool, call.context.space, *asset_id);
  if (!comments) return std::unexpected(catalog_failure(comments.error()));
  // Started as an array so that an asset without comments answers [] and not null, which an
  // untouched JSON value would give.
  nlohmann::json out = nlohmann::json::array();
  for (const AssetComment& comment : *comments) out.push_back(comment_value(comment));
  return out;
}

CommandResult add_asset_comment_command(const CommandCall& call) {
  COMMAND_TRY(args, id_and_body(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto comment = add_asset_comment(**pool, call.context.space, args->first, args->second);
  if (!comment) return std::unexpected(catalog_failure(comment.error()));
  return comment_value(*comment);
}

CommandResult update_asset_comment_command(const CommandCall& call) {
  COMMAND_TRY(args, id_and_body(call, "commentId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto comment = update_asset_comment(**pool, call.context.space, args->first, args->second);
  if (!comment) return std::unexpected(catalog_failure(comment.error()));
  // The check above covers a failed call, this one a call that succeeded but returned no comment.
  // The double dereference below is valid only after both.
  if (!*comment) return nlohmann::json(nullptr);
  return comment_value(**comment);
}

CommandResult asset_rights_override_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto rights = fetch_asset_rights_override(**pool, call.context.space, *asset_id);
  if (!rights) return std::unexpected(catalog_failure(rights.error()));
  return rights_value(*rights);
}

CommandResult set_asset_rights_override_command(const CommandCall& call) {
  // Holds the identifier the server has already read. The server's order is thus assetId, creator,
  // rights, and the desktop's is creator, rights, assetId.
  std::optional<Uuid> server_asset;
  if (call.program == Program::server) {
    COMMAND_TRY(id, required_uuid_arg(call, "assetId"));
    server_asset = *id;
  }
  COMMAND_TRY(creator, optional_string_arg(call, "creator"));
  COMMAND_TRY(rights, optional_string_arg(call, "rights"));
  // Wrapping the stored identifier in ArgResult gives both branches one type, so COMMAND_TRY can
  // unpack either. The server does not parse the argument a second time.
  COMMAND_TRY(asset_id, server_asset ? ArgResult<Uuid>(*server_asset) : required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto stored = set_asset_rights_override(**pool, call.context.space, *asset_id, *creator, *rights);
  if (!stored) return std::unexpected(catalog_failure(stored.error()));
  // Built from what the catalog call returned, not from the arguments, so the answer has the same
  // shape as that of asset_rights_override_command.
  return rights_value(*stored);
}

}  // namespace ambrisa::commands
