/*
 * Converts an export's path and size for the catalog, or gives a fixed message as the error.
 */
#include "ambrisa/db/catalog/fixed_message_adapters.hpp"

#include <limits>

namespace ambrisa::db::catalog {

std::expected<std::filesystem::path, std::string> export_destination_parent(const std::filesystem::path& destination) {
  // "/" has no relative part and is refused; "a.jpg" passes with an empty parent.
  if (destination.relative_path().empty()) return std::unexpected(std::string(kExportWithoutParent));
  return destination.parent_path();
}

std::expected<std::int64_t, std::string> export_size_for_catalog(std::uint64_t size) {
  // 9223372036854775807 still fits; one more is refused.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string(kExportTooLarge));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace ambrisa::db::catalog
