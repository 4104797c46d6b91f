// The developer's forms of the storage-provider and library errors: the
// case's name and its fields on one line, for the server's failure lines that
// name an error's case instead of its readable message.
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/diagnostic_text.hpp"

namespace ambrisa::library {
namespace {

using Kind = ProviderError::Kind;
using platform::diagnostic_named;
using platform::diagnostic_unnamed;

std::string quoted(std::string_view text) { return platform::diagnostic_quoted(text); }

// Maps an errno value to a kind name; values without a case become Uncategorized. EWOULDBLOCK also
// covers EAGAIN on Linux, where both have the same value, so a second label for it would not
// compile there.
std::string_view io_kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EWOULDBLOCK: return "WouldBlock";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

// The I/O error of the case Io: the system's code, its kind and its message,
// or, for an error the program made with its own text, that text.
std::string io_form(const std::error_code& code, const std::string& text) {
  // An error code tests true when its value is not zero. IoError::other leaves the code empty and
  // so takes the Custom form, while from_errno(ENOENT) gives code 2 and kind NotFound on Linux.
  // When a code is present its own message is shown and the given text is dropped, even if that
  // text says more.
  if (code) {
    return "Os { code: " + std::to_string(code.value()) + ", kind: " + std::string(io_kind_name(code.value())) +
           ", message: " + quoted(code.message()) + " }";
  }
  return "Custom { kind: Other, error: " + quoted(text) + " }";
}

// The library error's case names, in the order of LibraryError::Kind.
constexpr std::string_view kLibraryCaseNames[] = {
    "Catalog",
    "Io",
    "Cloud",
    "Json",
    "Hashing",
    "NotDirectory",
    "CacheRootUnavailable",
    "SourceNotFound",
    "SourceOffline",
    "ProviderMetadataMissing",
    "ProviderSourceMismatch",
    "NonUnicodePath",
    "InvalidThumbnailTier",
    "SourceChangedBeforeRescan",
    "CandidateChanged",
    "PathEscapedRoot",
    "TimestampBeforeEpoch",
    "MetadataOutOfRange",
    "ThumbnailEscapedCache",
    "InvalidRenameTarget",
    "InvalidMoveTarget",
    "InvalidRecoverableTrashBatchSize",
    "FileOperationUnavailable",
    "UnsupportedFileOperation",
    "FileOperationConflict",
    "FileOperationRecoveryRequired",
    "ImportRootCount",
    "ImportRootNotAbsolute",
    "ProviderNotLocal",
};
// Ties the 29 names to the enumerators up to ProviderNotLocal, whose value must therefore be 28. A
// case inserted before it without a name stops the build, but two names in the wrong order, or a
// case added after it, would go unnoticed.
static_assert(std::size(kLibraryCaseNames) == static_cast<std::size_t>(LibraryError::Kind::ProviderNotLocal) + 1);

// True for "12"; false for an empty string, "-1" or "1 2".
bool is_decimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Shows the stored fields, which change meaning with the kind: for HashMismatch label is the
// expected hash and text the actual one, and for IncompleteRead first and second are the expected
// and actual counts. The roles must match those set by the factory functions in errors.cpp.
std::string ProviderError::diagnostic() const {
  // Built for every kind, so provider must hold a valid enumerator even where the case does not
  // show it; the lookup has no range check.
  const std::string kind_name(provider_kind_display(provider));
  switch (kind) {
    case Kind::NotConfigured: return "NotConfigured";
    case Kind::CredentialUnavailable: return "CredentialUnavailable";
    case Kind::InvalidSourcePath: return diagnostic_unnamed("InvalidSourcePath", quoted(text));
    case Kind::InvalidReplica: return "InvalidReplica";
    case Kind::FeatureDisabled: return diagnostic_unnamed("FeatureDisabled", kind_name);
    case Kind::UnsupportedProvider: return diagnostic_unnamed("UnsupportedProvider", quoted(text));
    case Kind::InvalidConfiguration:
      return diagnostic_named("InvalidConfiguration", {{"provider", kind_name}, {"reason", quoted(text)}});
    case Kind::InvalidProvider: return diagnostic_named("InvalidProvider", {{"provider", quoted(label)}, {"reason", quoted(text)}});
    case Kind::Missing: return diagnostic_named("Missing", {{"provider", quoted(label)}, {"location", quoted(text)}});
    case Kind::SourceMissing: return diagnostic_unnamed("SourceMissing", quoted(text));
    case Kind::SourceOffline: return diagnostic_unnamed("SourceOffline", quoted(text));
    case Kind::UnsupportedOperation:
      return diagnostic_named("UnsupportedOperation", {{"provider", quoted(label)}, {"operation", quoted(text)}});
    case Kind::DestinationExists: return diagnostic_unnamed("DestinationExists", quoted(text));
    case Kind::ReplicaCollision: return diagnostic_named("ReplicaCollision", {{"location", quoted(text)}});
    case Kind::HashMismatch: return diagnostic_named("HashMismatch", {{"expected", quoted(label)}, {"actual", quoted(text)}});
    case Kind::RangeTooLarge: return diagnostic_named("RangeTooLarge", {{"maximum", std::to_string(first)}});
    case Kind::RangeNotSatisfiable:
      return diagnostic_named("RangeNotSatisfiable", {{"offset", std::to_string(first)}, {"length", std::to_string(second)}});
    case Kind::IncompleteRead:
      return diagnostic_named("IncompleteRead", {{"expected", std::to_string(first)}, {"actual", std::to_string(second)}});
    case Kind::Io: return diagnostic_unnamed("Io", io_form(io_code, text));
    case Kind::Provider: return diagnostic_unnamed("Provider", quoted(text));
  }
  // Reached only when kind holds a value outside the cases above.
  return "Provider(" + quoted(text) + ")";
}

// Looks the name up by the numeric value of kind, then adds the argument: a nested provider
// diagnostic, an I/O form, a bare number or quoted text. Cases without a label of their own fall
// through to the quoted form at the end.
std::string LibraryError::diagnostic() const {
  const auto index = static_cast<std::size_t>(kind);
  // The range check keeps a kind beyond the table from reading past its end.
  const std::string_view name = index < std::size(kLibraryCaseNames) ? kLibraryCaseNames[index] : "Io";
  switch (kind) {
    case LibraryError::Kind::Cloud:
      // With no nested provider error, the text is wrapped as a Provider failure, so the argument
      // of Cloud keeps the same shape.
      return diagnostic_unnamed(name, provider ? provider->diagnostic() : ProviderError::provider_failure(text).diagnostic());
    case LibraryError::Kind::Io: return diagnostic_unnamed(name, io_form(io_code, text));
    // The two cases without an argument.
    case LibraryError::Kind::CacheRootUnavailable:
    case LibraryError::Kind::ProviderSourceMismatch: return std::string(name);
    // The two counts show as numbers.
    case LibraryError::Kind::ImportRootCount:
    case LibraryError::Kind::InvalidRecoverableTrashBatchSize:
      // The count arrives as free text through LibraryError::make, so it is checked first: "40" is
      // shown bare, while "many" leaves the switch and is quoted.
      if (is_decimal(text)) return diagnostic_unnamed(name, text);
      break;
    default: break;
  }
  return diagnostic_unnamed(name, quoted(text));
}

}  // namespace ambrisa::library
