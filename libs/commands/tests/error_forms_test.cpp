// The command error's two renderings: the readable text a caller or the log
// gets, and the developer form that names each case with the carried error
// nested in parentheses.
#include <gtest/gtest.h>

#include <cerrno>

#include "ambrisa/commands/backup_errors.hpp"
#include "ambrisa/commands/error.hpp"

namespace ambrisa::commands {
namespace {

using library::LibraryError;
using library::ProviderError;

struct Case {
  CommandError error;
  std::string diagnostic;
};

// Covers errors of the library, catalog and backup layers, and those the commands raise
// themselves. Each wrapper adds one level: a provider error inside a library error reads
// Library(Cloud(...)).
TEST(CommandErrorForms, NestedDeveloperForms) {
  // 23505 is PostgreSQL's code for a unique violation. Code, constraint and message must each show
  // up under its own name in the developer form.
  db::ClientError unique = db::ClientError::database("duplicate key value", "23505", "albums_name_key");
  // Expected forms follow a few rules. A case without data is its bare name, a single value stands
  // in parentheses, and named values stand in braces. Text is quoted with escapes: a real line
  // break in "a\nb" comes out as a backslash and an n, and a backslash is doubled, but a single
  // quote stays as it is. Numbers are unquoted, even the import root count, which is passed in as
  // the text "33".
  const Case cases[] = {
      {library_failure(LibraryError::cloud(ProviderError::not_configured())), "Library(Cloud(NotConfigured))"},
      {library_failure(LibraryError::cloud(ProviderError::source_missing("/photos/Summer \"24\""))),
       R"(Library(Cloud(SourceMissing("/photos/Summer \"24\""))))"},
      {library_failure(LibraryError::cloud(ProviderError::range_not_satisfiable(0, 0))),
       "Library(Cloud(RangeNotSatisfiable { offset: 0, length: 0 }))"},
      {library_failure(LibraryError::cloud(ProviderError::missing("webdav", "a\nb"))),
       R"(Library(Cloud(Missing { provider: "webdav", location: "a\nb" })))"},
      {library_failure(LibraryError::make(LibraryError::Kind::NotDirectory, "/srv/photos")),
       R"(Library(NotDirectory("/srv/photos")))"},
      {library_failure(LibraryError::make(LibraryError::Kind::CacheRootUnavailable)), "Library(CacheRootUnavailable)"},
      {library_failure(LibraryError::make(LibraryError::Kind::ImportRootCount, "33")), "Library(ImportRootCount(33))"},
      {library_failure(LibraryError::from_io(library::IoError::from_errno(ENOENT))),
       R"(Library(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })))"},
      {library_failure(LibraryError::catalog("pool timed out")), R"(Library(Catalog("pool timed out")))"},
      {catalog_failure(db::DbError(db::DbErrorCode::LibraryNotFound)), "Catalog(LibraryNotFound)"},
      {catalog_failure(db::DbError(db::DbErrorCode::InvalidJobKind, "scan\tnow")), R"(Catalog(InvalidJobKind("scan\tnow")))"},
      {catalog_failure(db::DbError(db::DbErrorCode::EditRevisionConflict, 3, 4)),
       "Catalog(EditRevisionConflict { expected: 3, actual: 4 })"},
      {catalog_failure(db::DbError(unique)),
       R"(Catalog(Database(Database { code: "23505", constraint: "albums_name_key", message: "duplicate key value" })))"},
      {catalog_failure(db::DbError(db::ClientError::of(db::ClientError::Kind::PoolTimedOut))),
       "Catalog(Database(PoolTimedOut))"},
      {catalog_failure(db::DbError(db::RecordValidationError::InvalidBlobHash)), "Catalog(Domain(InvalidBlobHash))"},
      {command_errors::Library{"no folder was imported"}, R"(Library("no folder was imported"))"},
      {command_errors::Conflict{"catalog backup manifest is missing"}, R"(Conflict("catalog backup manifest is missing"))"},
      {command_errors::InvalidRequest{"it's \\ odd"}, R"(InvalidRequest("it's \\ odd"))"},
      {command_errors::UnknownOperation{"list_widgets"}, R"(UnknownOperation("list_widgets"))"},
      {command_errors::RangeNotSatisfiable{1024}, "RangeNotSatisfiable(1024)"},
      {backup_failure({runtime::BackupCheckError::Kind::forbidden, "backup path is outside AMBRISA_BACKUP_ROOT"}),
       R"(Forbidden("backup path is outside AMBRISA_BACKUP_ROOT"))"},
  };
  for (const auto& c : cases) {
    const std::string shown = command_error_diagnostic(c.error);
    EXPECT_EQ(shown, c.diagnostic);
    // The table includes a location with a real line break, so this fails if a payload is ever
    // written without escaping.
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "one line: " << shown;
  }
}

// Where callers show messages, the readable ones stay: the log detail of a
// layer's failure is its message, never its developer form.
TEST(CommandErrorForms, ReadableTextsStayMessages) {
  // The same error has three parts for readers: a stable code, a general message that names only
  // the kind of operation, and a log detail with the specific cause. The cause must not leak into
  // the message.
  const CommandErrorText library =
      describe_command_error(library_failure(LibraryError::cloud(ProviderError::not_configured())));
  EXPECT_EQ(library.code, "library_error");
  EXPECT_EQ(library.message, "library operation failed");
  EXPECT_EQ(library.log_detail, "cloud provider is not configured");
  // A catalog error splits the same way: the missing source is named only in the log detail, in
  // words instead of as LibraryNotFound.
  const CommandErrorText catalog = describe_command_error(catalog_failure(db::DbError(db::DbErrorCode::LibraryNotFound)));
  EXPECT_EQ(catalog.message, "catalog operation failed");
  EXPECT_EQ(catalog.log_detail, "library source does not exist in the requested Space");
}

}  // namespace
}  // namespace ambrisa::commands
