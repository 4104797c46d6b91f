/*
 * Finds the cached thumbnail that belongs to an asset's current original and returns its bytes.
 * The database supplies the stored path, which is resolved and compared with the cache root and
 * with the location computed from the original's hash before the file is read. A missing,
 * misplaced or unusable thumbnail leads to a request for a new one and an empty result. Callers
 * must therefore tell three outcomes apart: bytes, nothing to serve at present, and an error.
 */
#include "media_thumbnail_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail_job.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using ambrisa::library::IoError;
using ambrisa::library::LibraryContext;
using ambrisa::library::LibraryError;
using ambrisa::library::ThumbnailTier;
using ambrisa::platform::Uuid;

using LoadResult = std::expected<std::optional<std::string>, LibraryError>;

// The stored path of the asset's thumbnail of this tier when it was made from
// the asset's current original; the row's access time moves at most once an hour.
constexpr std::string_view kCurrentThumbnailSql =
    "WITH current_row AS ("
    "  SELECT t.asset_id, t.tier, t.cache_path FROM thumbnail_artifacts t"
    "  JOIN assets a ON a.asset_id = t.asset_id AND t.source_blob_hash = a.original_blob_hash"
    "  WHERE t.asset_id = $1 AND t.tier = $2 AND a.space_id = $3),"
    " touched AS ("
    "  UPDATE thumbnail_artifacts t SET last_accessed_at = now() FROM current_row c"
    "  WHERE t.asset_id = c.asset_id AND t.tier = c.tier AND t.last_accessed_at < now() - interval '1 hour')"
    " SELECT cache_path FROM current_row";

// Gives an empty optional when no row matches, which includes a thumbnail made from an earlier
// original. The values must stay in the order of the query's $1, $2 and $3: asset, tier, space.
// PostgreSQL runs the query's UPDATE part even though the final SELECT does not read from it, so
// looking up the path also refreshes the access time.
std::expected<std::optional<std::string>, LibraryError> current_thumbnail_path(const ambrisa::db::Pool& pool,
                                                                               const Uuid& space, const Uuid& asset_id,
                                                                               std::string_view tier) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(LibraryError::catalog(conn.error().message()));
  auto row = (*conn)->query_optional(kCurrentThumbnailSql, {asset_id, std::string(tier), space});
  if (!row) return std::unexpected(LibraryError::catalog(row.error().message()));
  if (!*row) return std::optional<std::string>{};
  auto path = (*row)->get<std::string>("cache_path");
  if (!path) return std::unexpected(LibraryError::catalog(path.error().message()));
  return std::optional<std::string>(std::move(*path));
}

// True when every element of root leads path.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  // Compares whole components, not characters: root /srv/cache leads /srv/cache/a but not
  // /srv/cache2/a, which a plain text prefix test would accept. Both paths should be canonical
  // already, because ".." and links are not resolved here. A path shorter than root gives false.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// A missing file or folder means "make it again"; any other failure is an error.
bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

LibraryError io_failure(const std::error_code& ec, const fs::path& path) {
  return LibraryError::from_io(IoError{ec, path.string() + ": " + ec.message()});
}

std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before anything else can change errno. The caller needs the real code, because a
    // missing file leads to regeneration and other codes to an error; EIO stands in when none was
    // set.
    const int err = errno;
    return std::unexpected(std::error_code(err != 0 ? err : EIO, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return bytes;
}

// Sets the file's modification time to now, so cache pruning sees it as used.
void touch(const fs::path& path) {
  // Best effort: if the file cannot be opened for writing, the thumbnail is still served and just
  // keeps its old time. The null argument below sets both the access and the modification time to
  // now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

}  // namespace

LoadResult load_current_thumbnail(const LibraryContext& context, const Uuid& space, const Uuid& asset_id,
                                  std::string_view tier_text) {
  auto asked = ambrisa::library::parse_thumbnail_tier(tier_text);
  if (!asked) return std::unexpected(asked.error());
  const ambrisa::db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));

  auto asset = ambrisa::db::catalog::fetch_asset_original(*pool, space, asset_id);
  if (!asset) return std::unexpected(LibraryError::catalog(asset.error().message()));
  // An asset not found in this space looks the same to the caller as a thumbnail that is not
  // ready, but nothing is requested for it.
  if (!*asset) return std::optional<std::string>{};
  const std::string& blob_hash = (*asset)->original_blob_hash.hex;

  const bool video = (*asset)->media_kind == ambrisa::db::catalog::MediaKind::Video;
  // Only two tiers are looked up: tiny and grid both use Grid, and preview uses Preview except for
  // a video, which gets Grid as well. interactive follows the tier that was asked for, so a video
  // preview still counts as interactive.
  const ThumbnailTier served = *asked == ThumbnailTier::Preview && !video ? ThumbnailTier::Preview : ThumbnailTier::Grid;
  const std::string served_text(ambrisa::library::thumbnail_tier_text(served));
  const bool interactive = *asked == ThumbnailTier::Preview;

  // Used when a row exists but its file cannot serve. Success means only that the request was
  // accepted, so the result is empty rather than bytes.
  auto regenerate = [&]() -> LoadResult {
    auto requested = ambrisa::library::regenerate_thumbnail(context, asset_id, served_text, interactive);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<std::string>{};
  };

  auto stored = current_thumbnail_path(*pool, space, asset_id, served_text);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    auto requested = ambrisa::library::request_thumbnail(context, asset_id, served_text, interactive, false);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<std::string>{};
  }

  auto root = context.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  // Both paths are resolved before they are compared, so a symbolic link inside the cache that
  // points elsewhere is judged by its target.
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, *root));
  const fs::path canonical_stored = fs::canonical(fs::path(**stored), ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, **stored));
  // A path outside the cache is an error and not a reason to regenerate, and the check comes
  // before any of the file's bytes are read.
  if (!starts_with_components(canonical_stored, canonical_root)) {
    return std::unexpected(
        LibraryError::make(LibraryError::Kind::ThumbnailEscapedCache, canonical_stored.string()));
  }

  auto root_again = context.thumbnail_cache_root();
  if (!root_again) return std::unexpected(root_again.error());
  const fs::path expected = ambrisa::library::thumbnail_cache_path(*root_again, blob_hash, served);
  const fs::path canonical_expected = fs::canonical(expected, ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, expected));
  // Being inside the cache is not enough: the stored path must also be the place derived from the
  // current original's hash and the served tier. A row that points to another cached file is
  // replaced instead of served.
  if (canonical_expected != canonical_stored) return regenerate();

  auto bytes = read_whole(canonical_stored);
  if (!bytes) return is_not_found(bytes.error()) ? regenerate() : std::unexpected(io_failure(bytes.error(), canonical_stored));
  // The content is tested after reading and before touch, so a rejected file is neither returned
  // nor marked as recently used.
  if (!ambrisa::media::digest_in_registry(*bytes)) return regenerate();
  touch(canonical_stored);
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace corbrin
