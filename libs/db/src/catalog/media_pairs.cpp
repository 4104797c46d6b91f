/*
 * Reads the observed file pairs, sidecars and media groups of the catalog, and turns a candidate
 * pair into a media group. Observation listings run over one library or, through per_library, over
 * each library of a space. Confirmation works in one transaction: it locks the current
 * observation, finds both assets by the observed hashes, then stores the group with the
 * observation's evidence digest. The pair listings compare that digest with the stored groups,
 * which is how a pair comes to be reported as confirmed.
 */
#include "ambrisa/db/catalog/media_pairs.hpp"

#include "ambrisa/db/catalog/sources.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Row;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// A stored JSON column as its value; text that does not parse is a row failure.
nlohmann::json json_column(ambrisa::db::RowReader& read, std::string_view column) {
  const auto stored = read.get<ambrisa::db::Json>(column);
  // An earlier column may already have failed. The null JSON returned then goes no further,
  // because the row readers check ok() before they return a record.
  if (!read.ok()) return {};
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value and
  // is reported through the reader like a failed column.
  auto value = nlohmann::json::parse(stored.text, nullptr, false);
  if (value.is_discarded()) read.fail(DbError(ambrisa::db::JsonError{"stored JSON does not parse", 0, 0}));
  return value;
}

// Expects the six columns of kGroupColumns by name. The two group queries and the RETURNING clause
// of the insert all use that list, so a new field has to be added in both places.
std::expected<MediaGroupRecord, DbError> read_media_group_row(const Row& row) {
  ambrisa::db::RowReader r(row);
  MediaGroupRecord group{.group_id = r.get<Uuid>("group_id"),
                         .space_id = r.get<Uuid>("space_id"),
                         .group_kind = r.get<std::string>("group_kind"),
                         .primary_asset_id = r.get<Uuid>("primary_asset_id"),
                         .companion_asset_id = r.get<Uuid>("companion_asset_id"),
                         .pair_observation_digest = r.get<std::string>("pair_observation_digest")};
  if (!r.ok()) return std::unexpected(r.error());
  return group;
}

// Decodes a row of the pair listing. The initializers run in the order written, so when a column
// before evidence fails, json_column skips its parse; the error is returned once the last field
// has been read.
std::expected<MediaPairObservationRecord, DbError> read_pair_row(const Row& row) {
  ambrisa::db::RowReader r(row);
  MediaPairObservationRecord o{
      .library_id = r.get<Uuid>("library_id"),
      .primary_relative_path = r.get<std::string>("primary_relative_path"),
      .companion_relative_path = r.get<std::string>("companion_relative_path"),
      .pair_kind = r.get<std::string>("pair_kind"),
      .primary_blob_hash = r.get<std::string>("primary_blob_hash"),
      .companion_blob_hash = r.get<std::string>("companion_blob_hash"),
      .parser_version = r.get<std::string>("parser_version"),
      .evidence_digest = r.get<std::string>("evidence_digest"),
      .evidence = json_column(r, "evidence"),
      .observation_state = r.get<std::string>("observation_state"),
      .is_current = r.get<bool>("is_current"),
      .sources_available = r.get<bool>("sources_available"),
      .observed_at = r.get<ambrisa::db::Timestamp>("observed_at"),
      .last_seen_at = r.get<ambrisa::db::Timestamp>("last_seen_at"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return o;
}

// Decodes a row of the sidecar listing. primary_asset_id has to be optional, since the query
// yields null whenever the recorded path and hash do not lead to exactly one asset.
std::expected<SidecarObservationRecord, DbError> read_sidecar_row(const Row& row) {
  ambrisa::db::RowReader r(row);
  SidecarObservationRecord o{
      .primary_asset_id = r.get<std::optional<Uuid>>("primary_asset_id"),
      .library_id = r.get<Uuid>("library_id"),
      .relative_path = r.get<std::string>("relative_path"),
      .blob_hash = r.get<std::string>("blob_hash"),
      .parser_version = r.get<std::string>("parser_version"),
      .primary_relative_path = r.get<std::string>("primary_relative_path"),
      .primary_source_relative_path = r.get<std::optional<std::string>>("primary_source_relative_path"),
      .primary_blob_hash = r.get<std::optional<std::string>>("primary_blob_hash"),
      .sidecar_kind = r.get<std::string>("sidecar_kind"),
      .observed_byte_length = r.get<std::int64_t>("observed_byte_length"),
      .observed_modified_unix_nanos = r.get<std::int64_t>("observed_modified_unix_nanos"),
      .result_payload_sha256 = r.get<std::string>("result_payload_sha256"),
      .metadata = json_column(r, "metadata"),
      .observation_state = r.get<std::string>("observation_state"),
      .is_current = r.get<bool>("is_current"),
      .source_available = r.get<bool>("source_available"),
      .observed_at = r.get<ambrisa::db::Timestamp>("observed_at"),
      .last_seen_at = r.get<ambrisa::db::Timestamp>("last_seen_at"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return o;
}

// The statement run once per library of the space, its rows appended in order.
template <class Record, class Read>
std::expected<std::vector<Record>, DbError> per_library(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                        std::string_view sql, Read&& read) {
  // The library list is complete before this function takes its own connection, so none is held
  // here while list_managed_libraries uses the same pool.
  auto libraries = list_managed_libraries(pool, space_id);
  if (!libraries) return std::unexpected(libraries.error());
  std::vector<Record> out;
  if (libraries->empty()) return out;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // One connection serves the libraries in turn. The statement sorts within a library only, so the
  // result is grouped by library in the order of the list, and the first failure discards the
  // records gathered so far.
  for (const auto& library : *libraries) {
    auto rows = (*conn)->query(sql, {library.library_id});
    if (!rows) return std::unexpected(rows.error());
    auto records = ambrisa::db::read_rows<Record>(*rows, read);
    if (!records) return std::unexpected(records.error());
    for (auto& record : *records) out.push_back(std::move(record));
  }
  return out;
}

// Both file joins compare the blob hash as well as the path, so a pair drops out once either file
// is recorded with other content. A file marked missing under the same hash keeps the pair listed,
// with sources_available false. The state is derived: a group in the library's space with the same
// evidence digest makes it 'confirmed', whatever the observation row stores. The text ends in a
// space after its last condition, so a further AND or the ordering can follow directly.
constexpr std::string_view kPairListSql =
    "SELECT observation.library_id, observation.primary_relative_path, observation.companion_relative_path, "
      "observation.pair_kind, observation.primary_blob_hash, observation.companion_blob_hash, "
      "observation.parser_version, observation.evidence_digest, observation.evidence, CASE WHEN EXISTS (SELECT 1 FROM "
      "media_groups grp JOIN managed_libraries library ON library.space_id = grp.space_id WHERE library.library_id = "
      "observation.library_id AND grp.pair_observation_digest = observation.evidence_digest) THEN 'confirmed' ELSE "
      "observation.observation_state END AS observation_state, observation.is_current, observation.observed_at, "
      "observation.last_seen_at, (primary_file.state <> 'missing' AND companion_file.state <> 'missing') AS "
      "sources_available FROM media_pair_observations observation JOIN library_files primary_file ON "
      "primary_file.library_id = observation.library_id AND primary_file.relative_path = "
      "observation.primary_relative_path AND primary_file.blob_hash = observation.primary_blob_hash JOIN "
      "library_files companion_file ON companion_file.library_id = observation.library_id AND "
      "companion_file.relative_path = observation.companion_relative_path AND companion_file.blob_hash = "
      "observation.companion_blob_hash WHERE observation.library_id = $1 AND observation.is_current ";

// Paths sort without regard to case first; the exact path then separates names such as A.jpg and
// a.jpg, and the companion path orders several pairs of one primary.
constexpr std::string_view kPairListOrder =
    "ORDER BY lower(observation.primary_relative_path), observation.primary_relative_path, "
    "observation.companion_relative_path";

// Every current pair of one library, in the listing's order.
const std::string& pair_list_sql() {
  // Built once, on the first call. The static string lives until the program ends, so per_library
  // can take it as a string_view without owning a copy.
  static const std::string sql = std::string(kPairListSql) + std::string(kPairListOrder);
  return sql;
}

// One file's pairs: either path equal to $2 ignoring ASCII letter case (the
// "C" collation folds only ASCII, whatever the catalog's own collation).
constexpr std::string_view kPairOfPathFilter =
    "AND (lower(observation.primary_relative_path COLLATE \"C\") = lower($2 COLLATE \"C\") "
    "OR lower(observation.companion_relative_path COLLATE \"C\") = lower($2 COLLATE \"C\")) ";

// Left without a table prefix so that it also fits a RETURNING clause; a query using it must not
// bring a second table with the same column names into its outer FROM.
constexpr std::string_view kGroupColumns =
    "group_id, space_id, group_kind, primary_asset_id, companion_asset_id, pair_observation_digest";

}  // namespace

std::expected<std::vector<MediaPairObservationRecord>, DbError> list_library_media_pair_observations(
    const ambrisa::db::Pool& pool, const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(pair_list_sql(), {library_id});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<MediaPairObservationRecord>(*rows, read_pair_row);
}

std::expected<std::vector<MediaPairObservationRecord>, DbError> list_library_media_pair_observations_of_path(
    const ambrisa::db::Pool& pool, const Uuid& library_id, std::string_view relative_path) {
  // The filter has to sit between the WHERE conditions and the ordering. It adds $2 to the
  // library's $1, and its own parentheses keep the OR from bypassing the library and is_current
  // conditions. A path can match as primary or as companion, so one file may return several pairs.
  static const std::string sql =
      std::string(kPairListSql) + std::string(kPairOfPathFilter) + std::string(kPairListOrder);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query_prepared(sql, {library_id, relative_path});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<MediaPairObservationRecord>(*rows, read_pair_row);
}

std::expected<std::vector<MediaPairObservationRecord>, DbError> list_media_pair_observations(
    const ambrisa::db::Pool& pool, const Uuid& space_id) {
  return per_library<MediaPairObservationRecord>(pool, space_id, pair_list_sql(), read_pair_row);
}

// Lists current sidecars across the libraries of the space, including those whose primary file
// cannot be found; such rows come back with no asset and with source_available false.
std::expected<std::vector<SidecarObservationRecord>, DbError> list_sidecar_observations(const ambrisa::db::Pool& pool,
                                                                                       const Uuid& space_id) {
  // The primary asset is named only when unambiguous: one distinct asset with the recorded path
  // and hash gives its id, while none or two give null. The LEFT JOIN keeps sidecars without a
  // matching file row, and COALESCE turns the null comparison they produce into false. A file
  // whose hash has changed since the observation also counts as unavailable.
  return per_library<SidecarObservationRecord>(
      pool, space_id,
      "SELECT observation.library_id, observation.relative_path, observation.blob_hash, observation.parser_version, "
      "observation.primary_relative_path, observation.primary_source_relative_path, observation.primary_blob_hash, "
      "observation.sidecar_kind, observation.observed_byte_length, observation.observed_modified_unix_nanos, "
      "observation.result_payload_sha256, observation.metadata, observation.observation_state, "
      "observation.is_current, observation.observed_at, observation.last_seen_at, (SELECT CASE WHEN count(DISTINCT "
      "source.asset_id) = 1 THEN min(source.asset_id::text)::uuid END FROM asset_sources source JOIN assets asset ON "
      "asset.asset_id = source.asset_id WHERE source.library_id = observation.library_id AND source.relative_path = "
      "observation.primary_source_relative_path AND asset.original_blob_hash = observation.primary_blob_hash) AS "
      "primary_asset_id, COALESCE(source_file.state <> 'missing' AND source_file.blob_hash = "
      "observation.primary_blob_hash, false) AS source_available FROM sidecar_observations observation LEFT JOIN "
      "library_files source_file ON source_file.library_id = observation.library_id AND source_file.relative_path = "
      "observation.primary_source_relative_path WHERE observation.library_id = $1 AND observation.is_current ORDER "
      "BY lower(observation.relative_path), observation.relative_path",
      read_sidecar_row);
}

// Returns the groups oldest first without looking at their files, so a group whose members are
// missing is still listed here, unlike in live_zevir_group.
std::expected<std::vector<MediaGroupRecord>, DbError> list_media_groups(const ambrisa::db::Pool& pool,
                                                                       const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT " + std::string(kGroupColumns) + " FROM media_groups WHERE space_id = $1 ORDER BY created_at, group_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<MediaGroupRecord>(*rows, read_media_group_row);
}

// Resolves a group to its two member ids, then leaves loading the assets to fetch_asset_details,
// to which the ids are passed with the primary first.
std::expected<std::vector<AssetSummary>, DbError> media_group_assets(const ambrisa::db::Pool& pool,
                                                                    const Uuid& space_id, const Uuid& group_id) {
  // The ids are kept outside the inner block so that the connection goes out of scope before
  // fetch_asset_details is called with the pool. Without the block, this call would hold one
  // connection while asking for more work from the same pool.
  std::vector<Uuid> members;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = (*conn)->query(
        "SELECT primary_asset_id, companion_asset_id FROM media_groups WHERE group_id = $1 AND space_id = $2",
        {group_id, space_id});
    if (!rows) return std::unexpected(rows.error());
    // The query also matches on the space, so a group that belongs to another space gives the same
    // error as an unknown id.
    if (rows->empty()) return std::unexpected(DbError(DbErrorCode::MediaGroupNotFound));
    auto primary = (*rows)[0].get<Uuid>("primary_asset_id");
    if (!primary) return std::unexpected(primary.error());
    auto companion = (*rows)[0].get<Uuid>("companion_asset_id");
    if (!companion) return std::unexpected(companion.error());
    members = {*primary, *companion};
  }
  return fetch_asset_details(pool, space_id, members);
}

// Picks the oldest live_zevir group of a primary asset whose two members both have a file that is
// not missing. Passing the companion's id finds nothing, since only the primary column is
// compared.
std::expected<std::optional<MediaGroupRecord>, DbError> live_zevir_group(const ambrisa::db::Pool& pool,
                                                                        const Uuid& space_id, const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Deliberately stops after "grp.": each use below appends the asset column, the missing-file
  // test and the closing parenthesis. It therefore depends on the alias grp in the outer query.
  constexpr std::string_view kLiveFile =
      "EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
      "file.relative_path = source.relative_path WHERE source.asset_id = grp.";
  auto rows = (*conn)->query("SELECT " + std::string(kGroupColumns) +
                                 " FROM media_groups grp WHERE space_id = $1 AND primary_asset_id = $2 AND group_kind "
                                 "= 'live_zevir' AND " +
                                 std::string(kLiveFile) + "primary_asset_id AND file.state <> 'missing') AND " +
                                 std::string(kLiveFile) +
                                 "companion_asset_id AND file.state <> 'missing') ORDER BY created_at, group_id LIMIT 1",
                             {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  // Having no such group is an ordinary result, given as an empty optional; errors are kept for
  // failed queries and unreadable rows.
  if (rows->empty()) return std::optional<MediaGroupRecord>{};
  auto group = read_media_group_row((*rows)[0]);
  if (!group) return std::unexpected(group.error());
  return std::optional<MediaGroupRecord>(std::move(*group));
}

// Confirms an observed pair as a media group. The upsert is the only write and the commit comes
// last, so each failed check returns before anything is committed. The observation row itself is
// locked but not updated; the listings derive 'confirmed' from the digest stored in the group.
std::expected<MediaGroupRecord, DbError> insert_media_pair_group(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                                const MediaPairConfirmation& pair) {
  // The media kinds a confirmation requires of the primary and the companion.
  std::string_view companion_kind;
  // Only the companion's kind varies with the pair kind, as the primary must be an image in every
  // case. For raw_jpeg that makes the raw file the companion: a pair given the other way round
  // fails the kind check below.
  if (pair.pair_kind == "raw_jpeg") {
    companion_kind = "raw_image";
  } else if (pair.pair_kind == "live_zevir" || pair.pair_kind == "motion_zevir") {
    companion_kind = "video";
  } else {
    return std::unexpected(DbError(DbErrorCode::InvalidMediaPairObservation, "pair kind is invalid"));
  }
  // One shared error covers a stale observation, a state other than candidate, an asset that
  // cannot be found and a wrong media kind, so the caller cannot tell these apart.
  const DbError not_confirmable(DbErrorCode::MediaPairNotConfirmable);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE holds the observation until the transaction ends, so its state and hashes cannot
  // change between these checks and the insert. Matching the evidence digest means a caller who
  // saw older evidence finds no row and confirms nothing.
  auto observation = (*tx)->query(
      "SELECT primary_blob_hash, companion_blob_hash, observation_state FROM media_pair_observations WHERE library_id "
      "= $1 AND primary_relative_path = $2 AND companion_relative_path = $3 AND pair_kind = $4 AND evidence_digest = "
      "$5 AND is_current FOR UPDATE",
      {pair.library_id, pair.primary_relative_path, pair.companion_relative_path, pair.pair_kind,
       pair.evidence_digest});
  if (!observation) return std::unexpected(observation.error());
  if (observation->empty()) return std::unexpected(not_confirmable);
  const Row row = (*observation)[0];
  auto state = row.get<std::string>("observation_state");
  if (!state) return std::unexpected(state.error());
  // This tests the stored state, not the derived one of the listings. A pair shown as confirmed
  // can thus be confirmed again while its row still says candidate.
  if (*state != "candidate") return std::unexpected(not_confirmable);
  struct Found {
    Uuid asset_id;
    std::string media_kind;
  };
  // Finds the asset behind one side of the pair. The hash comes from the locked observation and
  // not from the caller, so the asset must still have the content that was observed.
  auto find_asset = [&](const std::string& path, std::string_view hash_column) -> std::expected<Found, DbError> {
    auto hash = row.get<std::string>(hash_column);
    if (!hash) return std::unexpected(hash.error());
    // The space condition also ties the library to the space: a library_id from elsewhere leads to
    // no asset of this space and ends as not confirmable.
    auto rows = (*tx)->query(
        "SELECT assets.asset_id, assets.media_kind::text AS media_kind FROM asset_sources JOIN assets ON "
        "assets.asset_id = asset_sources.asset_id JOIN library_files ON library_files.library_id = "
        "asset_sources.library_id AND library_files.relative_path = asset_sources.relative_path WHERE "
        "asset_sources.library_id = $1 AND asset_sources.relative_path = $2 AND assets.space_id = $3 AND "
        "assets.original_blob_hash = $4 AND library_files.state <> 'missing' LIMIT 1",
        {pair.library_id, path, space_id, *hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(not_confirmable);
    auto id = (*rows)[0].get<Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    auto kind = (*rows)[0].get<std::string>("media_kind");
    if (!kind) return std::unexpected(kind.error());
    return Found{*id, std::move(*kind)};
  };
  auto primary = find_asset(pair.primary_relative_path, "primary_blob_hash");
  if (!primary) return std::unexpected(primary.error());
  auto companion = find_asset(pair.companion_relative_path, "companion_blob_hash");
  if (!companion) return std::unexpected(companion.error());
  if (primary->media_kind != "image" || companion->media_kind != companion_kind) return std::unexpected(not_confirmable);
  // A second confirmation for the same space, primary and kind updates the existing group. If
  // group G pairs A with B and A is now confirmed with C, the row returned is still G, with C and
  // the new digest; the fresh random id goes unused.
  auto inserted = (*tx)->query(
      "INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (space_id, primary_asset_id, group_kind) "
      "DO UPDATE SET companion_asset_id = EXCLUDED.companion_asset_id, pair_observation_digest = "
      "EXCLUDED.pair_observation_digest RETURNING " +
          std::string(kGroupColumns),
      {Uuid::random_v4(), space_id, pair.pair_kind, primary->asset_id, companion->asset_id, pair.evidence_digest});
  // ON CONFLICT handles only the key it names. A companion already taken by another group in the
  // space still raises 23505, PostgreSQL's unique violation, and is recognized by constraint name,
  // so renaming that constraint in the schema means changing the name here too.
  if (!inserted) {
    const auto* client = inserted.error().client();
    // Only the companion's uniqueness in the space gets its own message.
    if (client && client->sqlstate == "23505" && client->constraint == "media_groups_space_id_companion_asset_id_key") {
      return std::unexpected(DbError(DbErrorCode::MediaGroupConflict));
    }
    return std::unexpected(inserted.error());
  }
  // A successful insert or update returns one row, so index 0 exists. It is decoded before the
  // commit so that an unreadable row ends the call with nothing committed.
  auto group = read_media_group_row((*inserted)[0]);
  if (!group) return std::unexpected(group.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return std::move(*group);
}

}  // namespace ambrisa::db::catalog
