// The developer's form of a catalog error: the variant's name and what it
// holds on one line, for the server's failure lines that name an error's case
// instead of its readable message.
#include <array>
#include <string_view>

#include "ambrisa/db/error.hpp"
#include "ambrisa/platform/diagnostic_text.hpp"

namespace ambrisa::db {
namespace {

using platform::diagnostic_named;
using platform::diagnostic_quoted;
using platform::diagnostic_unnamed;

// The same list feeds this enum and Payload in error.cpp, so a new payload name in
// error_variants.inc has to be added to both.
enum class Shown { Wrapped, Fixed, Text, Revisions };

struct VariantName {
  std::string_view name;
  Shown shown;
};

// The macro turns the entry's name into a string, so the printed name is the spelling in
// error_variants.inc. As with the message table, position must equal the numeric value of the
// code.
constexpr std::array kVariantNames = {
#define AMBRISA_DB_ERROR(name, payload, message) VariantName{#name, Shown::payload},
#include "ambrisa/db/error_variants.inc"
#undef AMBRISA_DB_ERROR
};

// Indexed by the numeric value of ClientError::Kind, so a name in the wrong place would label an
// error as another kind.
constexpr std::string_view kClientCaseNames[] = {
    "Configuration", "Database",    "Io",           "Tls",           "Protocol",      "RowNotFound",
    "TypeNotFound",  "ColumnIndexOutOfBounds", "ColumnNotFound", "ColumnDecode", "Encode", "Decode",
    "PoolTimedOut",  "PoolClosed",  "WorkerCrashed", "BeginFailed",
};
// Compares only the number of names, not their order, and counts up to BeginFailed, which
// therefore has to stay the last enumerator.
static_assert(std::size(kClientCaseNames) == static_cast<std::size_t>(ClientError::Kind::BeginFailed) + 1);

constexpr std::string_view kValidationNames[] = {
    "InvalidBlobHash",           "CurationGroupTooSmall", "CurationGroupDuplicateAsset", "CurationScoreOutOfRange",
    "RecommendedAssetNotMember", "MergeNotEligible",      "EyeReasonWithoutFaces",       "InvalidFaceInstanceGeometry",
};
// The same length check for the validation names, with InvalidFaceInstanceGeometry as the
// enumerator that must stay last.
static_assert(std::size(kValidationNames) ==
              static_cast<std::size_t>(RecordValidationError::InvalidFaceInstanceGeometry) + 1);

// Chooses the form by how many values the kind carries: several become named fields, one becomes
// an unnamed value, and none leaves the bare name.
std::string client_form(const ClientError& e) {
  using Kind = ClientError::Kind;
  const std::string_view name = kClientCaseNames[static_cast<std::size_t>(e.kind)];
  switch (e.kind) {
    case Kind::Database:
      // An empty constraint means that none was reported, so the field is left out instead of
      // being printed as an empty string.
      if (!e.constraint.empty()) {
        return diagnostic_named(name, {{"code", diagnostic_quoted(e.sqlstate)},
                                       {"constraint", diagnostic_quoted(e.constraint)},
                                       {"message", diagnostic_quoted(e.detail)}});
      }
      return diagnostic_named(name, {{"code", diagnostic_quoted(e.sqlstate)}, {"message", diagnostic_quoted(e.detail)}});
    case Kind::ColumnIndexOutOfBounds:
      // The index is in second and the length in detail, the reverse of the order printed here.
      // Both are numbers already held as text, so they are not quoted.
      return diagnostic_named(name, {{"index", e.second}, {"len", e.detail}});
    case Kind::ColumnDecode:
      return diagnostic_named(name, {{"index", diagnostic_quoted(e.detail)}, {"source", diagnostic_quoted(e.second)}});
    case Kind::RowNotFound:
    case Kind::PoolTimedOut:
    case Kind::PoolClosed:
    case Kind::WorkerCrashed:
    case Kind::BeginFailed: return std::string(name);
    // Covers the kinds whose only value is detail, such as Io or TypeNotFound. A new kind that
    // also uses second needs its own case, or that value is not printed.
    default: return diagnostic_unnamed(name, diagnostic_quoted(e.detail));
  }
}

std::string migration_form(const MigrateError& e) {
  using Kind = MigrateError::Kind;
  // The cause is already in its finished form here, so the cases below pass it on without quoting
  // it again. A null cause is shown as None.
  const std::string cause = e.cause ? client_form(*e.cause) : std::string("None");
  const std::string version = std::to_string(e.version);
  switch (e.kind) {
    case Kind::Execute: return diagnostic_named("Execute", {{"version", version}, {"source", cause}});
    case Kind::ExecuteMigrations: return diagnostic_unnamed("ExecuteMigrations", cause);
    case Kind::PartiallyApplied: return diagnostic_unnamed("PartiallyApplied", version);
    case Kind::VersionMissing: return diagnostic_unnamed("VersionMissing", version);
    case Kind::VersionMismatch: return diagnostic_unnamed("VersionMismatch", version);
  }
  return cause;
}

// Unlike JsonError::message(), this prints the line and column even when the line is 0.
std::string json_form(const JsonError& e) {
  return diagnostic_named("JsonError", {{"description", diagnostic_quoted(e.description)},
                                        {"line", std::to_string(e.line)},
                                        {"column", std::to_string(e.column)}});
}

}  // namespace

std::string DbError::diagnostic() const {
  const VariantName& variant = kVariantNames[static_cast<std::size_t>(code_)];
  // The payload decides the form, not the code: each accessor is tried in turn and the first that
  // yields a value is used.
  if (const auto* c = client()) return diagnostic_unnamed(variant.name, client_form(*c));
  if (const auto* m = migration()) return diagnostic_unnamed(variant.name, migration_form(*m));
  if (const auto* v = validation()) {
    return diagnostic_unnamed(variant.name, kValidationNames[static_cast<std::size_t>(*v)]);
  }
  if (const auto* j = json()) return diagnostic_unnamed(variant.name, json_form(*j));
  if (const auto* t = text()) return diagnostic_unnamed(variant.name, diagnostic_quoted(*t));
  if (const auto r = revisions()) {
    // The same pair is labelled by code: 4 and 7 print as expected 4 and actual 7 for an edit
    // conflict, and as current 4 and received 7 for other codes.
    const bool edit = code_ == DbErrorCode::EditRevisionConflict;
    return diagnostic_named(variant.name, {{edit ? "expected" : "current", std::to_string(r->first)},
                                           {edit ? "actual" : "received", std::to_string(r->second)}});
  }
  // No accessor gave a value, so the name alone describes the error.
  return std::string(variant.name);
}

}  // namespace ambrisa::db
