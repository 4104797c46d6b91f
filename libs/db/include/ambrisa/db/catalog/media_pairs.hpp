#pragma once

// Media pairs, sidecars and media groups as the organising views show them:
// the current pair and sidecar observations of the space's libraries, the
// confirmed media groups, and the confirmation that turns a current candidate
// observation into a group.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MediaGroupRecord {
  ambrisa::platform::Uuid group_id;
  ambrisa::platform::Uuid space_id;
  std::string group_kind;
  ambrisa::platform::Uuid primary_asset_id;
  ambrisa::platform::Uuid companion_asset_id;
  std::string pair_observation_digest;
};

struct MediaPairObservationRecord {
  ambrisa::platform::Uuid library_id;
  std::string primary_relative_path;
  std::string companion_relative_path;
  std::string pair_kind;
  std::string primary_blob_hash;
  std::string companion_blob_hash;
  std::string parser_version;
  std::string evidence_digest;
  nlohmann::json evidence;
  // "confirmed" while a media group of the space carries the evidence digest.
  std::string observation_state;
  bool is_current = false;
  // Neither file is marked missing.
  bool sources_available = false;
  ambrisa::db::Timestamp observed_at;
  ambrisa::db::Timestamp last_seen_at;
};

struct SidecarObservationRecord {
  // The one asset whose source is the sidecar's primary file with the observed content.
  std::optional<ambrisa::platform::Uuid> primary_asset_id;
  ambrisa::platform::Uuid library_id;
  std::string relative_path;
  std::string blob_hash;
  std::string parser_version;
  std::string primary_relative_path;
  std::optional<std::string> primary_source_relative_path;
  std::optional<std::string> primary_blob_hash;
  std::string sidecar_kind;
  std::int64_t observed_byte_length = 0;
  std::int64_t observed_modified_unix_nanos = 0;
  std::string result_payload_sha256;
  nlohmann::json metadata;
  std::string observation_state;
  bool is_current = true;
  bool source_available = false;
  ambrisa::db::Timestamp observed_at;
  ambrisa::db::Timestamp last_seen_at;
};

// The current pair observations of one library whose two files still hold
// the observed content, by primary path without and with letter case, then
// companion path.
std::expected<std::vector<MediaPairObservationRecord>, ambrisa::db::DbError> list_library_media_pair_observations(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& library_id);
// The same rows, in the same order, of the pairs one of whose two paths
// equals `relative_path` ignoring ASCII letter case: what the grouping of one
// indexed file reads, without the rest of the library's pairs.
std::expected<std::vector<MediaPairObservationRecord>, ambrisa::db::DbError>
list_library_media_pair_observations_of_path(const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& library_id,
                                             std::string_view relative_path);
// The current pair observations whose two files still hold the observed
// content, library by library (creation order), by primary path without
// and with letter case, then companion path.
std::expected<std::vector<MediaPairObservationRecord>, ambrisa::db::DbError> list_media_pair_observations(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);
// The current sidecar observations, library by library, by path.
std::expected<std::vector<SidecarObservationRecord>, ambrisa::db::DbError> list_sidecar_observations(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);
// The space's media groups, oldest first.
std::expected<std::vector<MediaGroupRecord>, ambrisa::db::DbError> list_media_groups(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id);
// The asset cards of a group's primary and companion (a card without
// metadata is left out); "media group was not found in this Space".
std::expected<std::vector<AssetSummary>, ambrisa::db::DbError> media_group_assets(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& group_id);
// The Live Zevir group headed by the asset while both assets have a file
// that is not missing; none otherwise.
std::expected<std::optional<MediaGroupRecord>, ambrisa::db::DbError> live_zevir_group(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& asset_id);

struct MediaPairConfirmation {
  ambrisa::platform::Uuid library_id;
  std::string primary_relative_path;
  std::string companion_relative_path;
  std::string pair_kind;
  std::string evidence_digest;
};
// Makes (or moves) the media group of a current candidate observation whose
// two files are live sources of assets of the space with the media kinds of
// the pair kind. Confirming the same observation again gives the same group.
std::expected<MediaGroupRecord, ambrisa::db::DbError> insert_media_pair_group(const ambrisa::db::Pool& pool,
                                                                             const ambrisa::platform::Uuid& space_id,
                                                                             const MediaPairConfirmation& pair);

}  // namespace ambrisa::db::catalog
