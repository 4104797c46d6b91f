/*
 * Finds the file behind an asset's original and checks that it still looks as it did when the
 * catalog observed it. resolve_original_source fetches the candidates and leaves the work to
 * open_original_source, which tries them in order, opening each library's provider and, for remote
 * ones, a cached copy. An empty optional means that no source could be reached, while a source
 * that was reached but no longer matches ends in SourceChangedBeforeRescan. path_within_root and
 * file_modified_unix_nanos are also usable alone, for checking a relative path and for turning a
 * timestamp into nanoseconds.
 */
#include "ambrisa/library/original.hpp"

#include <sys/stat.h>

#include <limits>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"

namespace ambrisa::library {

namespace {

namespace fs = std::filesystem;

LibraryError no_catalog() { return LibraryError::catalog("catalog connection pool is unavailable"); }

// True when every element of root leads path.
bool inside(const fs::path& root, const fs::path& path) {
  // Comparing path elements rather than characters keeps "/a/bc" from counting as inside "/a/b".
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Appends one component at a time. Appending a whole string that starts with a slash would replace
// base, but a single component holds no slash and so cannot.
fs::path join_components(fs::path base, std::string_view relative) {
  for (std::size_t start = 0;;) {
    std::size_t slash = relative.find('/', start);
    base /= std::string(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base;
}

LibraryError io(const std::error_code& ec) { return LibraryError::from_io(IoError{ec, ec.message()}); }

}  // namespace

std::expected<std::int64_t, LibraryError> file_modified_unix_nanos(const struct timespec& modified,
                                                                   const std::filesystem::path& path) {
  if (modified.tv_sec < 0) return std::unexpected(LibraryError::make(LibraryError::Kind::TimestampBeforeEpoch, path.string()));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tests the limit before multiplying, since signed overflow is undefined. With tv_sec
  // 9223372036, a tv_nsec of 854775807 lands exactly on the maximum and passes; one more makes the
  // quotient 9223372035, and the time is rejected.
  if (modified.tv_sec > (kMax - modified.tv_nsec) / 1'000'000'000) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::MetadataOutOfRange, path.string()));
  }
  return static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
}

std::expected<std::filesystem::path, LibraryError> path_within_root(const std::filesystem::path& root,
                                                                    std::string_view relative_path) {
  auto escaped = [&] { return std::unexpected(LibraryError::make(LibraryError::Kind::PathEscapedRoot, std::string(relative_path))); };
  // A NUL would cut the path short once it reached a C call, so it is refused here along with
  // backslashes.
  if (relative_path.find('\\') != std::string_view::npos || relative_path.find('\0') != std::string_view::npos) {
    return escaped();
  }
  for (std::size_t start = 0;;) {
    std::size_t slash = relative_path.find('/', start);
    std::string_view part =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part also catches leading, trailing and doubled slashes, so "/a", "a/" and "a//b"
    // are refused, as is an empty path.
    if (part.empty() || part == "." || part == "..") return escaped();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(io(ec));
  fs::path joined = join_components(canonical_root, relative_path);
  // The text check cannot see symbolic links, so the parent folder is resolved and compared with
  // the resolved root. The parent must therefore exist, but the last component is not resolved and
  // may be absent.
  fs::path parent = fs::canonical(joined.parent_path(), ec);
  if (ec) return std::unexpected(io(ec));
  if (!inside(canonical_root, parent)) return escaped();
  return joined;
}

std::expected<std::optional<ResolvedOriginal>, LibraryError> resolve_original_source(const LibraryContext& context,
                                                                                     const platform::Uuid& asset_id) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  auto candidates = catalog::fetch_asset_original_sources(*pool, asset_id);
  if (!candidates) return std::unexpected(candidates.error());
  return open_original_source(*candidates, context, asset_id);
}

std::expected<std::optional<ResolvedOriginal>, LibraryError> open_original_source(
    const std::vector<catalog::OriginalSourceCandidate>& candidates, const LibraryContext& context,
    const platform::Uuid& asset_id) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(no_catalog());
  auto asset = catalog::fetch_asset_original(*pool, asset_id);
  if (!asset) return std::unexpected(asset.error());
  // An unknown asset gives an empty result, not an error.
  if (!*asset) return std::optional<ResolvedOriginal>{};
  auto libraries = catalog::list_managed_libraries(*pool, (*asset)->space_id);
  if (!libraries) return std::unexpected(libraries.error());

  std::optional<fs::path> last_changed;
  for (const auto& candidate : candidates) {
    const ManagedLibraryRow* library = nullptr;
    for (const auto& row : *libraries) {
      // Candidates carry a root path, not a library id, so the library is found by exact path
      // text. A candidate whose root has no managed library is passed over.
      if (row.root_path == candidate.root_path) {
        library = &row;
        break;
      }
    }
    if (!library) continue;
    auto provider = catalog::load_library_provider(*pool, (*asset)->space_id, library->library_id);
    if (!provider) return std::unexpected(provider.error());
    // Missing provider metadata ends the whole search, unlike an unreachable file, which lets the
    // next candidate have its turn.
    if (!*provider) {
      return std::unexpected(
          LibraryError::make(LibraryError::Kind::ProviderMetadataMissing, library->library_id.to_string()));
    }
    auto op = open_source_operator(context, *library, **provider);
    if (!op) return std::unexpected(op.error());
    auto status = stat_remote_file(*op, candidate.relative_path);
    if (!status) continue;

    if ((*provider)->provider_kind == ProviderKind::Filesystem) {
      std::error_code ec;
      // Both paths are resolved before the comparison, so a link inside the library that leads out
      // of it is an error and not just a skipped candidate.
      fs::path root = fs::canonical(candidate.root_path, ec);
      if (ec) continue;
      fs::path file = fs::canonical(join_components(root, candidate.relative_path), ec);
      if (ec) continue;
      if (!inside(root, file)) {
        return std::unexpected(LibraryError::make(LibraryError::Kind::PathEscapedRoot, candidate.relative_path));
      }
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return std::unexpected(LibraryError::from_io(IoError::from_errno(errno)));
      const auto length = static_cast<std::uint64_t>(st.st_size);
      // This bound keeps the later cast to a signed 64-bit length from changing the value.
      if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(LibraryError::make(LibraryError::Kind::MetadataOutOfRange, file.string()));
      }
      auto nanos = file_modified_unix_nanos(st.st_mtim, file);
      if (!nanos) return std::unexpected(nanos.error());
      // Three lengths must agree: the one just read, the provider's and the catalog's. The
      // modification time must match to the nanosecond as well. The file is not hashed here; a
      // caller that needs proof of the bytes has to do that itself.
      if (length == status->content_length && static_cast<std::int64_t>(length) == candidate.observed_byte_length &&
          *nanos == candidate.observed_modified_unix_nanos) {
        return std::optional<ResolvedOriginal>(ResolvedOriginal{file, candidate.relative_path, candidate.mime_type,
                                                                candidate.original_blob_hash, library->library_id,
                                                                length});
      }
      // A mismatch is only remembered, because a later candidate may still match. If the first
      // copy was edited and the second is intact, the second is returned and the change goes
      // unreported.
      last_changed = file;
      continue;
    }

    auto copy = cache_remote_original(context, library->library_id, candidate.relative_path, status->content_length,
                                      candidate.original_blob_hash, *op);
    if (!copy) return std::unexpected(copy.error());
    std::error_code ec;
    const std::uint64_t length = fs::file_size(*copy, ec);
    if (ec) return std::unexpected(io(ec));
    // A remote copy is compared by length alone, with no modification time. The sign test comes
    // first because a negative observed length would turn into a huge number when cast.
    if (length == status->content_length && candidate.observed_byte_length >= 0 &&
        length == static_cast<std::uint64_t>(candidate.observed_byte_length)) {
      return std::optional<ResolvedOriginal>(ResolvedOriginal{*copy, candidate.relative_path, candidate.mime_type,
                                                              candidate.original_blob_hash, library->library_id,
                                                              length});
    }
    last_changed = *copy;
  }
  // Reached when no candidate matched. The path reported is that of the last one found changed.
  if (last_changed) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::SourceChangedBeforeRescan, last_changed->string()));
  }
  return std::optional<ResolvedOriginal>{};
}

}  // namespace ambrisa::library
