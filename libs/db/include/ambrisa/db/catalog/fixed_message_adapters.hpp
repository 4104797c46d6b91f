#pragma once

// Checks of values just computed elsewhere that end in one fixed message:
// the export registration's destination folder and size, and the reading of
// the account service's device authorization snapshot. None touches the catalog.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace ambrisa::db::catalog {

inline constexpr std::string_view kExportWithoutParent = "export destination has no parent directory";
inline constexpr std::string_view kExportTooLarge = "export is too large to register";
inline constexpr std::string_view kInvalidDeviceAuthorizationSnapshot =
    "Pelinor returned an invalid device authorization snapshot.";

// The folder that holds the export destination; a bare root or an empty
// path has none.
std::expected<std::filesystem::path, std::string> export_destination_parent(const std::filesystem::path& destination);

// The size as the catalog's signed 64-bit column holds it; 2^63 bytes or more
// do not fit.
std::expected<std::int64_t, std::string> export_size_for_catalog(std::uint64_t size);

// The snapshot, or the fixed message in place of whatever the reading said.
template <class Snapshot, class ReadError>
std::expected<Snapshot, std::string> read_device_authorization_snapshot(std::expected<Snapshot, ReadError> read) {
  if (!read) return std::unexpected(std::string(kInvalidDeviceAuthorizationSnapshot));
  return std::move(*read);
}

}  // namespace ambrisa::db::catalog
