#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/library/provider_config.hpp"
#include "ambrisa/library/storage.hpp"

namespace ambrisa::library {

// The open storage handle of one managed source, owned by the operation that opened it.
struct SourceOperator {
  std::string service;                    // "fs", "s3", "webdav", ...: the label of storage messages
  std::optional<std::string> local_root;  // filesystem sources only
  storage::Handle storage;
  ProviderKind kind = ProviderKind::Filesystem;
};

// The layers every operator of the kind gets: 60 s / 10 s time-outs; for remote
// kinds also the retry layer (1 s doubling, capped at 60 s, jitter, 4 retries)
// and at most 8 operations in flight.
storage::Layers default_layers(ProviderKind kind);

std::expected<SourceOperator, ProviderError> configure_remote_service(ProviderKind kind, std::string_view service,
                                                                      const storage::Settings& settings,
                                                                      std::optional<std::string> local_root);
// The same with layers chosen by the caller (tests shorten the waits).
std::expected<SourceOperator, ProviderError> configure_remote_service(ProviderKind kind, std::string_view service,
                                                                      const storage::Settings& settings,
                                                                      std::optional<std::string> local_root,
                                                                      const storage::Layers& layers);

storage::Settings oauth_token_fields(std::string root, const std::optional<std::string>& access_token,
                                     const std::optional<std::string>& refresh_token,
                                     const std::optional<std::string>& client_id,
                                     const std::optional<std::string>& client_secret);

std::expected<SourceOperator, ProviderError> open_source_storage(const ResolvedProviderConfig& config);
std::expected<SourceOperator, ProviderError> open_source_storage(const ResolvedProviderConfig& config,
                                                                 const std::optional<storage::Layers>& layers);

std::expected<SourceOperator, LibraryError> open_source_operator(const LibraryContext& context,
                                                                 const ManagedLibraryRow& library,
                                                                 const LibraryProvider& provider);

ProviderError map_remote_storage_error(std::string_view label, std::string_view operation, std::string_view path,
                                       const storage::StorageError& error);

}  // namespace ambrisa::library
