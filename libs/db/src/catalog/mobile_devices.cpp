/*
 * Lists a space's paired devices together with totals over its committed uploads, and revokes a
 * device. The summary runs both reads on one pooled connection: device rows go through
 * read_device_row, then a single counts row is checked and converted to unsigned totals. Revoking
 * stamps revoked_at instead of deleting the row, and the device list filters on that same column,
 * so a revoked device drops out of the next summary.
 */
#include "ambrisa/db/catalog/mobile_devices.hpp"

#include <string_view>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

// The trailing device_id breaks ties between equal timestamps, so the order stays the same from
// one call to the next.
constexpr std::string_view kPairedDevicesSql =
    "SELECT device_id, display_name, platform, app_version, pairing_source, paired_at, last_seen_at "
    "FROM paired_devices WHERE space_id = $1 AND revoked_at IS NULL "
    "ORDER BY last_seen_at DESC, paired_at DESC, device_id";

// Logical assets count distinct canonical ids, resources count distinct resource ids. A still S
// and its motion M, both committed under canonical S, give 1 logical asset and 2 resources. Two
// uploads that resolved to the same resource asset add its bytes once, because the DISTINCT runs
// before the join to blobs. COALESCE turns the NULL sum of a space without uploads into 0.
constexpr std::string_view kUploadCountsSql =
    "WITH committed AS (SELECT commit_canonical_asset_id, commit_resource_asset_id, committed_at "
    "FROM mobile_sync_uploads WHERE space_id = $1 AND state = 'committed'), "
    "resources AS (SELECT DISTINCT commit_resource_asset_id AS asset_id FROM committed "
    "WHERE commit_resource_asset_id IS NOT NULL) "
    "SELECT (SELECT count(DISTINCT commit_canonical_asset_id) FROM committed) AS logical_asset_count, "
    "(SELECT count(*) FROM resources) AS resource_count, "
    "(SELECT COALESCE(sum(b.byte_length), 0)::bigint FROM resources r JOIN assets a ON a.asset_id = r.asset_id "
    "AND a.space_id = $1 JOIN blobs b ON b.blob_hash = a.original_blob_hash) AS stored_original_bytes, "
    "(SELECT max(committed_at) FROM committed) AS latest_committed_at";

// The revoked_at IS NULL test keeps the first revocation time when the call is repeated.
constexpr std::string_view kRevokeSql =
    "UPDATE paired_devices SET revoked_at = now() WHERE space_id = $1 AND device_id = $2 AND revoked_at IS NULL";

std::expected<PairedDeviceSummary, DbError> read_device_row(const Row& row) {
  RowReader r(row);
  PairedDeviceSummary device{
      .device_id = r.get<platform::Uuid>("device_id"),
      .display_name = r.get<std::string>("display_name"),
      .platform = r.get<std::string>("platform"),
      .app_version = r.get<std::string>("app_version"),
      .pairing_source = r.get<std::string>("pairing_source"),
      .paired_at = r.get<Timestamp>("paired_at"),
      .last_seen_at = r.get<Timestamp>("last_seen_at"),
  };
  // One check covers the seven reads above; the device must not be used before it passes.
  if (!r.ok()) return std::unexpected(r.error());
  return device;
}

}  // namespace

std::expected<MobileBackupSummary, DbError> fetch_mobile_backup_summary(const Pool& pool,
                                                                        const platform::Uuid& space_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows = (*connection)->query(kPairedDevicesSql, {space_id});
  if (!rows) return std::unexpected(rows.error());
  auto devices = read_rows<PairedDeviceSummary>(*rows, read_device_row);
  if (!devices) return std::unexpected(devices.error());
  auto counts = (*connection)->query_one(kUploadCountsSql, {space_id});
  if (!counts) return std::unexpected(counts.error());
  RowReader r(*counts);
  const std::int64_t logical = r.get<std::int64_t>("logical_asset_count");
  const std::int64_t resources = r.get<std::int64_t>("resource_count");
  const std::int64_t bytes = r.get<std::int64_t>("stored_original_bytes");
  // Optional because max() over no committed uploads is NULL.
  const auto latest = r.get<std::optional<Timestamp>>("latest_committed_at");
  if (!r.ok()) return std::unexpected(r.error());
  // The casts below would turn a negative value into a huge unsigned one, so -1 has to be refused
  // here.
  if (logical < 0 || resources < 0 || bytes < 0) return std::unexpected(DbError(DbErrorCode::InvalidMobileUpload));
  return MobileBackupSummary{std::move(*devices), static_cast<std::uint64_t>(logical),
                             static_cast<std::uint64_t>(resources), static_cast<std::uint64_t>(bytes), latest};
}

std::expected<bool, DbError> revoke_mobile_device(const Pool& pool, const platform::Uuid& space_id,
                                                  const platform::Uuid& device_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto result = (*connection)->query(kRevokeSql, {space_id, device_id});
  if (!result) return std::unexpected(result.error());
  // False means no row changed: the device is unknown, belongs to another space or was revoked
  // earlier. None of these is reported as an error.
  return result->rows_affected() == 1;
}

}  // namespace ambrisa::db::catalog
