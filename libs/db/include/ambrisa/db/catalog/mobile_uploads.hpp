#pragma once

// Resumable phone uploads: the upload row advanced chunk by chunk under its
// expected offset and revision, the commit that turns a complete upload into
// library rows, and the guards of phone-computed results for committed items.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/media_kind.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MobileUploadRow {
  std::string state;  // "receiving", "blob_available", "committed" or "failed"
  std::int64_t next_offset = 0;
  std::int64_t byte_length = 0;
  platform::Uuid upload_id;
  platform::Uuid client_asset_id;
  BlobHash source_blob_hash;
  std::int32_t chunk_bytes = 0;
  std::int64_t revision = 0;
  bool blob_already_available = false;
  bool asset_already_committed = false;
  std::string resource_role;  // "primary_original" or "live_zevir_motion"
  std::optional<platform::Uuid> parent_client_asset_id;
  std::string idempotency_key;
  std::string temp_relative_path;
  std::string file_name;
  Timestamp modified_at;
};

struct ChunkAdvanceReceipt {
  platform::Uuid upload_id;
  std::int64_t accepted_offset = 0;
  std::int64_t accepted_bytes = 0;
  std::int64_t next_offset = 0;
  std::int64_t revision = 0;
  bool complete = false;
};

// A row carrying the upload columns (SELECT * or RETURNING *).
std::expected<MobileUploadRow, DbError> decode_upload_row(const Row& row);
// The device's upload; "mobile upload session was not found for this device".
std::expected<MobileUploadRow, DbError> fetch_mobile_upload(const Pool& pool, const platform::Uuid& space_id,
                                                            const platform::Uuid& device_id,
                                                            const platform::Uuid& upload_id);
// Accepts `bytes` (> 0) written at expected_offset of a receiving upload at
// expected_revision, when they do not run past its end.
std::expected<ChunkAdvanceReceipt, DbError> advance_mobile_upload(const Pool& pool, const platform::Uuid& upload_id,
                                                                  const platform::Uuid& space_id,
                                                                  const platform::Uuid& device_id,
                                                                  std::int64_t expected_offset, std::int64_t bytes,
                                                                  std::int64_t expected_revision);
std::expected<platform::MediaKind, DbError> parse_upload_media_kind(std::string_view text);

// Where the finalisation step published a received original.
struct PublishedOriginal {
  std::string relative_path;  // below the managed library's root
  platform::Uuid library_id;
  std::int64_t observed_modified_unix_nanos = 0;
};

struct UploadCommitParams {
  std::string commit_idempotency_key;
  platform::Uuid upload_id;
  platform::Uuid space_id;
  platform::Uuid device_id;
  std::int64_t expected_revision = 0;
  std::optional<PublishedOriginal> published;
};

struct UploadCommitReceipt {
  platform::Uuid commit_id;
  platform::Uuid client_asset_id;
  platform::Uuid canonical_asset_id;
  platform::Uuid resource_asset_id;
  std::string resource_role;
  bool asset_created = false;
  bool identity_mapped = false;
  bool live_zevir_complete = true;
};

// Commits a complete upload in one transaction; a committed upload answers its
// stored receipt and nothing is written.
std::expected<UploadCommitReceipt, DbError> commit_mobile_upload(const Pool& pool, const UploadCommitParams& params);

// The digest that records how a Live Zevir still and its motion were paired.
std::string live_zevir_pair_digest(const platform::Uuid& space_id, const platform::Uuid& canonical_asset_id,
                                   const platform::Uuid& resource_asset_id, std::string_view source_blob_hash);

// Inside the caller's transaction: the phone's item was committed into exactly
// this asset and original, else "mobile Asset identity mapping was not
// committed before intelligence upload".
std::expected<void, DbError> mobile_identity_mapping_exists(Connection& connection, std::string_view source_blob_hash,
                                                            const platform::Uuid& space_id,
                                                            const platform::Uuid& device_id,
                                                            const platform::Uuid& client_asset_id,
                                                            const platform::Uuid& canonical_asset_id);

// The response stored for the key when its payload hash is the same; none for
// a new key; the key with another payload is refused.
std::expected<std::optional<nlohmann::json>, DbError> cached_intelligence_response(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& device_id,
    std::string_view idempotency_key, std::string_view request_payload_sha256);

}  // namespace ambrisa::db::catalog
