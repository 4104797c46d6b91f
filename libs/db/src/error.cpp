/*
 * Builds the readable text of database errors. A DbError pairs a code with a payload: when the
 * payload is one of the four nested error types, the text comes from that type and the code plays
 * no part. Otherwise the code indexes a table built from error_variants.inc, whose message is
 * returned as it stands or filled with the payload's text or its two revision numbers. A migration
 * error in turn draws on the text of the client error it holds as its cause.
 */
#include "ambrisa/db/error.hpp"

#include <array>
#include <string_view>

namespace ambrisa::db {
namespace {

// The macro below pastes the second argument of each entry after Payload::, so these names must
// match the spelling used in error_variants.inc.
enum class Payload { Wrapped, Fixed, Text, Revisions };

struct VariantInfo {
  Payload payload;
  std::string_view message;
};

// DbError::message() indexes this with the numeric value of the code, so the entries must stand in
// the order of the DbErrorCode values, counted from zero.
constexpr std::array kVariants = {
#define AMBRISA_DB_ERROR(name, payload, message) VariantInfo{Payload::payload, message},
#include "ambrisa/db/error_variants.inc"
#undef AMBRISA_DB_ERROR
};

// Writes the values in place of the "{}" marks of a message, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // With the values 4 and 7, "have {}, got {}" becomes "have 4, got 7". Once the values run out,
    // further marks are copied as they stand; surplus values are dropped. Only the pattern is
    // scanned, so a "{}" inside a value stays plain text.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

ClientError ClientError::database(std::string message, std::string sqlstate, std::string constraint) {
  // The braces fill the fields by position, so this list must follow their declaration order.
  // message() leaves out the SQLSTATE and the constraint; client_form prints them.
  return {Kind::Database, std::move(message), {}, std::move(sqlstate), std::move(constraint)};
}

std::string ClientError::message() const {
  switch (kind) {
    case Kind::Configuration: return "error with configuration: " + detail;
    case Kind::Database: return "error returned from database: " + detail;
    case Kind::Io: return "error communicating with database: " + detail;
    case Kind::Tls: return "error occurred while attempting to establish a TLS connection: " + detail;
    case Kind::Protocol: return "encountered unexpected or invalid data: " + detail;
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
    case Kind::TypeNotFound: return "type named " + detail + " not found";
    // Here detail carries the length and second the index: "3" and "5" give a len of 3 and an
    // index of 5. client_form relies on the same layout.
    case Kind::ColumnIndexOutOfBounds: return "column index out of bounds: the len is " + detail + ", but the index is " + second;
    case Kind::ColumnNotFound: return "no column found for name: " + detail;
    case Kind::ColumnDecode: return "error occurred while decoding column " + detail + ": " + second;
    case Kind::Encode: return "error occurred while encoding a value: " + detail;
    case Kind::Decode: return "error occurred while decoding: " + detail;
    case Kind::PoolTimedOut: return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed: return "attempted to acquire a connection on a closed pool";
    case Kind::WorkerCrashed: return "attempted to communicate with a crashed background worker";
    case Kind::BeginFailed: return "got unexpected connection status after attempting to begin transaction";
  }
  // Reached only by a value outside the cases. Without a default label, compilers can warn about
  // an enumerator that has no text.
  return detail;
}

std::string MigrateError::message() const {
  const std::string v = std::to_string(version);
  // The cause may be null; the texts that end in it then stop after the colon.
  const std::string c = cause ? cause->message() : std::string();
  switch (kind) {
    case Kind::Execute: return "while executing migration " + v + ": " + c;
    case Kind::ExecuteMigrations: return "while executing migrations: " + c;
    case Kind::PartiallyApplied:
      return "migration " + v + " is partially applied; fix and remove row from `_sqlx_migrations` table";
    case Kind::VersionMissing:
      return "migration " + v + " was previously applied but is missing in the resolved migrations";
    case Kind::VersionMismatch: return "migration " + v + " was previously applied but has been modified";
  }
  return c;
}

std::string validation_message(RecordValidationError error) {
  switch (error) {
    case RecordValidationError::InvalidBlobHash: return "blob hash must be a 64-character hexadecimal SHA-256 digest";
    case RecordValidationError::CurationGroupTooSmall: return "a curation group requires at least two assets";
    case RecordValidationError::CurationGroupDuplicateAsset: return "a curation group cannot contain the same asset twice";
    case RecordValidationError::CurationScoreOutOfRange: return "curation scores must be finite values from zero through one";
    case RecordValidationError::RecommendedAssetNotMember:
      return "the recommended asset must be a member of its curation group";
    case RecordValidationError::MergeNotEligible: return "zevir merge can only be recommended for an eligible group";
    case RecordValidationError::EyeReasonWithoutFaces:
      return "eye reasons require a comparable non-empty face set and an eyes-open score";
    case RecordValidationError::InvalidFaceInstanceGeometry:
      return "face instances require finite ordered normalized bounds and landmarks";
  }
  return {};
}

std::string JsonError::message() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::optional<std::pair<std::int64_t, std::int64_t>> DbError::revisions() const {
  if (const auto* r = std::get_if<Revisions>(&payload_)) return std::pair{r->first, r->second};
  return std::nullopt;
}

std::string DbError::message() const {
  if (const auto* c = std::get_if<ClientError>(&payload_)) return c->message();
  if (const auto* m = std::get_if<MigrateError>(&payload_)) return m->message();
  if (const auto* v = std::get_if<RecordValidationError>(&payload_)) return validation_message(*v);
  if (const auto* j = std::get_if<JsonError>(&payload_)) return j->message();
  // Reached only when the payload holds none of the nested errors above.
  const VariantInfo& info = kVariants[static_cast<std::size_t>(code_)];
  switch (info.payload) {
    case Payload::Text: {
      const auto* t = std::get_if<std::string>(&payload_);
      return fill(info.message, {t ? std::string_view(*t) : std::string_view()});
    }
    case Payload::Revisions: {
      // A payload without revisions is shown as 0 and 0 instead of failing while an error is being
      // reported.
      const auto r = revisions().value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
      // The temporary strings live until the whole return expression ends, which covers the views
      // that fill reads.
      return fill(info.message, {std::to_string(r.first), std::to_string(r.second)});
    }
    case Payload::Fixed:
    case Payload::Wrapped: break;
  }
  return std::string(info.message);
}

}  // namespace ambrisa::db
