#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace ambrisa::library {

// The storage kind of a managed source.
enum class ProviderKind : std::uint8_t {
  Filesystem = 0,
  S3Compatible = 1,
  WebDav = 2,
  Sftp = 3,
  GoogleDrive = 4,
  Dropbox = 5,
  OneDrive = 6,
};

// "filesystem", "s3-compatible", ...: the form stored in the catalog and used in JSON.
std::string_view provider_kind_text(ProviderKind kind);
// "Filesystem", "S3Compatible", ...: the form printed in messages.
std::string_view provider_kind_display(ProviderKind kind);
std::optional<ProviderKind> parse_provider_kind(std::string_view text);

// An I/O failure: the platform's error code (when there is one) and its message.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string message);
};

// The storage-provider layer's error; its cases in their declaration order.
struct ProviderError {
  enum class Kind : std::uint8_t {
    NotConfigured,
    CredentialUnavailable,
    InvalidSourcePath,
    InvalidReplica,
    FeatureDisabled,
    UnsupportedProvider,
    InvalidConfiguration,
    InvalidProvider,
    Missing,
    SourceMissing,
    SourceOffline,
    UnsupportedOperation,
    DestinationExists,
    ReplicaCollision,
    HashMismatch,
    RangeTooLarge,
    RangeNotSatisfiable,
    IncompleteRead,
    Io,
    Provider,
  };

  Kind kind = Kind::Provider;
  ProviderKind provider = ProviderKind::Filesystem;  // FeatureDisabled, InvalidConfiguration
  std::string label;      // InvalidProvider, Missing, UnsupportedOperation; HashMismatch expected
  std::string text;       // reason, path, location, operation, actual hash or message, by kind
  std::uint64_t first = 0;   // RangeTooLarge maximum, RangeNotSatisfiable offset, IncompleteRead expected
  std::uint64_t second = 0;  // RangeNotSatisfiable length, IncompleteRead actual
  std::error_code io_code;   // Io

  static ProviderError not_configured();
  static ProviderError credential_unavailable();
  static ProviderError invalid_source_path(std::string path);
  static ProviderError invalid_replica();
  static ProviderError feature_disabled(ProviderKind kind);
  static ProviderError unsupported_provider(std::string name);
  static ProviderError invalid_configuration(ProviderKind kind, std::string reason);
  static ProviderError invalid_provider(std::string label, std::string reason);
  static ProviderError missing(std::string label, std::string location);
  static ProviderError source_missing(std::string path);
  static ProviderError source_offline(std::string path);
  static ProviderError unsupported_operation(std::string label, std::string operation);
  static ProviderError destination_exists(std::string path);
  static ProviderError replica_collision(std::string location);
  static ProviderError hash_mismatch(std::string expected, std::string actual);
  static ProviderError range_too_large(std::uint64_t maximum);
  static ProviderError range_not_satisfiable(std::uint64_t offset, std::uint64_t length);
  static ProviderError incomplete_read(std::uint64_t expected, std::uint64_t actual);
  static ProviderError io(IoError error);
  static ProviderError provider_failure(std::string text);

  // The readable message the user sees.
  std::string message() const;
  // The form meant for developers, on one line: the case's name and its
  // fields, as in RangeNotSatisfiable { offset: 0, length: 0 } or
  // SourceMissing("/photos"), texts quoted with their special characters
  // escaped.
  std::string diagnostic() const;
};

// The library layer's error.
struct LibraryError {
  enum class Kind : std::uint8_t {
    Catalog,
    Io,
    Cloud,
    Json,
    Hashing,
    NotDirectory,
    CacheRootUnavailable,
    SourceNotFound,
    SourceOffline,
    ProviderMetadataMissing,
    ProviderSourceMismatch,
    NonUnicodePath,
    InvalidThumbnailTier,
    SourceChangedBeforeRescan,
    CandidateChanged,
    PathEscapedRoot,
    TimestampBeforeEpoch,
    MetadataOutOfRange,
    ThumbnailEscapedCache,
    InvalidRenameTarget,
    InvalidMoveTarget,
    InvalidRecoverableTrashBatchSize,
    FileOperationUnavailable,
    UnsupportedFileOperation,
    FileOperationConflict,
    FileOperationRecoveryRequired,
    ImportRootCount,
    ImportRootNotAbsolute,
    ProviderNotLocal,
  };

  Kind kind = Kind::Io;
  std::string text;  // the argument of the message, or the wrapped error's text
  std::optional<ProviderError> provider;  // Cloud
  std::error_code io_code;                // Io

  static LibraryError catalog(std::string message);
  static LibraryError from_io(IoError error);
  static LibraryError cloud(ProviderError error);
  static LibraryError make(Kind kind, std::string text = {});

  std::string message() const;
  // The developer's form on one line: the case's name with its argument, a
  // wrapped storage-provider error in its own form, as in
  // Cloud(SourceMissing("/photos")) or NotDirectory("/srv/photos").
  std::string diagnostic() const;
};

std::string format_library_error(const LibraryError& error);

}  // namespace ambrisa::library
