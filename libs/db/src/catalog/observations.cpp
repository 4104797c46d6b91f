/*
 * Records what library scans learn about paired media files and sidecar files, and answers small
 * lookups on library files and scans. The writers check their input and its digest or key list
 * before opening a transaction, then lock the library row so that work on one library runs in
 * turn. An observation with a known identity must match what is stored and is merely refreshed; a
 * new one is inserted, and older versions for the same files lose their current flag but stay in
 * the table. Reconciliation clears that flag for pairs absent from a given list.
 */
#include "ambrisa/db/catalog/observations.hpp"

#include <set>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "text_checks.hpp"

namespace ambrisa::db::catalog {

namespace {

using text_checks::lowercase_hex_64;
using text_checks::valid_parser_version;

using platform::Uuid;

constexpr std::string_view kPairParserVersionMessage = "parser version must be 1 through 128 non-whitespace characters";


// True for empty text as well as for text made up of Unicode whitespace.
bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }



DbError invalid_pair(std::string_view reason) {
  return DbError(DbErrorCode::InvalidMediaPairObservation, std::string(reason));
}

DbError invalid_sidecar(std::string_view reason) {
  return DbError(DbErrorCode::InvalidSidecarObservation, std::string(reason));
}

// Refuses two consecutive dots wherever they occur, so "a..b.jpg" fails here although
// is_valid_relative_path, which looks at whole segments, accepts it. The limit of 1000 counts
// bytes, not characters.
bool invalid_pair_path(std::string_view path) {
  return blank(path) || path.starts_with('/') || path.starts_with('\\') || path.find("..") != std::string_view::npos ||
         path.size() > 1000;
}

// Parses with exceptions off, so malformed stored text comes back as a DbError naming the column
// instead of throwing through an open transaction.
std::expected<nlohmann::json, DbError> stored_json(const Row& row, std::string_view column) {
  auto text = row.get<Json>(column);
  if (!text) return std::unexpected(text.error());
  auto parsed = nlohmann::json::parse(text->text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(DbError(JsonError{"stored " + std::string(column) + " is not JSON"}));
  return parsed;
}

// Serves as both an existence check and a mutex: the row stays locked until the caller's
// transaction ends. Callers take it before touching observations, which also covers rows that do
// not exist yet and that a FOR UPDATE on the observation table could not lock.
std::expected<void, DbError> lock_library(Transaction& tx, const Uuid& library_id) {
  auto locked = tx->query_optional("SELECT library_id FROM managed_libraries WHERE library_id = $1 FOR UPDATE",
                                   {library_id});
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::unexpected(DbError(DbErrorCode::LibraryNotFound));
  return {};
}

}  // namespace

std::expected<void, DbError> validate_media_pair_observation(const MediaPairObservationInput& input) {
  const auto& kind = input.pair_kind;
  const auto& state = input.observation_state;
  // The two sides must differ in path and in content, so a file paired with a byte-identical copy
  // of itself is refused.
  if (invalid_pair_path(input.primary_relative_path) || invalid_pair_path(input.companion_relative_path) ||
      input.primary_relative_path == input.companion_relative_path ||
      input.primary_blob_hash == input.companion_blob_hash ||
      (kind != "raw_jpeg" && kind != "live_zevir" && kind != "motion_zevir") ||
      (state != "rejected" && state != "candidate" && state != "confirmed")) {
    return std::unexpected(invalid_pair("paths, kind, or state is invalid"));
  }
  if (!valid_parser_version(input.parser_version)) return std::unexpected(invalid_pair(kPairParserVersionMessage));
  // Checks just the form of the digest; record_media_pair_observation compares it with the
  // evidence itself.
  if (!lowercase_hex_64(input.evidence_digest)) {
    return std::unexpected(invalid_pair("evidence digest must be lowercase hexadecimal"));
  }
  return {};
}

std::expected<void, DbError> record_media_pair_observation(const Pool& pool, const MediaPairObservationInput& input) {
  if (auto valid = validate_media_pair_observation(input); !valid) return valid;
  if (json::canonical_sha256(input.evidence) != input.evidence_digest) {
    return std::unexpected(invalid_pair("evidence digest does not match evidence"));
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = lock_library(*tx, input.library_id); !locked) return locked;
  // The order fixes the placeholders of the statements below: $1 to $4 name the pair, $5 to $8
  // name the version of it that was observed. The demoting update relies on that split, and the
  // insert appends $9 and $10.
  const Params key{input.library_id,        input.primary_relative_path, input.companion_relative_path,
                   input.pair_kind,         input.primary_blob_hash,     input.companion_blob_hash,
                   input.parser_version,    input.evidence_digest};
  auto existing = (*tx)->query_optional(
      "SELECT evidence, observation_state FROM media_pair_observations WHERE library_id = $1 AND "
      "primary_relative_path = $2 AND companion_relative_path = $3 AND pair_kind = $4 AND primary_blob_hash = $5 AND "
      "companion_blob_hash = $6 AND parser_version = $7 AND evidence_digest = $8 FOR UPDATE",
      key);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    auto evidence = stored_json(**existing, "evidence");
    if (!evidence) return std::unexpected(evidence.error());
    auto state = (*existing)->get<std::string>("observation_state");
    if (!state) return std::unexpected(state.error());
    // The same identity must carry the same evidence and state. Recording a pair as "confirmed"
    // when the identical key is stored as "candidate" is a conflict, not an update.
    if (*evidence != input.evidence || *state != input.observation_state) {
      return std::unexpected(DbError(DbErrorCode::MediaPairObservationConflict));
    }
  }
  // The row comparison is true when at least one of the four version columns differs, so the
  // version being recorded is spared. If parser version "2" follows "1" for the same pair, the "1"
  // row is demoted; recording "1" again later demotes "2" and makes the old row current once more.
  auto demoted = (*tx)->execute(
      "UPDATE media_pair_observations SET is_current = false WHERE library_id = $1 AND primary_relative_path = $2 AND "
      "companion_relative_path = $3 AND pair_kind = $4 AND is_current AND (primary_blob_hash, companion_blob_hash, "
      "parser_version, evidence_digest) <> ($5, $6, $7, $8)",
      key);
  if (!demoted) return std::unexpected(demoted.error());
  std::expected<std::uint64_t, DbError> written;
  // A known row keeps its evidence and state, which were just found equal, and gets only the flag
  // and a new last_seen_at.
  if (*existing) {
    written = (*tx)->execute(
        "UPDATE media_pair_observations SET is_current = true, last_seen_at = now() WHERE library_id = $1 AND "
        "primary_relative_path = $2 AND companion_relative_path = $3 AND pair_kind = $4 AND primary_blob_hash = $5 "
        "AND companion_blob_hash = $6 AND parser_version = $7 AND evidence_digest = $8",
        key);
  } else {
    Params insert = key;
    insert.emplace_back(Json{json::to_text(input.evidence)});
    insert.emplace_back(input.observation_state);
    written = (*tx)->execute(
        "INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind, "
        "primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, evidence, observation_state, "
        "is_current) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, true)",
        insert);
  }
  if (!written) return std::unexpected(written.error());
  return tx->commit();
}

// Clears the current flag on the library's pairs that are not in the list; no rows are deleted.
// The key holds paths and kind but no hashes, so a listed pair keeps whichever version is current.
// An empty list is valid and retires all current pairs of the library, because NOT EXISTS is then
// true for each row.
std::expected<void, DbError> retire_unseen_media_pair_observations(const Pool& pool, const Uuid& library_id,
                                                                   const std::vector<PairKey>& seen) {
  constexpr std::string_view kTooMany = "pair reconciliation requires at most 10000 unique keys";
  // Exactly 10000 keys pass and 10001 fail, before the list is copied or a transaction is opened.
  if (seen.size() > 10000) return std::unexpected(invalid_pair(kTooMany));
  std::set<std::tuple<std::string, std::string, std::string>> distinct;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& key : seen) {
    // emplace reports false for a key already in the set, so a duplicate rejects the whole call
    // with the same message as an oversized list.
    if (!distinct.emplace(key.primary_relative_path, key.companion_relative_path, key.pair_kind).second) {
      return std::unexpected(invalid_pair(kTooMany));
    }
    // These member names must match the column names declared in the jsonb_to_recordset call,
    // which picks up values by name.
    keys.push_back({{"primary_path", key.primary_relative_path},
                    {"companion_path", key.companion_relative_path},
                    {"pair_kind", key.pair_kind}});
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = lock_library(*tx, library_id); !locked) return locked;
  // The seen keys travel as one bound JSON array read as a record set, so the
  // whole run is one statement whatever its size.
  auto retired = (*tx)->execute(
      "UPDATE media_pair_observations observation SET is_current = false WHERE observation.library_id = $1 AND "
      "observation.is_current AND NOT EXISTS (SELECT 1 FROM jsonb_to_recordset($2::jsonb) AS current(primary_path "
      "text, companion_path text, pair_kind text) WHERE current.primary_path = observation.primary_relative_path AND "
      "current.companion_path = observation.companion_relative_path AND current.pair_kind = observation.pair_kind)",
      {library_id, Json{json::to_text(keys)}});
  if (!retired) return std::unexpected(retired.error());
  return tx->commit();
}

// Accepts a path with forward slashes whose segments are all real names. Backslashes are refused
// at any position, and the length limit is 1000 bytes.
bool is_valid_relative_path(std::string_view path) {
  if (blank(path) || path.size() > 1000 || path.starts_with('/') || path.starts_with('\\') ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // For "a/b.xmp" the first pass takes "a" and moves start to 2, the second finds no slash,
    // takes "b.xmp" and accepts. An empty part exposes a doubled slash as in "a//b" and also a
    // trailing one: "a/" leaves start at the end of the string, where substr still works and
    // yields nothing.
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<void, DbError> validate_sidecar_observation(const SidecarObservationInput& input) {
  const auto& state = input.observation_state;
  if (blank(input.relative_path) || blank(input.primary_relative_path) ||
      (input.sidecar_kind != "xmp" && input.sidecar_kind != "aae") ||
      (state != "changed" && state != "invalid" && state != "observed") || input.observed_byte_length < 0 ||
      input.observed_modified_unix_nanos < 0) {
    return std::unexpected(invalid_sidecar("path, kind, state, or file fingerprint is invalid"));
  }
  if (!valid_parser_version(input.parser_version)) return std::unexpected(invalid_sidecar(kPairParserVersionMessage));
  // Source path and blob hash come as a pair: both present, with a valid path, or both absent.
  // With no path, a hash on its own makes this false.
  const bool paired = input.primary_source_relative_path
                          ? input.primary_blob_hash && is_valid_relative_path(*input.primary_source_relative_path)
                          : !input.primary_blob_hash;
  if (!paired) {
    return std::unexpected(
        invalid_sidecar("primary source path and Blob must be provided together and use a relative path"));
  }
  if (!lowercase_hex_64(input.result_payload_sha256)) {
    return std::unexpected(invalid_sidecar("result payload SHA-256 must be lowercase hexadecimal"));
  }
  return {};
}

// Stores one reading of a sidecar file, identified by library, path, blob hash and parser version.
// The caller's state matters only as invalid or not; whether a valid reading is "observed" or
// "changed" is decided here from the rows already stored for the path.
std::expected<void, DbError> store_sidecar_observation(const Pool& pool, const SidecarObservationInput& input) {
  if (auto valid = validate_sidecar_observation(input); !valid) return valid;
  // Ties the metadata to its digest before anything is written, since validation looked only at
  // the digest's form.
  if (json::canonical_sha256(input.metadata) != input.result_payload_sha256) {
    return std::unexpected(invalid_sidecar("result payload SHA-256 does not match metadata"));
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = lock_library(*tx, input.library_id); !locked) return locked;
  // $1 and $2 name the file, $3 and $4 the version of it; the statements that take this key depend
  // on that order.
  const Params key{input.library_id, input.relative_path, input.blob_hash, input.parser_version};
  auto existing = (*tx)->query_optional(
      "SELECT primary_relative_path, primary_source_relative_path, primary_blob_hash, sidecar_kind, "
      "observed_byte_length, observed_modified_unix_nanos, metadata, observation_state, result_payload_sha256 FROM "
      "sidecar_observations WHERE library_id = $1 AND relative_path = $2 AND blob_hash = $3 AND parser_version = $4 "
      "FOR UPDATE",
      key);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    const Row& row = **existing;
    auto primary = row.get<std::string>("primary_relative_path");
    auto source = row.get<std::optional<std::string>>("primary_source_relative_path");
    auto primary_blob = row.get<std::optional<std::string>>("primary_blob_hash");
    auto kind = row.get<std::string>("sidecar_kind");
    auto length = row.get<std::int64_t>("observed_byte_length");
    auto modified = row.get<std::int64_t>("observed_modified_unix_nanos");
    auto metadata = stored_json(row, "metadata");
    auto state = row.get<std::string>("observation_state");
    auto digest = row.get<std::string>("result_payload_sha256");
    // Reports the first column that failed to read, in the order listed, before the values are
    // dereferenced below.
    for (const DbError* error : {primary ? nullptr : &primary.error(), source ? nullptr : &source.error(),
                                 primary_blob ? nullptr : &primary_blob.error(), kind ? nullptr : &kind.error(),
                                 length ? nullptr : &length.error(), modified ? nullptr : &modified.error(),
                                 metadata ? nullptr : &metadata.error(), state ? nullptr : &state.error(),
                                 digest ? nullptr : &digest.error()}) {
      if (error) return std::unexpected(*error);
    }
    // States are compared only by whether both are "invalid", because the stored "observed" or
    // "changed" was derived here and need not equal the caller's word. A stored "changed" matches
    // an incoming "observed", while a stored "invalid" does not. The remaining fields must be
    // equal, including the file's length and modification time.
    const bool same = *primary == input.primary_relative_path && *source == input.primary_source_relative_path &&
                      *primary_blob == input.primary_blob_hash && *kind == input.sidecar_kind &&
                      *length == input.observed_byte_length && *modified == input.observed_modified_unix_nanos &&
                      *metadata == input.metadata &&
                      ((*state == "invalid") == (input.observation_state == "invalid")) &&
                      *digest == input.result_payload_sha256;
    if (!same) return std::unexpected(DbError(DbErrorCode::SidecarObservationConflict));
  } else {
    // Makes sure the hash has a blobs row before the observation naming it is inserted; the hash
    // may already be there, which is not an error.
    auto blob = (*tx)->execute("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {input.blob_hash});
    if (!blob) return std::unexpected(blob.error());
  }
  // Looks at current and retired rows alike, so an earlier version counts even if it lost its flag
  // long ago.
  auto others = (*tx)->query_one(
      "SELECT EXISTS (SELECT 1 FROM sidecar_observations WHERE library_id = $1 AND relative_path = $2 AND "
      "(blob_hash, parser_version) <> ($3, $4)) AS found",
      key);
  if (!others) return std::unexpected(others.error());
  auto found = others->get<bool>("found");
  if (!found) return std::unexpected(found.error());
  // "invalid" wins over history. Otherwise the first version stored for a path is "observed" and a
  // later one is "changed", even if just the parser version differs. The value reaches the table
  // only through the insert below, so a row that already exists keeps the state it was first
  // given.
  const std::string state =
      input.observation_state == "invalid" ? std::string("invalid") : (*found ? "changed" : "observed");
  // Takes the flag from the path's other versions before this one is marked current.
  auto demoted = (*tx)->execute(
      "UPDATE sidecar_observations SET is_current = false WHERE library_id = $1 AND relative_path = $2 AND is_current "
      "AND (blob_hash, parser_version) <> ($3, $4)",
      key);
  if (!demoted) return std::unexpected(demoted.error());
  std::expected<std::uint64_t, DbError> written;
  if (*existing) {
    written = (*tx)->execute(
        "UPDATE sidecar_observations SET is_current = true, last_seen_at = now() WHERE library_id = $1 AND "
        "relative_path = $2 AND blob_hash = $3 AND parser_version = $4",
        key);
  } else {
    written = (*tx)->execute(
        "INSERT INTO sidecar_observations (library_id, relative_path, blob_hash, parser_version, "
        "primary_relative_path, primary_source_relative_path, primary_blob_hash, sidecar_kind, observed_byte_length, "
        "observed_modified_unix_nanos, result_payload_sha256, metadata, observation_state, is_current) VALUES ($1, "
        "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, true)",
        {input.library_id, input.relative_path, input.blob_hash, input.parser_version, input.primary_relative_path,
         input.primary_source_relative_path, input.primary_blob_hash, input.sidecar_kind, input.observed_byte_length,
         input.observed_modified_unix_nanos, input.result_payload_sha256, Json{json::to_text(input.metadata)},
         state});
  }
  if (!written) return std::unexpected(written.error());
  return tx->commit();
}

// An empty result has two causes that the caller cannot tell apart: there is no usable row, either
// absent or marked missing, or the row exists but has no hash yet.
std::expected<std::optional<std::string>, DbError> lookup_library_file_blob_hash(const Pool& pool,
                                                                                const Uuid& library_id,
                                                                                std::string_view relative_path) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT blob_hash FROM library_files WHERE library_id = $1 AND relative_path = $2 AND state <> 'missing'",
      {library_id, relative_path});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return (*row)->get<std::optional<std::string>>("blob_hash");
}

// Both ids must match, so a scan that belongs to another library looks the same as one that does
// not exist: an empty optional, not an error.
std::expected<std::optional<std::string>, DbError> library_scan_state(const Pool& pool, const Uuid& scan_id,
                                                                      const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional("SELECT state FROM library_scans WHERE scan_id = $1 AND library_id = $2",
                                     {scan_id, library_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto state = (*row)->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  return std::optional<std::string>(std::move(*state));
}

}  // namespace ambrisa::db::catalog
