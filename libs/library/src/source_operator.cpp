/*
 * Turns a library's stored settings into a working storage operator. open_source_operator starts
 * from catalog rows: it checks a local folder on disk, builds a resolved config, fills in stored
 * credentials and hands the result to open_source_storage. That function picks a service name,
 * flattens the config into name and value settings, and goes through configure_remote_service,
 * which creates the service and wraps it in a handle with its retry and concurrency layers.
 * Failures travel back as values in std::expected, with provider errors wrapped as cloud errors at
 * the outermost level. map_remote_storage_error separately translates errors of later storage
 * calls.
 */
#include "ambrisa/library/source_operator.hpp"

#include <sys/stat.h>

#include "text_format.hpp"

namespace ambrisa::library {

namespace {

// Replaces bytes that do not form valid UTF-8 with U+FFFD.
std::string to_unicode_text(std::string_view text) {
  // The lead byte gives the sequence length, and the following bytes must then be continuation
  // bytes. A bad lead or a cut-off sequence costs one replacement and moves on by a single byte,
  // so the scan picks up again at the next character. For example, a text ending in E2 82 yields
  // two replacements: E2 needs three bytes but has two, and 82 cannot lead.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// An absent value adds no entry at all, so the service sees the setting as missing rather than
// empty. A value that is present but empty is still passed on.
void push_present(storage::Settings& settings, std::string name, const std::optional<std::string>& value) {
  if (value) settings.emplace_back(std::move(name), *value);
}

}  // namespace

// Filesystem sources keep the plain Layers defaults. Every other kind gets the default retry
// policy and at most 8 operations in flight per handle.
storage::Layers default_layers(ProviderKind kind) {
  storage::Layers layers;
  if (kind != ProviderKind::Filesystem) {
    layers.retry = storage::RetryPolicy{};
    layers.max_in_flight = 8;
  }
  return layers;
}

std::expected<SourceOperator, ProviderError> configure_remote_service(ProviderKind kind, std::string_view service,
                                                                      const storage::Settings& settings,
                                                                      std::optional<std::string> local_root) {
  return configure_remote_service(kind, service, settings, std::move(local_root), default_layers(kind));
}

// The layers go to both make_service and the Handle, so the two work from the same policy. A
// failure to create the service becomes an invalid_configuration error that carries the service's
// own message.
std::expected<SourceOperator, ProviderError> configure_remote_service(ProviderKind kind, std::string_view service,
                                                                      const storage::Settings& settings,
                                                                      std::optional<std::string> local_root,
                                                                      const storage::Layers& layers) {
  // Only a root that is given but empty is refused here. Settings without any root entry pass this
  // loop and are left for make_service to judge.
  for (const auto& [name, value] : settings) {
    if (name == "root" && value.empty()) {
      return std::unexpected(ProviderError::invalid_configuration(kind, "root cannot be empty"));
    }
  }
  auto made = storage::make_service(service, settings, layers);
  if (!made) {
    return std::unexpected(
        ProviderError::invalid_configuration(kind, "provider rejected the configuration: " + made.error()));
  }
  return SourceOperator{std::string(service), std::move(local_root), storage::Handle(std::move(*made), layers), kind};
}

// The root is always the first entry, and each token or client field follows only if it has a
// value.
storage::Settings oauth_token_fields(std::string root, const std::optional<std::string>& access_token,
                                     const std::optional<std::string>& refresh_token,
                                     const std::optional<std::string>& client_id,
                                     const std::optional<std::string>& client_secret) {
  storage::Settings settings{{"root", std::move(root)}};
  push_present(settings, "access_token", access_token);
  push_present(settings, "refresh_token", refresh_token);
  push_present(settings, "client_id", client_id);
  push_present(settings, "client_secret", client_secret);
  return settings;
}

std::expected<SourceOperator, ProviderError> open_source_storage(const ResolvedProviderConfig& config) {
  return open_source_storage(config, std::nullopt);
}

// Passing nullopt for the layers selects the defaults of the provider kind. Passing a Layers
// object replaces them entirely, so one with no retry policy switches retries off even for a
// remote kind.
std::expected<SourceOperator, ProviderError> open_source_storage(const ResolvedProviderConfig& config,
                                                                 const std::optional<storage::Layers>& layers) {
  // The check comes first because this function can be called directly, without the checks of
  // open_source_operator.
  if (auto ok = check_resolved_provider_config(config); !ok) return std::unexpected(ok.error());
  const ProviderKind kind = resolved_config_kind(config);
  storage::Settings settings;
  std::string service;
  std::optional<std::string> local_root;
  if (const auto* fs = std::get_if<resolved::Filesystem>(&config)) {
    service = "fs";
    // The text is converted once and used for both local_root and the root setting, so the two
    // cannot differ. The other providers leave local_root empty.
    local_root = to_unicode_text(fs->root);
    settings.emplace_back("root", *local_root);
  } else if (const auto* s3 = std::get_if<resolved::S3Compatible>(&config)) {
    service = "s3";
    settings.emplace_back("bucket", s3->bucket);
    settings.emplace_back("root", s3->root);
    push_present(settings, "access_key_id", s3->access_key_id);
    push_present(settings, "secret_access_key", s3->secret_access_key);
    push_present(settings, "endpoint", s3->endpoint);
    push_present(settings, "region", s3->region);
    push_present(settings, "session_token", s3->session_token);
  } else if (const auto* dav = std::get_if<resolved::WebDav>(&config)) {
    service = "webdav";
    settings.emplace_back("endpoint", dav->endpoint);
    settings.emplace_back("root", dav->root);
    push_present(settings, "username", dav->username);
    push_present(settings, "password", dav->password);
    push_present(settings, "token", dav->token);
  } else if (std::holds_alternative<resolved::Sftp>(config)) {
    // SFTP sources can be stored, but no SFTP service is available.
    return std::unexpected(ProviderError::feature_disabled(ProviderKind::Sftp));
  } else {
    // std::get relies on CloudDrive being the one alternative left after the branches above. A new
    // alternative in the variant needs its own branch before this one, or std::get throws.
    const auto& drive = std::get<resolved::CloudDrive>(config);
    // The three drives share one record type, so the service name has to come from the kind.
    // Whatever is neither Google Drive nor Dropbox becomes onedrive.
    service = kind == ProviderKind::GoogleDrive ? "gdrive" : kind == ProviderKind::Dropbox ? "dropbox" : "onedrive";
    settings = oauth_token_fields(drive.root, drive.access_token, drive.refresh_token, drive.client_id,
                                  drive.client_secret);
  }
  return configure_remote_service(kind, service, settings, std::move(local_root),
                                  layers ? *layers : default_layers(kind));
}

std::expected<SourceOperator, LibraryError> open_source_operator(const LibraryContext& context,
                                                                 const ManagedLibraryRow& library,
                                                                 const LibraryProvider& provider) {
  if (provider.provider_kind == ProviderKind::Filesystem) {
    // A root that is not absolute would be looked up in the working folder.
    struct stat st {};
    // The cheap text tests run before stat, which is reached only for an absolute path. stat
    // follows symbolic links, so a link to a folder is accepted. A missing folder and a plain file
    // both count as an offline source.
    if (library.root_path.empty() || library.root_path.front() != '/' ||
        ::stat(library.root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(LibraryError::cloud(ProviderError::source_offline(library.root_path)));
    }
  }
  auto config = build_resolved_provider_config(library, provider);
  if (!config) return std::unexpected(config.error());
  // Checking before the credentials are read means that a bad config is reported without touching
  // the credential store.
  if (auto ok = check_resolved_provider_config(*config); !ok) return std::unexpected(LibraryError::cloud(ok.error()));
  // Each record type takes only the secret fields it has, chosen at compile time. The assignments
  // overwrite, so a field absent from the stored credential ends up absent in the record as well.
  // A type with no branch here is left unchanged.
  auto fill = [&](auto& record, const StoredCredential& secret) {
    using T = std::decay_t<decltype(record)>;
    if constexpr (std::is_same_v<T, resolved::S3Compatible>) {
      record.access_key_id = secret.access_key_id;
      record.secret_access_key = secret.secret_access_key;
      record.session_token = secret.session_token;
    } else if constexpr (std::is_same_v<T, resolved::WebDav>) {
      record.username = secret.username;
      record.password = secret.password;
      record.token = secret.token;
    } else if constexpr (std::is_same_v<T, resolved::Sftp>) {
      record.key = secret.key;
    } else if constexpr (std::is_same_v<T, resolved::CloudDrive>) {
      record.access_token = secret.access_token;
      record.refresh_token = secret.refresh_token;
      record.client_id = secret.client_id;
      record.client_secret = secret.client_secret;
    }
  };
  // A return inside the visitor leaves only the lambda, so a credential error is parked here and
  // returned after the visit.
  std::optional<LibraryError> failure;
  std::visit(
      [&](auto& record) {
        // Record types without a credential_ref member compile to an empty visit. A record whose
        // reference is unset skips the store and keeps its fields as they were built.
        if constexpr (requires { record.credential_ref; }) {
          if (!record.credential_ref) return;
          auto secret = context.credentials()->read_stored_credential(provider.provider_kind, *record.credential_ref);
          if (!secret) {
            failure = LibraryError::cloud(secret.error());
            return;
          }
          fill(record, *secret);
        }
      },
      *config);
  if (failure) return std::unexpected(*failure);
  auto opened = open_source_storage(*config);
  if (!opened) return std::unexpected(LibraryError::cloud(opened.error()));
  return std::move(*opened);
}

ProviderError map_remote_storage_error(std::string_view label, std::string_view operation, std::string_view path,
                                       const storage::StorageError& error) {
  using C = storage::StorageError::Category;
  // An existing object and an unmet condition are both reported as a replica collision. The
  // default branch names the operation instead: label "dav", operation "read" and path "a/b.jpg"
  // give "dav read failed at a/b.jpg".
  switch (error.category) {
    case C::Unsupported: return ProviderError::unsupported_operation(std::string(label), std::string(operation));
    case C::ConfigInvalid:
      return ProviderError::invalid_provider(std::string(label),
                                             "remote endpoint rejected the WebDAV response or configuration");
    case C::NotFound: return ProviderError::missing(std::string(label), std::string(path));
    case C::AlreadyExists:
    case C::ConditionNotMatch: return ProviderError::replica_collision(std::string(path));
    default: return ProviderError::provider_failure(detail::text_format("{} {} failed at {}", label, operation, path));
  }
}

}  // namespace ambrisa::library
