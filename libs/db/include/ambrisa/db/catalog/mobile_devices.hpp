#pragma once

// Paired phones and what they have backed up: the reads of the phone sync
// status and the revocation of a phone. Neither needs the sync host running.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct PairedDeviceSummary {
  platform::Uuid device_id;
  std::string display_name;
  std::string platform;  // "ios" or "android"
  std::string app_version;
  std::string pairing_source;
  Timestamp paired_at;
  Timestamp last_seen_at;
};

struct MobileBackupSummary {
  // Not revoked, most recently seen first, then most recently paired, then by id.
  std::vector<PairedDeviceSummary> devices;
  // Over the committed uploads: distinct logical assets, distinct stored
  // resource assets, the bytes of those resources' originals, the latest commit.
  std::uint64_t logical_asset_count = 0;
  std::uint64_t resource_count = 0;
  std::uint64_t stored_original_bytes = 0;
  std::optional<Timestamp> latest_committed_at;
};

// A negative count or sum read back is "mobile upload manifest or state value is invalid".
std::expected<MobileBackupSummary, DbError> fetch_mobile_backup_summary(const Pool& pool,
                                                                        const platform::Uuid& space_id);

// Marks the space's phone revoked when it is not yet; whether one was.
std::expected<bool, DbError> revoke_mobile_device(const Pool& pool, const platform::Uuid& space_id,
                                                  const platform::Uuid& device_id);

}  // namespace ambrisa::db::catalog
