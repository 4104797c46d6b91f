// A source's storage provider, its credentials, its readiness, and the two
// connection checks for remote locations (an S3-compatible bucket, an SMB share).
#include <thread>

#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/library/provider_checks.hpp"
#include "ambrisa/library/provider_config_json.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "sources/source_json.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands::sources {
namespace {

namespace library = ambrisa::library;

// Shortens the refusals below. The text reaches the caller, so build it from member names and
// parser messages, not from submitted secrets.
CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

// The common reply of source_provider and set_source_provider. It carries the credential reference
// but does not look up the credential behind it. The ids come from the caller because the provider
// value is not asked for them.
nlohmann::json provider_record_value(const Uuid& source_id, const Uuid& space_id,
                                     const library::LibraryProvider& provider) {
  return {{"sourceId", source_id.to_string()},
          {"spaceId", space_id.to_string()},
          {"providerKind", std::string(library::provider_kind_text(provider.provider_kind))},
          {"providerConfig", ambrisa::json::write_value(provider.provider_config)},
          {"credentialRef", provider.credential_ref ? nlohmann::json(*provider.credential_ref) : nullptr}};
}

// A member of the input read as text when it is a string; absent or null is none.
std::expected<std::optional<std::string>, CommandError> optional_text(const nlohmann::json& object,
                                                                      std::string_view key) {
  // On JSON that is not an object, find returns end(), so such input reads as an absent member and
  // not as an error.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  // The message names the key and leaves the value out, which matters because
  // save_source_credentials reads passwords and keys through this function.
  if (!found->is_string()) return std::unexpected(invalid(std::string(key) + " must be a string"));
  return found->get<std::string>();
}

// The credential store behind the library layer, when it is one this program can write.
std::optional<library::CredentialStore> writable_store(const library::LibraryContext& context) {
  // Keeping the returned pointer in a local holds the object while the raw pointer from get() is
  // in use. The cast gives null for any other kind of credential source, which becomes "no
  // writable store".
  auto source = context.credentials();
  const auto* store = dynamic_cast<const library::CredentialStore*>(source.get());
  if (!store) return std::nullopt;
  return *store;  // copies share the file and its lock
}

}  // namespace

CommandResult source_provider(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto provider = library::catalog::load_library_provider(**pool, call.context.space, *source_id);
  if (!provider) return std::unexpected(library_failure(provider.error()));
  // A source without a provider is answered with null, while a failed load is an error.
  if (!*provider) return nullptr;
  return provider_record_value(*source_id, call.context.space, **provider);
}

// Parses and validates the request, stores it, reads it back, then starts a rescan. Everything up
// to the validation works on the input alone, so a refused request leaves the stored provider
// unchanged.
CommandResult set_source_provider(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  // The order of the tests matters: the input is const, and operator[] on a const JSON object
  // requires that the key exists.
  if (!call.input.is_object() || !call.input.contains("provider") || !call.input["provider"].is_object()) {
    return std::unexpected(invalid("provider is required"));
  }
  const nlohmann::json& request = call.input["provider"];
  COMMAND_TRY(kind_text, required_string_input(request, "providerKind"));
  auto kind = library::parse_provider_kind(*kind_text);
  if (!kind) return std::unexpected(invalid("providerKind must be a provider kind"));
  auto found = request.find("providerConfig");
  if (found == request.end() || found->is_null()) return std::unexpected(invalid("providerConfig is required"));
  // Parsing proves only that the config has a readable form. Whether it suits the chosen kind and
  // the credential reference is settled by validate_provider_config below, which needs all three
  // values.
  auto config = ambrisa::json::read_value<library::ProviderConfig>(*found);
  if (!config) return std::unexpected(invalid("providerConfig is invalid: " + config.error().message));
  COMMAND_TRY(credential_ref, optional_text(request, "credentialRef"));
  if (auto checked = library::validate_provider_config(*kind, *config, *credential_ref); !checked) {
    return std::unexpected(catalog_failure(checked.error()));
  }
  COMMAND_TRY(pool, command_pool(call.context));
  // What is stored comes from the parsed values, not from the request text: the kind in the
  // library's own spelling and the config written out again as JSON text.
  db::catalog::StoredProvider stored{std::string(library::provider_kind_text(*kind)),
                                     ambrisa::json::to_text(ambrisa::json::write_value(*config)), *credential_ref};
  auto updated = db::catalog::update_source_provider(**pool, call.context.space, *source_id, stored);
  if (!updated) return std::unexpected(catalog_failure(updated.error()));
  // The update can succeed without finding the source, which is reported as SourceNotFound and not
  // as a database failure.
  if (!*updated) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::SourceNotFound)));
  // Reading the row back makes the reply show what is stored. The source may have disappeared
  // since the update, so an empty result gets the same SourceNotFound.
  auto reread = library::catalog::load_library_provider(**pool, call.context.space, *source_id);
  if (!reread) return std::unexpected(library_failure(reread.error()));
  if (!*reread) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::SourceNotFound)));
  // The source follows its new provider without a further command: a rescan
  // in the background probes it and queues its scan. Nobody waits for it.
  if (call.context.library_context) {
    // The detached thread can outlive this call, so it captures its own copies of the context
    // pointer, the ids and the log function. Capturing the call by reference would leave it
    // reading a destroyed object.
    std::thread([context = call.context.library_context, space = call.context.space, source = *source_id,
                 log = call.context.log_line] {
      auto queued = library::rescan_library_source(*context, space, source);
      // The command may already have been answered, so a failure can go only to the log. The log
      // function may be empty and is tested before use.
      if (!queued && log) log("source rescan after provider update: " + library::format_library_error(queued.error()));
    }).detach();
  }
  return provider_record_value(*source_id, call.context.space, **reread);
}

// Needs the library context and not just the pool, because readiness is found by probing the
// source. A source that is not ready is still a successful reply, with ready false; an error means
// the probe itself gave no answer.
CommandResult source_provider_readiness(const CommandCall& call) {
  COMMAND_TRY(source_id, required_uuid_input(call.input, "sourceId"));
  COMMAND_TRY(context, command_library(call.context));
  auto readiness = library::probe_source_readiness(**context, call.context.space, *source_id);
  if (!readiness) return std::unexpected(library_failure(readiness.error()));
  return readiness_value(*readiness);
}

// Stores a credential under a reference after checking that the source belongs to the space. The
// steps run from input to ownership to store, so nothing is written for a source outside the
// space.
CommandResult save_source_credentials(const CommandCall& call) {
  // The request's secret members are never echoed in a message: every
  // refusal names the member only.
  const nlohmann::json& request = call.input.is_object() && call.input.contains("request") ? call.input["request"]
                                                                                          : call.input;
  COMMAND_TRY(source_id, required_uuid_input(request, "sourceId"));
  COMMAND_TRY(credential_ref, required_string_input(request, "credentialRef"));
  // The trimmed text serves this test only; the reference is stored exactly as it was sent.
  if (platform::trim_unicode_whitespace(*credential_ref).empty()) {
    return std::unexpected(invalid("credential reference is required"));
  }
  library::StoredCredential credential;
  // Pairs a request key with a pointer to the field it fills, so one loop handles every secret
  // alike. A new secret needs one more row in the table below and no new code.
  struct Member {
    std::string_view key;
    std::optional<std::string> library::StoredCredential::*field;
  };
  constexpr Member kMembers[] = {
      {"accessKeyId", &library::StoredCredential::access_key_id},
      {"secretAccessKey", &library::StoredCredential::secret_access_key},
      {"sessionToken", &library::StoredCredential::session_token},
      {"username", &library::StoredCredential::username},
      {"password", &library::StoredCredential::password},
      {"token", &library::StoredCredential::token},
      {"key", &library::StoredCredential::key},
  };
  for (const Member& member : kMembers) {
    COMMAND_TRY(value, optional_text(request, member.key));
    // An absent or null member leaves its field empty. A request with just username and password
    // therefore gives a credential whose other five fields are none, and that whole credential is
    // handed to the store.
    credential.*member.field = std::move(*value);
  }
  COMMAND_TRY(context, command_library(call.context));
  const db::Pool* pool = (*context)->catalog();
  // The library context can exist without an open catalog. Ownership cannot be checked then, so
  // the command stops before it touches the store.
  if (!pool) return std::unexpected(command_errors::Catalog{"the catalog is not open"});
  auto source = library::catalog::fetch_managed_library(*pool, call.context.space, *source_id);
  if (!source) return std::unexpected(library_failure(source.error()));
  if (!*source) return std::unexpected(command_errors::NotFound{"source does not belong to this Space"});
  auto store = writable_store(**context);
  // Credentials can come from a source that cannot be written to. Saving then fails as an
  // unavailable credential instead of seeming to succeed.
  if (!store) return std::unexpected(library_failure(library::LibraryError::cloud(
                   library::ProviderError::credential_unavailable())));
  if (auto put = store->put_credential(*credential_ref, credential); !put) {
    return std::unexpected(library_failure(library::LibraryError::cloud(put.error())));
  }
  // Success is answered with null, so no part of the credential travels back.
  return nullptr;
}

// Tries a bucket with settings taken entirely from the request, so it can be used before any
// source or credential is saved. It opens the storage and lists its root; failure at either step
// is reported as a cloud error.
CommandResult test_r2_connection(const CommandCall& call) {
  if (!call.input.is_object() || !call.input.contains("request") || !call.input["request"].is_object()) {
    return std::unexpected(invalid("request is required"));
  }
  const nlohmann::json& request = call.input["request"];
  COMMAND_TRY(endpoint, required_string_input(request, "endpoint"));
  COMMAND_TRY(bucket, required_string_input(request, "bucket"));
  COMMAND_TRY(region, optional_string_input(request, "region"));
  COMMAND_TRY(access_key_id, required_string_input(request, "accessKeyId"));
  COMMAND_TRY(secret_access_key, required_string_input(request, "secretAccessKey"));
  COMMAND_TRY(prefix, optional_string_input(request, "prefix"));
  library::resolved::S3Compatible config;
  config.endpoint = *endpoint;
  config.bucket = *bucket;
  config.region = region->value_or("auto");
  config.root = prefix->value_or("/");
  // An absent prefix has already become "/"; this line gives an empty one the same meaning, so
  // both list from the top of the bucket.
  if (config.root.empty()) config.root = "/";
  config.access_key_id = *access_key_id;
  config.secret_access_key = *secret_access_key;
  auto op = library::open_source_storage(library::ResolvedProviderConfig{config});
  if (!op) return std::unexpected(library_failure(library::LibraryError::cloud(op.error())));
  // Listing is the real test: it makes the storage use the endpoint, bucket and keys together,
  // where opening alone might not show that they work.
  auto entries = op->storage.list("");
  if (!entries) {
    return std::unexpected(library_failure(
        library::LibraryError::cloud(library::map_remote_storage_error(op->service, "list", "", entries.error()))));
  }
  // The reply is the number of entries listed. An empty location gives 0, which is still a working
  // connection.
  return static_cast<std::uint64_t>(entries->size());
}

// Ends in a refusal on every path. The inputs are still read first, so a missing field or a
// malformed path gets its own message ahead of the general one.
CommandResult connect_samba_share(const CommandCall& call) {
  COMMAND_TRY(path, required_string_input(call.input, "path"));
  COMMAND_TRY(username, required_string_input(call.input, "username"));
  COMMAND_TRY(password, required_string_input(call.input, "password"));
  (void)username;
  (void)password;
  // Each '\\' is a single backslash, so the path must begin with two of them. The length is tested
  // first to keep both index reads in range.
  if (path->size() < 2 || (*path)[0] != '\\' || (*path)[1] != '\\') {
    return std::unexpected(invalid("Samba path must look like \\\\server\\share"));
  }
  // This system reaches a share only through a mount the user made: a share
  // path cannot be connected from here, and the password is dropped unused.
  return std::unexpected(invalid(
      "Connecting a network share by its \\\\server\\share path is not available on this system. Mount the share "
      "(for example with the desktop's file manager or /etc/fstab) and add the mounted folder instead."));
}

}  // namespace ambrisa::commands::sources
