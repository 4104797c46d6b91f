/*
 * Reads, advances and commits rows of mobile_sync_uploads. advance_mobile_upload moves a row's
 * offset forward until it reaches byte_length; commit_mobile_upload then turns the full row into
 * asset, metadata and mapping or motion records inside one transaction and returns a receipt.
 * Callers pass the revision they last saw, and a successful advance or first commit raises it by
 * one, so work based on an old row is refused. A still has to be committed before its motion,
 * because the motion finds its canonical asset through the mapping that the still's commit wrote.
 */
#include "ambrisa/db/catalog/mobile_uploads.hpp"

#include <filesystem>
#include <utility>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "json_columns.hpp"

namespace ambrisa::db::catalog {
namespace {

DbError invalid_upload() { return DbError(DbErrorCode::InvalidMobileUpload); }
DbError commit_conflict() { return DbError(DbErrorCode::MobileUploadCommitConflict); }

// Trimming only serves the emptiness test; the limit applies to the untrimmed key and counts
// bytes, not characters. A key of 200 ASCII letters passes, 201 fail, and a key of spaces alone
// fails.
bool valid_key(std::string_view key) {
  return !platform::trim_unicode_whitespace(key).empty() && key.size() <= 200;
}

// The emptiness test must come first, since front() on an empty view is undefined. The search for
// two dots is a plain substring match, so "a/../b" is refused and so is the harmless name
// "a..b.jpg". A leading slash is refused because joining such a path to the library root would
// drop the root.
bool valid_relative_path(std::string_view path) {
  return !platform::trim_unicode_whitespace(path).empty() && path.find("..") == std::string_view::npos &&
         path.front() != '/' && path.front() != '\\';
}

std::expected<bool, DbError> motion_resource_exists(Connection& connection, const platform::Uuid& space_id,
                                                    const platform::Uuid& canonical_asset_id) {
  // EXISTS yields exactly one row whether or not a motion is found, which is why query_one fits
  // here.
  auto row = connection.query_one(
      "SELECT EXISTS (SELECT 1 FROM mobile_asset_resources WHERE space_id = $1 AND canonical_asset_id = $2 AND "
      "resource_role = 'live_zevir_motion') AS found",
      {space_id, canonical_asset_id});
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("found");
}

// A still of a Live Zevir is complete once its motion is committed; every
// other upload is complete by itself.
std::expected<bool, DbError> live_zevir_complete(Connection& connection, const platform::Uuid& space_id,
                                                 std::string_view resource_role, std::string_view media_kind,
                                                 const platform::Uuid& canonical_asset_id) {
  // A motion counts as complete without a query: its own commit records the motion row before
  // asking.
  if (resource_role == "live_zevir_motion") return true;
  if (media_kind != "live_zevir") return true;
  return motion_resource_exists(connection, space_id, canonical_asset_id);
}

// The stored receipt of a committed upload; nothing is written.
std::expected<UploadCommitReceipt, DbError> replay_commit(Connection& connection, const platform::Uuid& space_id,
                                                          const Row& row) {
  RowReader r(row);
  const auto canonical = r.get<std::optional<platform::Uuid>>("commit_canonical_asset_id");
  const auto resource = r.get<std::optional<platform::Uuid>>("commit_resource_asset_id");
  const auto role = r.get<std::string>("resource_role");
  const auto media_kind = r.get<std::string>("media_kind");
  const auto commit_id = r.get<std::optional<platform::Uuid>>("commit_id");
  const auto client_asset_id = r.get<platform::Uuid>("client_asset_id");
  const auto mapped = r.get<std::optional<bool>>("commit_identity_mapped");
  const auto created = r.get<std::optional<bool>>("commit_asset_created");
  if (!r.ok()) return std::unexpected(r.error());
  // These columns are nullable because they are filled only by the commit's final update. A
  // committed row that lacks one of them cannot give a full receipt, so it is answered as a
  // conflict.
  if (!canonical || !resource || !commit_id || !mapped || !created) return std::unexpected(commit_conflict());
  // Completeness is worked out anew and not read from the row. A still committed before its motion
  // first answers false; replaying the same commit after the motion has arrived answers true.
  auto complete = live_zevir_complete(connection, space_id, role, media_kind, *canonical);
  if (!complete) return std::unexpected(complete.error());
  return UploadCommitReceipt{*commit_id, client_asset_id, *canonical, *resource, role, *created, *mapped, *complete};
}

std::expected<void, DbError> record_published_original(Connection& connection, const UploadCommitParams& params,
                                                       const PublishedOriginal& published,
                                                       const platform::Uuid& resource_asset_id,
                                                       const std::string& source_blob_hash, std::int64_t byte_length) {
  // The key is library and path, so publishing to the same path again refreshes the file row with
  // the new length, time and hash instead of adding a second one.
  auto file = connection.execute(
      "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "blob_hash, state, last_seen_at) VALUES ($1, $2, $3, $4, $5, 'hashed', now()) ON CONFLICT (library_id, "
      "relative_path) DO UPDATE SET observed_byte_length = EXCLUDED.observed_byte_length, "
      "observed_modified_unix_nanos = EXCLUDED.observed_modified_unix_nanos, blob_hash = EXCLUDED.blob_hash, state = "
      "'hashed', last_seen_at = now()",
      {published.library_id, published.relative_path, byte_length, published.observed_modified_unix_nanos,
       source_blob_hash});
  if (!file) return std::unexpected(file.error());
  // On a repeated path the source is pointed at the asset of the latest commit, in step with the
  // hash written to library_files above.
  auto source = connection.execute(
      "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3) ON CONFLICT (library_id, "
      "relative_path) DO UPDATE SET asset_id = EXCLUDED.asset_id",
      {published.library_id, published.relative_path, resource_asset_id});
  if (!source) return std::unexpected(source.error());
  // Matching on space_id as well keeps a library id from another space from supplying the root
  // path.
  auto root = connection.query_one("SELECT root_path FROM managed_libraries WHERE library_id = $1 AND space_id = $2",
                                   {published.library_id, params.space_id});
  if (!root) return std::unexpected(root.error());
  auto root_path = root->get<std::string>("root_path");
  if (!root_path) return std::unexpected(root_path.error());
  const std::string library = published.library_id.to_string();
  const nlohmann::json payload{
      {"libraryId", library},
      {"path", (std::filesystem::path(*root_path) / published.relative_path).string()},
      {"relativePath", published.relative_path},
      {"blobHash", source_blob_hash},
  };
  // At most one queued or running metadata job exists per space, library and path: the key for
  // "2024/a.jpg" is "library:", the library id, then ":metadata:2024/a.jpg". DO NOTHING leaves
  // such a job in place and is no error here. Once that job has left both states, a later publish
  // of the path inserts a new one.
  auto job = connection.execute(
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, 'extract_metadata', $3, "
      "$4) ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING",
      {platform::Uuid::random_v4(), params.space_id, "library:" + library + ":metadata:" + published.relative_path,
       json_columns::param(payload)});
  if (!job) return std::unexpected(job.error());
  return {};
}

// The motion's resource row, or the existing one of its logical asset when it
// holds the same bytes; the resource asset id.
std::expected<platform::Uuid, DbError> record_motion_resource(Connection& connection, const UploadCommitParams& params,
                                                              const platform::Uuid& client_asset_id,
                                                              const platform::Uuid& parent,
                                                              const platform::Uuid& canonical_asset_id,
                                                              const platform::Uuid& resource_asset_id,
                                                              const std::string& source_blob_hash) {
  // ON CONFLICT names no target, so a clash with whichever unique constraint applies gives an
  // empty result instead of a failed statement. A failed statement would abort the caller's whole
  // transaction, and the lookup below could not run.
  auto inserted = connection.query_optional(
      "INSERT INTO mobile_asset_resources (space_id, device_id, client_resource_asset_id, resource_role, "
      "parent_client_asset_id, canonical_asset_id, resource_asset_id, source_blob_hash, upload_id) VALUES ($1, $2, "
      "$3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING RETURNING resource_asset_id, source_blob_hash",
      {params.space_id, params.device_id, client_asset_id, "live_zevir_motion", parent, canonical_asset_id,
       resource_asset_id, source_blob_hash, params.upload_id});
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted) return (*inserted)->get<platform::Uuid>("resource_asset_id");
  // The insert was skipped, so look for the motion already held by this canonical asset. FOR
  // UPDATE keeps that row from changing until the caller's transaction ends.
  auto existing = connection.query_optional(
      "SELECT resource_asset_id, source_blob_hash FROM mobile_asset_resources WHERE space_id = $1 AND "
      "canonical_asset_id = $2 AND resource_role = 'live_zevir_motion' FOR UPDATE",
      {params.space_id, canonical_asset_id});
  if (!existing) return std::unexpected(existing.error());
  // The clash came from some other key than this canonical asset's motion, so there is no row to
  // reuse.
  if (!*existing) return std::unexpected(commit_conflict());
  RowReader r(**existing);
  const auto stored_resource = r.get<platform::Uuid>("resource_asset_id");
  const auto stored_blob = r.get<std::string>("source_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  // A logical asset keeps its first motion. The same bytes sent again reuse the stored resource;
  // different bytes are a conflict and do not replace it.
  if (stored_blob != source_blob_hash) return std::unexpected(DbError(DbErrorCode::MobileLiveZevirResourceConflict));
  return stored_resource;
}

}  // namespace

// Turns a full mobile_sync_uploads row into a MobileUploadRow, checking as it goes. Reader errors
// are tested before each range check so that a failed read is reported as itself and not as an
// invalid upload. The order of the checks decides which error a row with several bad columns
// returns.
std::expected<MobileUploadRow, DbError> decode_upload_row(const Row& row) {
  RowReader r(row);
  MobileUploadRow upload;
  upload.state = r.get<std::string>("state");
  upload.next_offset = r.get<std::int64_t>("next_offset");
  if (!r.ok()) return std::unexpected(r.error());
  if (upload.next_offset < 0) return std::unexpected(invalid_upload());
  upload.byte_length = r.get<std::int64_t>("byte_length");
  if (!r.ok()) return std::unexpected(r.error());
  if (upload.byte_length < 0) return std::unexpected(invalid_upload());
  upload.upload_id = r.get<platform::Uuid>("upload_id");
  upload.client_asset_id = r.get<platform::Uuid>("client_asset_id");
  const auto source = r.get<std::string>("source_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  auto blob = parse_blob_hash(source);
  if (!blob) return std::unexpected(blob.error());
  upload.source_blob_hash = std::move(*blob);
  upload.chunk_bytes = r.get<std::int32_t>("chunk_bytes");
  if (!r.ok()) return std::unexpected(r.error());
  if (upload.chunk_bytes < 0) return std::unexpected(invalid_upload());
  upload.revision = r.get<std::int64_t>("revision");
  if (!r.ok()) return std::unexpected(r.error());
  if (upload.revision < 0) return std::unexpected(invalid_upload());
  // The blob counts as available only when the state says so and the offset has reached the end.
  // With byte_length 10, state blob_available at offset 10 gives true, at offset 6 false, and
  // state receiving at offset 10 is still false.
  const bool whole = upload.next_offset == upload.byte_length;
  upload.asset_already_committed = upload.state == "committed";
  upload.blob_already_available = (upload.state == "committed" || upload.state == "blob_available") && whole;
  upload.resource_role = r.get<std::string>("resource_role");
  upload.parent_client_asset_id = r.get<std::optional<platform::Uuid>>("parent_client_asset_id");
  upload.idempotency_key = r.get<std::string>("idempotency_key");
  upload.temp_relative_path = r.get<std::string>("temp_relative_path");
  upload.file_name = r.get<std::string>("file_name");
  upload.modified_at = r.get<Timestamp>("modified_at");
  if (!r.ok()) return std::unexpected(r.error());
  return upload;
}

std::expected<MobileUploadRow, DbError> fetch_mobile_upload(const Pool& pool, const platform::Uuid& space_id,
                                                            const platform::Uuid& device_id,
                                                            const platform::Uuid& upload_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The space and device are part of the lookup, so an upload id that belongs to another device
  // answers as not found, just like an unknown id.
  auto row = (*connection)->query_optional(
      "SELECT * FROM mobile_sync_uploads WHERE upload_id = $1 AND space_id = $2 AND device_id = $3",
      {upload_id, space_id, device_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::MobileUploadNotFound));
  return decode_upload_row(**row);
}

// Moves the offset by compare-and-set: the update applies only if offset and revision still equal
// what the caller saw. For a 10-byte upload at offset 0, revision 0, sending 4 bytes gives offset
// 4, revision 1, not complete; then 6 bytes at offset 4, revision 1 give offset 10, revision 2,
// complete. Repeating the first call now matches no row and returns an offset conflict.
std::expected<ChunkAdvanceReceipt, DbError> advance_mobile_upload(const Pool& pool, const platform::Uuid& upload_id,
                                                                  const platform::Uuid& space_id,
                                                                  const platform::Uuid& device_id,
                                                                  std::int64_t expected_offset, std::int64_t bytes,
                                                                  std::int64_t expected_revision) {
  if (expected_offset < 0 || bytes < 0 || expected_revision < 0) return std::unexpected(invalid_upload());
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The conditions and the right-hand sides see the row as it was before the update, while
  // RETURNING gives the new values. Testing and writing in one statement lets only one of two
  // racing calls with the same offset and revision succeed.
  auto row = (*connection)->query_optional(
      "UPDATE mobile_sync_uploads SET next_offset = next_offset + $4, revision = revision + 1, updated_at = now() "
      "WHERE upload_id = $1 AND space_id = $2 AND device_id = $3 AND state = 'receiving' AND next_offset = $5 AND "
      "revision = $6 AND $4 > 0 AND next_offset + $4 <= byte_length RETURNING upload_id, next_offset, byte_length, "
      "revision",
      {upload_id, space_id, device_id, bytes, expected_offset, expected_revision});
  if (!row) return std::unexpected(row.error());
  // Several causes share this error: no such upload for the space and device, a state other than
  // receiving, an old offset or revision, zero bytes, or a chunk running past byte_length.
  if (!*row) return std::unexpected(DbError(DbErrorCode::MobileUploadOffsetConflict));
  RowReader r(**row);
  const auto next_offset = r.get<std::int64_t>("next_offset");
  const auto byte_length = r.get<std::int64_t>("byte_length");
  const auto id = r.get<platform::Uuid>("upload_id");
  const auto revision = r.get<std::int64_t>("revision");
  if (!r.ok()) return std::unexpected(r.error());
  if (next_offset < 0 || revision < 0) return std::unexpected(invalid_upload());
  return ChunkAdvanceReceipt{id, expected_offset, bytes, next_offset, revision, next_offset == byte_length};
}

std::expected<platform::MediaKind, DbError> parse_upload_media_kind(std::string_view text) {
  auto kind = platform::media_kind_from_text(text);
  if (!kind) return std::unexpected(invalid_upload());
  return *kind;
}

// Builds one colon-separated text, led by a fixed tag, and hashes it. The ids and their order are
// part of the result: swapping canonical and resource gives another digest, and changing the tag
// or layout would make new digests differ from those already stored in media_groups.
std::string live_zevir_pair_digest(const platform::Uuid& space_id, const platform::Uuid& canonical_asset_id,
                                   const platform::Uuid& resource_asset_id, std::string_view source_blob_hash) {
  return platform::sha256_hex("mobile-live-zevir-v1:" + space_id.to_string() + ":" + canonical_asset_id.to_string() +
                              ":" + resource_asset_id.to_string() + ":" + std::string(source_blob_hash));
}

std::expected<UploadCommitReceipt, DbError> commit_mobile_upload(const Pool& pool, const UploadCommitParams& params) {
  // Input is checked before the transaction begins, so a bad key or path never takes a row lock.
  if (!valid_key(params.commit_idempotency_key)) return std::unexpected(invalid_upload());
  if (params.published && !valid_relative_path(params.published->relative_path)) {
    return std::unexpected(invalid_upload());
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& connection = tx->connection();
  // The row lock makes two commits of the same upload run one after the other. The second waits,
  // then sees state committed and replays the receipt instead of creating records again.
  auto locked = connection.query_optional(
      "SELECT * FROM mobile_sync_uploads WHERE upload_id = $1 AND space_id = $2 AND device_id = $3 FOR UPDATE",
      {params.upload_id, params.space_id, params.device_id});
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::unexpected(DbError(DbErrorCode::MobileUploadNotFound));
  const Row& row = **locked;
  RowReader r(row);
  // State is read first because a committed row takes the replay path before the revision is
  // compared. A client that lost the first answer can therefore retry with its old revision and
  // still get the receipt.
  const auto state = r.get<std::string>("state");
  if (!r.ok()) return std::unexpected(r.error());
  // A committed upload answers its receipt; the transaction rolls back unused.
  if (state == "committed") return replay_commit(connection, params.space_id, row);

  const auto revision = r.get<std::int64_t>("revision");
  const auto next_offset = r.get<std::int64_t>("next_offset");
  const auto byte_length = r.get<std::int64_t>("byte_length");
  if (!r.ok()) return std::unexpected(r.error());
  if (state != "receiving" && state != "blob_available") return std::unexpected(commit_conflict());
  // The offset must have reached the end: 6 of 10 bytes received is a conflict, in either of the
  // two accepted states.
  if (next_offset != byte_length) return std::unexpected(commit_conflict());
  if (params.expected_revision < 0) return std::unexpected(invalid_upload());
  // An upload still in receiving needs the published file details to be committed; one in
  // blob_available can be committed without them.
  if (params.expected_revision != revision || (state == "receiving" && !params.published)) {
    return std::unexpected(commit_conflict());
  }

  const auto source = r.get<std::string>("source_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  auto blob = parse_blob_hash(source);
  if (!blob) return std::unexpected(blob.error());
  // Refers into blob, which therefore has to stay alive and unmoved until the end of the function.
  const std::string& blob_hash = blob->hex;
  const auto client_asset_id = r.get<platform::Uuid>("client_asset_id");
  const auto media_kind_text = r.get<std::string>("media_kind");
  if (!r.ok()) return std::unexpected(r.error());
  auto media_kind = parse_upload_media_kind(media_kind_text);
  if (!media_kind) return std::unexpected(media_kind.error());
  const auto role = r.get<std::string>("resource_role");
  const auto parent = r.get<std::optional<platform::Uuid>>("parent_client_asset_id");
  const auto content_type = r.get<std::string>("content_type");
  const auto captured_at = r.get<std::optional<Timestamp>>("captured_at");
  if (!r.ok()) return std::unexpected(r.error());
  const bool motion = role == "live_zevir_motion";

  // The logical asset: the still's canonical asset for a motion, else the item itself.
  platform::Uuid logical_asset = client_asset_id;
  if (motion) {
    // The parent is dereferenced here and again when the motion is recorded, so this check has to
    // come before both.
    if (*media_kind != platform::MediaKind::Video || !parent) return std::unexpected(invalid_upload());
    auto mapping = connection.query_optional(
        "SELECT canonical_asset_id FROM mobile_asset_identity_mappings WHERE space_id = $1 AND device_id = $2 AND "
        "client_asset_id = $3",
        {params.space_id, params.device_id, *parent});
    if (!mapping) return std::unexpected(mapping.error());
    // The mapping is written by the still's commit from the same device. Without it there is no
    // canonical asset to attach the motion to, and the client has to commit the still first.
    if (!*mapping) return std::unexpected(DbError(DbErrorCode::MobileLiveZevirStillMissing));
    auto canonical = (*mapping)->get<platform::Uuid>("canonical_asset_id");
    if (!canonical) return std::unexpected(canonical.error());
    logical_asset = *canonical;
  }

  // The physical asset: the one that already holds these bytes, or a new one.
  auto existing = connection.query_optional("SELECT asset_id FROM assets WHERE space_id = $1 AND original_blob_hash = $2",
                                            {params.space_id, blob_hash});
  if (!existing) return std::unexpected(existing.error());
  // Starts as the client's own id, which is also the id a new asset is inserted under. If these
  // bytes already have an asset in the space, its id replaces it and asset_created stays false.
  platform::Uuid resource_asset = client_asset_id;
  bool asset_created = false;
  if (*existing) {
    auto id = (*existing)->get<platform::Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    resource_asset = *id;
  } else {
    // Blobs are keyed by hash alone while assets are looked up per space, so the blob row may
    // already exist even though this space has no asset for it. The upsert accepts that case.
    auto stored_blob = connection.execute(
        "INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, $2) ON CONFLICT (blob_hash) DO UPDATE SET byte_length "
        "= EXCLUDED.byte_length",
        {blob_hash, byte_length});
    if (!stored_blob) return std::unexpected(stored_blob.error());
    auto asset = connection.execute(
        "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {client_asset_id, params.space_id, blob_hash, platform::media_kind_text(*media_kind)});
    if (!asset) return std::unexpected(asset.error());
    asset_created = true;
  }
  // A new still S has S as both canonical and resource asset. Its motion M with new bytes has S as
  // canonical and M as resource. A still whose bytes already belong to asset A has A for both.
  const platform::Uuid canonical_asset = motion ? logical_asset : resource_asset;

  // For an asset that already has metadata the MIME type is replaced, but a capture time once set
  // is kept; a new one only fills a NULL.
  auto metadata = connection.execute(
      "INSERT INTO asset_metadata (asset_id, mime_type, captured_at) VALUES ($1, $2, $3) ON CONFLICT (asset_id) DO "
      "UPDATE SET mime_type = EXCLUDED.mime_type, captured_at = COALESCE(asset_metadata.captured_at, "
      "EXCLUDED.captured_at), updated_at = now()",
      {resource_asset, content_type, captured_at});
  if (!metadata) return std::unexpected(metadata.error());
  if (params.published) {
    auto recorded =
        record_published_original(connection, params, *params.published, resource_asset, blob_hash, byte_length);
    if (!recorded) return std::unexpected(recorded.error());
  }

  if (!motion) {
    // The condition on the update matches only a mapping with the same asset and hash. A repeat of
    // the same item therefore counts one row, while a mapping to something else is left untouched
    // and counts zero.
    auto mapped = connection.execute(
        "INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, "
        "source_blob_hash) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (space_id, device_id, client_asset_id) DO UPDATE "
        "SET canonical_asset_id = EXCLUDED.canonical_asset_id, source_blob_hash = EXCLUDED.source_blob_hash WHERE "
        "mobile_asset_identity_mappings.canonical_asset_id = EXCLUDED.canonical_asset_id AND "
        "mobile_asset_identity_mappings.source_blob_hash = EXCLUDED.source_blob_hash",
        {params.space_id, params.device_id, client_asset_id, canonical_asset, blob_hash});
    if (!mapped) return std::unexpected(mapped.error());
    // No row: the phone's item already maps to another asset or original.
    // Going on would report a commit whose mapping says something else.
    if (*mapped != 1) return std::unexpected(DbError(DbErrorCode::MobileAssetIdentityConflict));
  } else {
    auto resource = record_motion_resource(connection, params, client_asset_id, *parent, canonical_asset,
                                           resource_asset, blob_hash);
    if (!resource) return std::unexpected(resource.error());
    // From here on the recorded resource is used, so the group, the digest and the receipt name
    // the asset held in mobile_asset_resources.
    resource_asset = *resource;
    // One live_zevir group exists per primary asset in a space. On a repeat the companion and
    // digest are refreshed, while the group keeps its first group_id, since the new random one is
    // not part of the update.
    auto group = connection.execute(
        "INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
        "pair_observation_digest) VALUES ($1, $2, 'live_zevir', $3, $4, $5) ON CONFLICT (space_id, primary_asset_id, "
        "group_kind) DO UPDATE SET companion_asset_id = EXCLUDED.companion_asset_id, pair_observation_digest = "
        "EXCLUDED.pair_observation_digest",
        {platform::Uuid::random_v4(), params.space_id, canonical_asset, resource_asset,
         live_zevir_pair_digest(params.space_id, canonical_asset, resource_asset, blob_hash)});
    if (!group) return std::unexpected(group.error());
  }

  // Runs on the transaction's connection after the records above, so it sees their uncommitted
  // rows. A still can already be complete here when its canonical asset was given a motion
  // earlier, for example through another device.
  auto complete = live_zevir_complete(connection, params.space_id, role, media_kind_text, canonical_asset);
  if (!complete) return std::unexpected(complete.error());
  const platform::Uuid commit_id = platform::Uuid::random_v4();
  // Tells the client whether its item is known under another id. A still C with new bytes gives
  // false; if its bytes already belong to asset A, canonical is A and this is true.
  const bool identity_mapped = canonical_asset != client_asset_id;
  // These commit columns are the stored receipt that replay_commit reads, so a field added to the
  // receipt has to be written here too or derived again on replay. commit_mapping_client_asset_id
  // holds the parent's client id when there is one, else the item's own.
  auto committed_row = connection.execute(
      "UPDATE mobile_sync_uploads SET state = 'committed', commit_id = $2, commit_idempotency_key = $3, committed_at "
      "= now(), updated_at = now(), revision = revision + 1, commit_canonical_asset_id = $4, commit_asset_created = "
      "$5, commit_identity_mapped = $6, commit_mapping_client_asset_id = $7, commit_resource_asset_id = $8 WHERE "
      "upload_id = $1",
      {params.upload_id, commit_id, params.commit_idempotency_key, canonical_asset, asset_created, identity_mapped,
       parent ? *parent : client_asset_id, resource_asset});
  if (!committed_row) return std::unexpected(committed_row.error());
  // The receipt is returned only after the commit succeeds; an earlier return leaves none of the
  // records behind.
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return UploadCommitReceipt{commit_id,     client_asset_id, canonical_asset, resource_asset,
                             role,          asset_created,   identity_mapped, *complete};
}

// Success carries no value: a missing mapping comes back as the error MobileAssetMappingNotFound,
// so callers must test for an error and not for a flag. Asset and hash have to match as well; an
// item mapped to a different original counts as missing.
std::expected<void, DbError> mobile_identity_mapping_exists(Connection& connection, std::string_view source_blob_hash,
                                                            const platform::Uuid& space_id,
                                                            const platform::Uuid& device_id,
                                                            const platform::Uuid& client_asset_id,
                                                            const platform::Uuid& canonical_asset_id) {
  auto row = connection.query_optional(
      "SELECT true AS found FROM mobile_asset_identity_mappings WHERE space_id = $1 AND device_id = $2 AND "
      "client_asset_id = $3 AND canonical_asset_id = $4 AND source_blob_hash = $5",
      {space_id, device_id, client_asset_id, canonical_asset_id, source_blob_hash});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::MobileAssetMappingNotFound));
  return {};
}

// Looks up the stored answer for an idempotency key and has three outcomes. An unknown key gives
// an empty optional, so the caller has nothing to replay; a known key with the same request hash
// gives the parsed response; a known key with another hash is an error. Keys are scoped to space
// and device, so two devices may use the same key independently.
std::expected<std::optional<nlohmann::json>, DbError> cached_intelligence_response(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& device_id,
    std::string_view idempotency_key, std::string_view request_payload_sha256) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_optional(
      "SELECT request_payload_sha256, response FROM mobile_intelligence_requests WHERE space_id = $1 AND device_id = "
      "$2 AND idempotency_key = $3",
      {space_id, device_id, idempotency_key});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<nlohmann::json>{};
  RowReader r(**row);
  const auto stored_hash = r.get<std::string>("request_payload_sha256");
  const auto response = r.get<Json>("response");
  if (!r.ok()) return std::unexpected(r.error());
  // Reusing a key for a different request must not return the answer to the first one.
  if (stored_hash != request_payload_sha256) return std::unexpected(DbError(DbErrorCode::MobileIdempotencyConflict));
  auto parsed = json_columns::parse(response, "response");
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<nlohmann::json>{std::move(*parsed)};
}

}  // namespace ambrisa::db::catalog
