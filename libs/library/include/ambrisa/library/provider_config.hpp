#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// The typed provider configuration of a source, one variant per kind.
namespace provider_config {
struct Filesystem {
  std::optional<std::string> volume_id;
};
struct S3Compatible {
  std::string endpoint;
  std::string bucket;
  std::optional<std::string> region;
  std::optional<std::string> prefix;
};
struct Webdav {
  std::string endpoint;
  std::optional<std::string> root;
};
struct Sftp {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> root;
  std::optional<std::string> known_hosts_mode;
};
struct Gdrive {
  std::optional<std::string> drive_id;
  std::optional<std::string> root_id;
};
struct Dropbox {
  std::optional<std::string> root_namespace_id;
  std::optional<std::string> path;
};
struct Onedrive {
  std::optional<std::string> drive_id;
  std::optional<std::string> item_id;
};
}  // namespace provider_config

// Alternatives in the order of ProviderKind, so index() is the kind.
using ProviderConfig = std::variant<provider_config::Filesystem, provider_config::S3Compatible,
                                    provider_config::Webdav, provider_config::Sftp, provider_config::Gdrive,
                                    provider_config::Dropbox, provider_config::Onedrive>;

inline ProviderKind provider_config_kind(const ProviderConfig& config) {
  return static_cast<ProviderKind>(config.index());
}

// The fields of a managed_libraries row that the library layer reads.
struct ManagedLibraryRow {
  platform::Uuid library_id;
  std::string root_path;
};

// A source's provider metadata as the catalog stores it.
struct LibraryProvider {
  platform::Uuid library_id;
  ProviderKind provider_kind = ProviderKind::Filesystem;
  ProviderConfig provider_config;
  std::optional<std::string> credential_ref;
};

// The settings of a source completed with its secrets; one variant per kind.
namespace resolved {
struct Filesystem {
  std::string root;
};
struct S3Compatible {
  std::string bucket;
  std::string root;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> credential_ref;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
};
struct WebDav {
  std::string endpoint;
  std::string root;
  std::optional<std::string> credential_ref;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> token;
};
struct Sftp {
  std::string endpoint;
  std::string root;
  std::optional<std::string> user;
  std::optional<std::string> credential_ref;
  std::optional<std::string> key;
  std::optional<std::string> known_hosts_strategy;
};
// Google Drive, Dropbox and OneDrive share one shape; the kind tells them apart.
struct CloudDrive {
  ProviderKind kind = ProviderKind::GoogleDrive;
  std::string root;
  std::optional<std::string> credential_ref;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};
}  // namespace resolved

using ResolvedProviderConfig =
    std::variant<resolved::Filesystem, resolved::S3Compatible, resolved::WebDav, resolved::Sftp, resolved::CloudDrive>;

ProviderKind resolved_config_kind(const ResolvedProviderConfig& config);

// At most 2048 bytes, not blank after trimming, no control character.
bool is_valid_setting_text(std::string_view text);

std::expected<void, ProviderError> check_resolved_provider_config(const ResolvedProviderConfig& config);

// Fills the record of the provider's kind from the catalog metadata; no secrets.
std::expected<ResolvedProviderConfig, LibraryError> build_resolved_provider_config(const ManagedLibraryRow& library,
                                                                                   const LibraryProvider& provider);

// Refuses an empty path, a leading "/" or "\", any "\", and an empty, "." or ".." component.
std::expected<void, ProviderError> validate_source_relative_path(std::string_view path);

}  // namespace ambrisa::library
