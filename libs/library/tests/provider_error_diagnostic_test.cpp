// The storage-provider error's two forms: the readable message of every case
// and the developer's form that names the case and its fields.
#include <gtest/gtest.h>

#include <cerrno>

#include "ambrisa/library/errors.hpp"

namespace ambrisa::library {
namespace {

// One row of the table: an error and the exact text expected from message() and diagnostic(). Both
// strings are compared whole, so a change of spacing, quoting or field order in either form fails
// the row.
struct Case {
  ProviderError error;
  std::string message;
  std::string diagnostic;
};

// Nothing in the loop enumerates the error kinds, so a new kind is covered only once a row for it
// is added to the table.
TEST(ProviderErrorForms, EveryCaseInBothForms) {
  // The two forms treat text differently. For the reason say "hi" the message prints the quotes as
  // they are, while the diagnostic puts a backslash before them; the line break in the webdav
  // location stays raw in the message and becomes \n in the diagnostic. The expected size
  // 18446744073709551615 is the largest unsigned 64-bit value, so a signed or narrower conversion
  // on the way to text would show.
  const Case cases[] = {
      {ProviderError::not_configured(), "cloud provider is not configured", "NotConfigured"},
      {ProviderError::credential_unavailable(), "provider credentials are unavailable", "CredentialUnavailable"},
      {ProviderError::invalid_source_path("../up"), "source-relative path is invalid", "InvalidSourcePath(\"../up\")"},
      {ProviderError::invalid_replica(), "replica does not belong to this storage back end", "InvalidReplica"},
      {ProviderError::feature_disabled(ProviderKind::GoogleDrive), "provider feature is disabled: GoogleDrive",
       "FeatureDisabled(GoogleDrive)"},
      {ProviderError::unsupported_provider("ftp"), "unsupported storage provider: ftp", "UnsupportedProvider(\"ftp\")"},
      {ProviderError::invalid_configuration(ProviderKind::S3Compatible, "root cannot be empty"),
       "invalid S3Compatible provider configuration: root cannot be empty",
       "InvalidConfiguration { provider: S3Compatible, reason: \"root cannot be empty\" }"},
      {ProviderError::invalid_provider("s3", "say \"hi\""), "invalid provider s3 configuration: say \"hi\"",
       "InvalidProvider { provider: \"s3\", reason: \"say \\\"hi\\\"\" }"},
      {ProviderError::missing("webdav", "a\nb"), "source object is missing from webdav: a\nb",
       "Missing { provider: \"webdav\", location: \"a\\nb\" }"},
      {ProviderError::source_missing("/photos"), "local source is missing: /photos", "SourceMissing(\"/photos\")"},
      {ProviderError::source_offline("/mnt/x"), "source is offline: /mnt/x", "SourceOffline(\"/mnt/x\")"},
      {ProviderError::unsupported_operation("gdrive", "read_range"), "provider operation is unsupported: gdrive read_range",
       "UnsupportedOperation { provider: \"gdrive\", operation: \"read_range\" }"},
      {ProviderError::destination_exists("/r/a.jpg"), "replica destination already exists: /r/a.jpg",
       "DestinationExists(\"/r/a.jpg\")"},
      {ProviderError::replica_collision("k"), "replica collision at k", "ReplicaCollision { location: \"k\" }"},
      {ProviderError::hash_mismatch("aa", "bb"), "immutable byte hash mismatch; expected aa, got bb",
       "HashMismatch { expected: \"aa\", actual: \"bb\" }"},
      {ProviderError::range_too_large(0), "requested range is too large; maximum is 0 bytes",
       "RangeTooLarge { maximum: 0 }"},
      {ProviderError::range_not_satisfiable(10, 20), "requested range is not satisfiable at offset 10 for 20 bytes",
       "RangeNotSatisfiable { offset: 10, length: 20 }"},
      {ProviderError::incomplete_read(18446744073709551615ULL, 3),
       "provider returned an incomplete read; expected 18446744073709551615 bytes, got 3",
       "IncompleteRead { expected: 18446744073709551615, actual: 3 }"},
      {ProviderError::io(IoError::other("credential store lock poisoned")), "credential store lock poisoned",
       "Io(Custom { kind: Other, error: \"credential store lock poisoned\" })"},
      {ProviderError::provider_failure("s3 list failed at a"), "cloud operation failed: s3 list failed at a",
       "Provider(\"s3 list failed at a\")"},
  };
  // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run reports all rows
  // that differ.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ProviderErrorForms, TextEscapesKeepTheFormOnOneLine) {
  struct Escape {
    std::string text;
    std::string shown;
  };
  const Escape escapes[] = {
      {"tab\there", "\"tab\\there\""},
      {"cr\rnul", "\"cr\\rnul\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},                             // an apostrophe stays
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // printable letters stay
      {"e\xcc\x81", "\"e\\u{301}\""},                   // a combining accent is escaped
      {"bell\x07", "\"bell\\u{7}\""},                   // other control characters too
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"bad\xff", "\"bad\\xff\""},                      // a byte that is not UTF-8
  };
  for (const Escape& e : escapes) {
    // SourceMissing carries a single text field, so what stands between the parentheses is the
    // escaping alone.
    const std::string form = ProviderError::source_missing(e.text).diagnostic();
    EXPECT_EQ(form, "SourceMissing(" + e.shown + ")");
    EXPECT_EQ(form.find('\n'), std::string::npos);
  }
}

TEST(ProviderErrorForms, SystemErrorsNameTheirKindAndCode) {
  const std::string form = ProviderError::io(IoError::from_errno(ENOENT)).diagnostic();
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test. The message text that follows is left open.
  EXPECT_EQ(form.rfind("Io(Os { code: " + std::to_string(ENOENT) + ", kind: NotFound, message: \"", 0), 0U) << form;
  // The last four characters are the closing quote, a space, the brace and the parenthesis.
  EXPECT_EQ(form.substr(form.size() - 4), "\" })");
  // A second errno value shows that the kind follows the code and is not fixed.
  EXPECT_NE(ProviderError::io(IoError::from_errno(EACCES)).diagnostic().find("kind: PermissionDenied"),
            std::string::npos);
}

}  // namespace
}  // namespace ambrisa::library
