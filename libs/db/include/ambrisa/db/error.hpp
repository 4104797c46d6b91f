#pragma once

// DbError: the one error of every catalog operation. It is plain data (safe to
// move between threads); its message is the whole of what consumers show.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ambrisa::db {

// The PostgreSQL client's error: what kind of failure it was and the detail the
// client or server supplied. Its message has the fixed wording of its kind
// around the detail, e.g. "error returned from database: <server message>".
struct ClientError {
  enum class Kind {
    Configuration,       // "error with configuration: {}"
    Database,            // "error returned from database: {}"
    Io,                  // "error communicating with database: {}"
    Tls,                 // "error occurred while attempting to establish a TLS connection: {}"
    Protocol,            // "encountered unexpected or invalid data: {}"
    RowNotFound,         // "no rows returned by a query that expected to return at least one row"
    TypeNotFound,        // "type named {} not found"
    ColumnIndexOutOfBounds,  // "column index out of bounds: the len is {}, but the index is {}"
    ColumnNotFound,      // "no column found for name: {}"
    ColumnDecode,        // "error occurred while decoding column {}: {}"
    Encode,              // "error occurred while encoding a value: {}"
    Decode,              // "error occurred while decoding: {}"
    PoolTimedOut,        // "pool timed out while waiting for an open connection"
    PoolClosed,          // "attempted to acquire a connection on a closed pool"
    WorkerCrashed,       // "attempted to communicate with a crashed background worker"
    BeginFailed,         // "got unexpected connection status after attempting to begin transaction"
  };

  Kind kind = Kind::Database;
  // The detail in place of the first "{}" (server message, cause, column name...).
  std::string detail;
  // ColumnDecode: the reason; ColumnIndexOutOfBounds: the index (detail is the len).
  std::string second;
  // Database errors: the server's SQLSTATE ("23505"), the constraint it names, if any.
  std::string sqlstate;
  std::string constraint;

  std::string message() const;

  static ClientError database(std::string message, std::string sqlstate, std::string constraint = {});
  static ClientError io(std::string cause) { return {Kind::Io, std::move(cause), {}, {}, {}}; }
  static ClientError of(Kind kind, std::string detail = {}, std::string second = {}) {
    return {kind, std::move(detail), std::move(second), {}, {}};
  }
};

// The migration runner's error; its messages are the runner's own.
struct MigrateError {
  enum class Kind {
    Execute,            // "while executing migration {}: {}"
    ExecuteMigrations,  // "while executing migrations: {}"
    PartiallyApplied,   // "migration {} is partially applied; fix and remove row from `_sqlx_migrations` table"
    VersionMissing,     // "migration {} was previously applied but is missing in the resolved migrations"
    VersionMismatch,    // "migration {} was previously applied but has been modified"
  };
  Kind kind = Kind::ExecuteMigrations;
  std::int64_t version = 0;
  std::optional<ClientError> cause;  // Execute and ExecuteMigrations

  std::string message() const;
};

// The record checks of blob hashes, curation groups and face instances.
enum class RecordValidationError {
  InvalidBlobHash,
  CurationGroupTooSmall,
  CurationGroupDuplicateAsset,
  CurationScoreOutOfRange,
  RecommendedAssetNotMember,
  MergeNotEligible,
  EyeReasonWithoutFaces,
  InvalidFaceInstanceGeometry,
};
std::string validation_message(RecordValidationError error);

// The JSON reader's error: its description, and the position when known
// (line 0 means unknown).
struct JsonError {
  std::string description;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  std::string message() const;
};

// Every variant of DbError by name, in declaration order.
enum class DbErrorCode {
#define AMBRISA_DB_ERROR(name, payload, message) name,
#include "ambrisa/db/error_variants.inc"
#undef AMBRISA_DB_ERROR
};

class DbError {
 public:
  // The wrapped causes convert implicitly, so they propagate without code.
  DbError(ClientError cause) : code_(DbErrorCode::Database), payload_(std::move(cause)) {}  // NOLINT
  DbError(MigrateError cause) : code_(DbErrorCode::Migration), payload_(std::move(cause)) {}  // NOLINT
  DbError(RecordValidationError cause) : code_(DbErrorCode::Domain), payload_(cause) {}  // NOLINT
  DbError(JsonError cause) : code_(DbErrorCode::Json), payload_(std::move(cause)) {}  // NOLINT

  // A variant with a fixed sentence, e.g. DbError(DbErrorCode::JobHasNoLease).
  explicit DbError(DbErrorCode code) : code_(code) {}
  // A variant that carries a text (shown in place of "{}" where its message has one;
  // InvalidProviderKind keeps the text without showing it).
  DbError(DbErrorCode code, std::string text) : code_(code), payload_(std::move(text)) {}
  // EditRevisionConflict (expected, actual) and PersonAuthorityRevisionConflict (current, received).
  DbError(DbErrorCode code, std::int64_t first, std::int64_t second) : code_(code), payload_(Revisions{first, second}) {}

  DbErrorCode code() const { return code_; }
  std::string message() const;
  // The developer's form on one line: the variant's name with what it holds,
  // as in LibraryNotFound, InvalidJobKind("scan") or
  // Database(Database { code: "23505", message: "..." }).
  std::string diagnostic() const;

  // The held parts, when this variant holds them.
  const ClientError* client() const { return std::get_if<ClientError>(&payload_); }
  const MigrateError* migration() const { return std::get_if<MigrateError>(&payload_); }
  const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  const RecordValidationError* validation() const { return std::get_if<RecordValidationError>(&payload_); }
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  std::optional<std::pair<std::int64_t, std::int64_t>> revisions() const;

  // The SQLSTATE of a server error ("" otherwise), for callers that tell
  // constraint violations apart.
  std::string sqlstate() const { return client() ? client()->sqlstate : std::string(); }

 private:
  struct Revisions {
    std::int64_t first;
    std::int64_t second;
  };
  DbErrorCode code_;
  std::variant<std::monostate, ClientError, MigrateError, RecordValidationError, JsonError, std::string, Revisions> payload_;
};

// The message of an error (the same as error.message()).
inline std::string format_db_error(const DbError& error) { return error.message(); }

}  // namespace ambrisa::db
