#include "ambrisa/commands/media/thumbnail_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail_job.hpp"

namespace ambrisa::commands {
namespace {

namespace fs = std::filesystem;
using ambrisa::library::IoError;
using ambrisa::library::LibraryContext;
using ambrisa::library::LibraryError;
using ambrisa::library::ThumbnailTier;
using ambrisa::platform::Uuid;

using LoadResult = std::expected<std::optional<std::string>, LibraryError>;

// The asset of the space with its original and kind, and the stored path of its
// thumbnail of the served tier (preview for a non-video preview request, grid
// otherwise) when that thumbnail was made from the current original. One
// statement, as the lookup runs on every thumbnail request.
constexpr std::string_view kAssetThumbnailSql =
    "SELECT a.original_blob_hash, a.media_kind, t.cache_path,"
    " t.last_accessed_at < now() - interval '1 hour' AS access_stale"
    " FROM assets a LEFT JOIN thumbnail_artifacts t ON t.asset_id = a.asset_id"
    " AND t.source_blob_hash = a.original_blob_hash"
    " AND t.tier = CASE WHEN $3 = 'preview' AND a.media_kind <> 'video' THEN 'preview' ELSE 'grid' END"
    " WHERE a.asset_id = $1 AND a.space_id = $2";

// Moves the row's access time at most once an hour, whoever asks at the same time.
constexpr std::string_view kTouchRowSql =
    "UPDATE thumbnail_artifacts SET last_accessed_at = now() WHERE asset_id = $1 AND tier = $2"
    " AND last_accessed_at < now() - interval '1 hour'";

struct AssetThumbnail {
  std::string original_blob_hash;
  ambrisa::db::catalog::MediaKind media_kind = ambrisa::db::catalog::MediaKind::Image;
  std::optional<std::string> cache_path;
};

std::expected<std::optional<AssetThumbnail>, LibraryError> fetch_asset_thumbnail(const ambrisa::db::Pool& pool,
                                                                                 const Uuid& space,
                                                                                 const Uuid& asset_id,
                                                                                 ThumbnailTier asked) {
  auto failed = [](const ambrisa::db::DbError& error) { return std::unexpected(LibraryError::catalog(error.message())); };
  auto conn = pool.acquire();
  if (!conn) return failed(conn.error());
  auto row = (*conn)->query_optional(kAssetThumbnailSql,
                                     {asset_id, space, std::string(ambrisa::library::thumbnail_tier_text(asked))});
  if (!row) return failed(row.error());
  if (!*row) return std::optional<AssetThumbnail>{};
  AssetThumbnail found;
  auto hash = (*row)->get<std::string>("original_blob_hash");
  if (!hash) return failed(hash.error());
  auto parsed_hash = ambrisa::db::catalog::parse_blob_hash(*hash);
  if (!parsed_hash) return failed(parsed_hash.error());
  found.original_blob_hash = parsed_hash->hex;
  auto kind_text = (*row)->get<std::string>("media_kind");
  if (!kind_text) return failed(kind_text.error());
  auto kind = ambrisa::db::catalog::media_kind_from_db(*kind_text);
  if (!kind) return failed(kind.error());
  found.media_kind = *kind;
  auto path = (*row)->get<std::optional<std::string>>("cache_path");
  if (!path) return failed(path.error());
  found.cache_path = std::move(*path);
  auto stale = (*row)->get<std::optional<bool>>("access_stale");
  if (!stale) return failed(stale.error());
  if (found.cache_path && stale->value_or(false)) {
    const bool video = found.media_kind == ambrisa::db::catalog::MediaKind::Video;
    const ThumbnailTier served = asked == ThumbnailTier::Preview && !video ? ThumbnailTier::Preview : ThumbnailTier::Grid;
    auto touched = (*conn)->execute(kTouchRowSql, {asset_id, std::string(ambrisa::library::thumbnail_tier_text(served))});
    if (!touched) return failed(touched.error());
  }
  return std::optional<AssetThumbnail>(std::move(found));
}

// True when every element of root leads path.
bool starts_with_components(const fs::path& path, const fs::path& root) {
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  std::string bytes;
  std::error_code failure;
  if (::fstat(fd, &st) != 0) {
    failure = std::error_code(errno, std::generic_category());
  } else {
    // One byte past the largest usable thumbnail is enough to refuse it.
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(st.st_size, (32 << 20) + 1));
    bytes.resize(wanted);
    std::size_t done = 0;
    while (done < wanted) {
      const ssize_t got = ::read(fd, bytes.data() + done, wanted - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = std::error_code(errno, std::generic_category());
        break;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (failure) return std::unexpected(failure);
  return bytes;
}

// Sets the file's modification time to now, so cache pruning sees it as used.
void touch(const fs::path& path) {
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

  auto asset = fetch_asset_thumbnail(*pool, space, asset_id, *asked);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::optional<std::string>{};
  const std::string& blob_hash = (*asset)->original_blob_hash;

  const bool video = (*asset)->media_kind == ambrisa::db::catalog::MediaKind::Video;
  const ThumbnailTier served = *asked == ThumbnailTier::Preview && !video ? ThumbnailTier::Preview : ThumbnailTier::Grid;
  const std::string served_text(ambrisa::library::thumbnail_tier_text(served));
  const bool interactive = *asked == ThumbnailTier::Preview;

  auto regenerate = [&]() -> LoadResult {
    auto requested = ambrisa::library::regenerate_thumbnail(context, asset_id, served_text, interactive);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<std::string>{};
  };

  const auto& stored = (*asset)->cache_path;
  if (!stored) {
    auto requested = ambrisa::library::request_thumbnail(context, asset_id, served_text, interactive, false);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<std::string>{};
  }

  auto root = context.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, *root));
  const fs::path canonical_stored = fs::canonical(fs::path(*stored), ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, *stored));
  if (!starts_with_components(canonical_stored, canonical_root)) {
    return std::unexpected(
        LibraryError::make(LibraryError::Kind::ThumbnailEscapedCache, canonical_stored.string()));
  }

  auto root_again = context.thumbnail_cache_root();
  if (!root_again) return std::unexpected(root_again.error());
  const fs::path expected = ambrisa::library::thumbnail_cache_path(*root_again, blob_hash, served);
  const fs::path canonical_expected = fs::canonical(expected, ec);
  if (ec) return is_not_found(ec) ? regenerate() : std::unexpected(io_failure(ec, expected));
  if (canonical_expected != canonical_stored) return regenerate();

  auto bytes = read_whole(canonical_stored);
  if (!bytes) return is_not_found(bytes.error()) ? regenerate() : std::unexpected(io_failure(bytes.error(), canonical_stored));
  if (!ambrisa::media::digest_in_registry(*bytes)) return regenerate();
  touch(canonical_stored);
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace ambrisa::commands
