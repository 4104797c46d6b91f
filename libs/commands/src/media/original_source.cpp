/*
 * Finds the original of one asset in a space by turning the catalog's source rows into candidates
 * and letting the library open one of them. An asset without rows gives an empty optional, while a
 * missing pool or a failed query gives a catalog error, so a caller can tell absence from failure.
 */
#include "ambrisa/commands/media/original_source.hpp"

#include "ambrisa/db/catalog/originals.hpp"

namespace ambrisa::commands {

using ambrisa::library::LibraryError;
using ambrisa::library::ResolvedOriginal;

std::expected<std::optional<ResolvedOriginal>, LibraryError> resolve_space_original(
    const ambrisa::library::LibraryContext& context, const ambrisa::platform::Uuid& space,
    const ambrisa::platform::Uuid& asset_id) {
  const ambrisa::db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));
  auto rows = ambrisa::db::catalog::fetch_asset_original_sources(*pool, space, asset_id);
  if (!rows) return std::unexpected(LibraryError::catalog(rows.error().message()));
  if (rows->empty()) return std::optional<ResolvedOriginal>{};
  std::vector<ambrisa::library::catalog::OriginalSourceCandidate> candidates;
  candidates.reserve(rows->size());
  for (auto& row : *rows) {
    // The strings are moved out, so rows must not be read after this loop; the candidates keep the
    // rows' order.
    candidates.push_back({std::move(row.root_path), std::move(row.relative_path), std::move(row.mime_type),
                          std::move(row.original_blob_hash.hex), row.observed_byte_length,
                          row.observed_modified_unix_nanos});
  }
  return ambrisa::library::open_original_source(candidates, context, asset_id);
}

}  // namespace ambrisa::commands
