/*
 * Builds the provider and library errors and turns them into readable messages, and maps provider
 * kinds to and from their names. Each factory starts from a default error, sets the kind and fills
 * a few general fields whose meaning depends on that kind; message() reads them back in the same
 * roles. A ProviderError can travel inside a LibraryError of kind Cloud, which then passes on the
 * inner message. A new kind therefore needs matching changes in its factory, in message() and in
 * the diagnostic forms.
 */
#include "ambrisa/library/errors.hpp"

#include <array>
#include <cstring>
#include "text_format.hpp"

namespace ambrisa::library {

namespace {

// The text form is the one that parse_provider_kind accepts; the display form appears in messages
// and diagnostics.
struct KindNames {
  std::string_view text;
  std::string_view display;
};

// Indexed by the numeric value of ProviderKind, so the rows must stay in the order of the
// enumerators. A moved row would silently rename providers in both directions.
constexpr std::array<KindNames, 7> kKindNames{{
    {"filesystem", "Filesystem"},
    {"s3-compatible", "S3Compatible"},
    {"webdav", "WebDav"},
    {"sftp", "Sftp"},
    {"gdrive", "GoogleDrive"},
    {"dropbox", "Dropbox"},
    {"onedrive", "OneDrive"},
}};

}  // namespace

// The index is not checked, so kind must be one of the seven enumerators that have a row.
std::string_view provider_kind_text(ProviderKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].text;
}

std::string_view provider_kind_display(ProviderKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].display;
}

// Compares exactly, including case: "webdav" gives the kind at index 2, while "WebDav", which is
// only its display name, gives none. Empty or unknown text also gives none.
std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i].text == text) return static_cast<ProviderKind>(i);
  }
  return std::nullopt;
}

// The number must be the saved errno of the failed call. The code is kept beside its message so
// that diagnostic() can later show the number and kind.
IoError IoError::from_errno(int err) {
  std::error_code code(err, std::system_category());
  return IoError{code, code.message()};
}

// Leaves the code empty, which marks the error as the program's own and makes diagnostic() print
// the message instead of a system code.
IoError IoError::other(std::string message) { return IoError{{}, std::move(message)}; }

ProviderError ProviderError::not_configured() { ProviderError e; e.kind = Kind::NotConfigured; return e; }
ProviderError ProviderError::invalid_replica() { ProviderError e; e.kind = Kind::InvalidReplica; return e; }
ProviderError ProviderError::unsupported_provider(std::string name) { ProviderError e; e.kind = Kind::UnsupportedProvider; e.text = std::move(name); return e; }
ProviderError ProviderError::source_missing(std::string path) { ProviderError e; e.kind = Kind::SourceMissing; e.text = std::move(path); return e; }
ProviderError ProviderError::destination_exists(std::string path) { ProviderError e; e.kind = Kind::DestinationExists; e.text = std::move(path); return e; }
// The two hashes share the general fields: expected goes to label and actual to text. Both are
// strings, so swapped arguments would compile and report the hashes the wrong way round.
ProviderError ProviderError::hash_mismatch(std::string expected, std::string actual) { ProviderError e; e.kind = Kind::HashMismatch; e.label = std::move(expected); e.text = std::move(actual); return e; }
ProviderError ProviderError::credential_unavailable() { ProviderError e; e.kind = Kind::CredentialUnavailable; return e; }
ProviderError ProviderError::invalid_source_path(std::string path) { ProviderError e; e.kind = Kind::InvalidSourcePath; e.text = std::move(path); return e; }
// Records the provider as an enumerator, as invalid_configuration does. Factories that take a
// label instead carry free text, which need not name a known kind.
ProviderError ProviderError::feature_disabled(ProviderKind kind) { ProviderError e; e.kind = Kind::FeatureDisabled; e.provider = kind; return e; }
ProviderError ProviderError::invalid_configuration(ProviderKind kind, std::string reason) { ProviderError e; e.kind = Kind::InvalidConfiguration; e.provider = kind; e.text = std::move(reason); return e; }
ProviderError ProviderError::invalid_provider(std::string label, std::string reason) { ProviderError e; e.kind = Kind::InvalidProvider; e.label = std::move(label); e.text = std::move(reason); return e; }
ProviderError ProviderError::missing(std::string label, std::string location) { ProviderError e; e.kind = Kind::Missing; e.label = std::move(label); e.text = std::move(location); return e; }
ProviderError ProviderError::source_offline(std::string path) { ProviderError e; e.kind = Kind::SourceOffline; e.text = std::move(path); return e; }
ProviderError ProviderError::unsupported_operation(std::string label, std::string operation) { ProviderError e; e.kind = Kind::UnsupportedOperation; e.label = std::move(label); e.text = std::move(operation); return e; }
ProviderError ProviderError::replica_collision(std::string location) { ProviderError e; e.kind = Kind::ReplicaCollision; e.text = std::move(location); return e; }
ProviderError ProviderError::range_too_large(std::uint64_t maximum) { ProviderError e; e.kind = Kind::RangeTooLarge; e.first = maximum; return e; }
// The numeric cases use first and second in argument order, here offset and then length.
ProviderError ProviderError::range_not_satisfiable(std::uint64_t offset, std::uint64_t length) { ProviderError e; e.kind = Kind::RangeNotSatisfiable; e.first = offset; e.second = length; return e; }
ProviderError ProviderError::incomplete_read(std::uint64_t expected, std::uint64_t actual) { ProviderError e; e.kind = Kind::IncompleteRead; e.first = expected; e.second = actual; return e; }
// Keeps both parts of the I/O error: message() shows the text and diagnostic() prefers the code.
ProviderError ProviderError::io(IoError error) { ProviderError e; e.kind = Kind::Io; e.text = std::move(error.message); e.io_code = error.code; return e; }
ProviderError ProviderError::provider_failure(std::string text) { ProviderError e; e.kind = Kind::Provider; e.text = std::move(text); return e; }

// Gives the sentence for people, while diagnostic() gives the case name and its fields. For
// example, incomplete_read(100, 40) reads "provider returned an incomplete read; expected 100
// bytes, got 40".
std::string ProviderError::message() const {
  switch (kind) {
    case Kind::NotConfigured: return "cloud provider is not configured";
    case Kind::CredentialUnavailable: return "provider credentials are unavailable";
    case Kind::InvalidReplica: return "replica does not belong to this storage back end";
    case Kind::UnsupportedProvider: return detail::text_format("unsupported storage provider: {}", text);
    case Kind::SourceMissing: return detail::text_format("local source is missing: {}", text);
    case Kind::DestinationExists: return detail::text_format("replica destination already exists: {}", text);
    case Kind::HashMismatch: return detail::text_format("immutable byte hash mismatch; expected {}, got {}", label, text);
    // The path is left out of this message; only diagnostic() shows it.
    case Kind::InvalidSourcePath: return "source-relative path is invalid";
    case Kind::FeatureDisabled: return detail::text_format("provider feature is disabled: {}", provider_kind_display(provider));
    case Kind::InvalidConfiguration:
      return detail::text_format("invalid {} provider configuration: {}", provider_kind_display(provider), text);
    case Kind::InvalidProvider: return detail::text_format("invalid provider {} configuration: {}", label, text);
    case Kind::Missing: return detail::text_format("source object is missing from {}: {}", label, text);
    case Kind::SourceOffline: return detail::text_format("source is offline: {}", text);
    case Kind::UnsupportedOperation: return detail::text_format("provider operation is unsupported: {} {}", label, text);
    case Kind::ReplicaCollision: return detail::text_format("replica collision at {}", text);
    case Kind::RangeTooLarge: return detail::text_format("requested range is too large; maximum is {} bytes", first);
    case Kind::RangeNotSatisfiable:
      return detail::text_format("requested range is not satisfiable at offset {} for {} bytes", first, second);
    case Kind::IncompleteRead:
      return detail::text_format("provider returned an incomplete read; expected {} bytes, got {}", first, second);
    // Passed on without a prefix, so the text given to IoError has to make sense alone.
    case Kind::Io: return text;
    case Kind::Provider: return detail::text_format("cloud operation failed: {}", text);
  }
  // Reached only when kind holds a value outside the cases above.
  return text;
}

LibraryError LibraryError::catalog(std::string message) { LibraryError e; e.kind = Kind::Catalog; e.text = std::move(message); return e; }
LibraryError LibraryError::from_io(IoError error) { LibraryError e; e.kind = Kind::Io; e.text = std::move(error.message); e.io_code = error.code; return e; }
// Sets the nested error but not text, so message() and diagnostic() take their content from
// provider.
LibraryError LibraryError::cloud(ProviderError error) { LibraryError e; e.kind = Kind::Cloud; e.provider = std::move(error); return e; }
// Serves the kinds without a factory of their own. The text is appended to a fixed sentence in
// message(), so it should be just the path, name or count. For Cloud it leaves provider empty, and
// message() then falls back to the text.
LibraryError LibraryError::make(Kind kind, std::string text) { LibraryError e; e.kind = kind; e.text = std::move(text); return e; }

// Catalog, Io, Json and Hashing return their text as it is, most other kinds put a fixed sentence
// before it, and CacheRootUnavailable and ProviderSourceMismatch ignore it.
std::string LibraryError::message() const {
  switch (kind) {
    case Kind::Catalog:
    case Kind::Io:
    case Kind::Json:
    case Kind::Hashing: return text;
    // The inner message comes through unchanged, with nothing added to show that it was wrapped.
    case Kind::Cloud: return provider ? provider->message() : text;
    case Kind::NotDirectory: return "managed library root is not a directory: " + text;
    case Kind::CacheRootUnavailable: return "thumbnail cache root is unavailable";
    case Kind::SourceNotFound: return "managed library source was not found: " + text;
    case Kind::SourceOffline: return "managed library source is offline: " + text;
    case Kind::ProviderMetadataMissing: return "provider metadata is missing for source: " + text;
    case Kind::ProviderSourceMismatch: return "source provider metadata does not match its source";
    case Kind::NonUnicodePath: return "managed library path cannot be represented as Unicode: " + text;
    case Kind::InvalidThumbnailTier: return "unknown thumbnail tier: " + text;
    case Kind::SourceChangedBeforeRescan: return "asset source changed before the watcher rescan completed: " + text;
    case Kind::CandidateChanged: return "file changed after discovery and must be scanned again: " + text;
    case Kind::PathEscapedRoot: return "asset source path escaped its managed root: " + text;
    case Kind::TimestampBeforeEpoch: return "file timestamp is before the Unix epoch: " + text;
    case Kind::MetadataOutOfRange: return "file metadata exceeds the supported database range: " + text;
    case Kind::ThumbnailEscapedCache: return "thumbnail catalog path escaped the managed cache: " + text;
    case Kind::InvalidRenameTarget: return "invalid same-directory rename target: " + text;
    case Kind::InvalidMoveTarget: return "invalid managed-library move target: " + text;
    case Kind::InvalidRecoverableTrashBatchSize:
      // The limits are only words in this sentence and nothing here enforces them, so they must be
      // kept in step with the check that raises the error. The same holds for the 32 import roots
      // below.
      return "recoverable Trash accepts between 1 and 500 unique Assets, received " + text;
    case Kind::FileOperationUnavailable: return "file operation is unavailable or no longer undoable: " + text;
    case Kind::UnsupportedFileOperation: return "file operation kind is not supported by this executor: " + text;
    case Kind::FileOperationConflict:
      return "file operation conflicts with the current filesystem or catalog state: " + text;
    case Kind::FileOperationRecoveryRequired:
      return "file operation requires recovery after a partial filesystem failure: " + text;
    case Kind::ImportRootCount: return "folder import accepts between 1 and 32 roots, received " + text;
    case Kind::ImportRootNotAbsolute: return "folder import root must be an absolute path: " + text;
    case Kind::ProviderNotLocal: return "source provider is not supported by the local import executor: " + text;
  }
  return text;
}

// Returns the readable message, not the one-line diagnostic form.
std::string format_library_error(const LibraryError& error) { return error.message(); }

}  // namespace ambrisa::library
