/*
 * Reports whether one source can be used now. The library and provider rows are loaded first, and
 * a failure there is returned as an error; a failed open is not, because readiness_from_open turns
 * it into part of the report.
 */
#include "ambrisa/library/readiness.hpp"

#include "ambrisa/library/catalog.hpp"

namespace ambrisa::library {

std::expected<SourceReadiness, LibraryError> probe_source_readiness(const LibraryContext& context,
                                                                    const platform::Uuid& space_id,
                                                                    const platform::Uuid& source_id) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));
  auto library = catalog::fetch_managed_library(*pool, space_id, source_id);
  if (!library) return std::unexpected(library.error());
  // The lookup has two layers: an error above means the fetch failed, an empty result here means
  // it found no such source.
  if (!*library) return std::unexpected(LibraryError::make(LibraryError::Kind::SourceNotFound, source_id.to_string()));
  auto provider = catalog::load_library_provider(*pool, space_id, source_id);
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderMetadataMissing, source_id.to_string()));
  }
  auto opened = open_source_operator(context, **library, **provider);
  return readiness_from_open(source_id, (*provider)->provider_kind, opened);
}

}  // namespace ambrisa::library
