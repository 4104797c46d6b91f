#pragma once

// What the worker observed beside the media files of a library source: pairs
// of files that are one capture (media_pair_observations) and sidecar files
// (sidecar_observations). Both tables are histories: a row's content never
// changes, one row per pair key (or sidecar path) is current, and every
// writer locks the source's managed_libraries row for its transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MediaPairObservationInput {
  platform::Uuid library_id;
  std::string primary_relative_path;
  std::string companion_relative_path;
  std::string pair_kind;  // "raw_jpeg", "live_zevir" or "motion_zevir"
  std::string primary_blob_hash;
  std::string companion_blob_hash;
  std::string parser_version;
  std::string evidence_digest;
  nlohmann::json evidence;
  std::string observation_state;  // "candidate", "confirmed" or "rejected"
};

struct PairKey {
  std::string primary_relative_path;
  std::string companion_relative_path;
  std::string pair_kind;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};

// InvalidMediaPairObservation with the reason, before any statement.
std::expected<void, DbError> validate_media_pair_observation(const MediaPairObservationInput& input);
// Stores the observation (or finds its identical history row again) and
// makes it the current one of its pair key. MediaPairObservationConflict when
// the history key was stored with other evidence or state.
std::expected<void, DbError> record_media_pair_observation(const Pool& pool, const MediaPairObservationInput& input);
// Every current observation of the library whose pair key is not listed stops
// being current (at most 10000 distinct keys).
std::expected<void, DbError> retire_unseen_media_pair_observations(const Pool& pool, const platform::Uuid& library_id,
                                                                   const std::vector<PairKey>& seen);

struct SidecarObservationInput {
  platform::Uuid library_id;
  std::string relative_path;
  std::string primary_relative_path;
  std::string sidecar_kind;  // "xmp" or "aae"
  std::string blob_hash;
  nlohmann::json metadata;
  std::string observation_state;  // "observed", "changed" or "invalid"
  std::string parser_version;
  std::string result_payload_sha256;
  std::optional<std::string> primary_source_relative_path;
  std::optional<std::string> primary_blob_hash;
  std::int64_t observed_byte_length = 0;
  std::int64_t observed_modified_unix_nanos = 0;
};

// A relative path in the catalog's sense: non-blank, at most 1000 bytes, no
// leading "/" or "\", no "\", and no empty, "." or ".." component.
bool is_valid_relative_path(std::string_view path);
std::expected<void, DbError> validate_sidecar_observation(const SidecarObservationInput& input);
// Stores the observation as the current one of its path: a new history key
// is "observed" (the path's first readable one), "changed" (the path had
// others) or "invalid"; a known key becomes current again when its content is
// identical and fails with SidecarObservationConflict otherwise.
std::expected<void, DbError> store_sidecar_observation(const Pool& pool, const SidecarObservationInput& input);

// The blob hash of a library file that is not missing, or none.
std::expected<std::optional<std::string>, DbError> lookup_library_file_blob_hash(const Pool& pool,
                                                                                const platform::Uuid& library_id,
                                                                                std::string_view relative_path);

// The state text of a library scan of the source, or none.
std::expected<std::optional<std::string>, DbError> library_scan_state(const Pool& pool,
                                                                      const platform::Uuid& scan_id,
                                                                      const platform::Uuid& library_id);

}  // namespace ambrisa::db::catalog
