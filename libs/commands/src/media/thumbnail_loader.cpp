#include "ambrisa/commands/media/thumbnail_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ambrisa/db/catalog/thumbnail_lookup.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail_job.hpp"

namespace ambrisa::commands {
namespace {

namespace fs = std::filesystem;
using ambrisa::db::catalog::CurrentThumbnail;
using ambrisa::db::catalog::fetch_current_thumbnail;
using ambrisa::library::IoError;
using ambrisa::library::LibraryContext;
using ambrisa::library::LibraryError;
using ambrisa::library::ThumbnailTier;
using ambrisa::platform::Uuid;

using LoadResult = std::expected<std::optional<LoadedThumbnail>, LibraryError>;

// The catalog's row of the asset's current thumbnail; a catalog failure is the library's.
std::expected<std::optional<CurrentThumbnail>, LibraryError> fetch_asset_thumbnail(const ambrisa::db::Pool& pool,
                                                                                   const Uuid& space,
                                                                                   const Uuid& asset_id,
                                                                                   ThumbnailTier asked) {
  auto found = fetch_current_thumbnail(pool, space, asset_id, ambrisa::library::thumbnail_tier_text(asked));
  if (!found) return std::unexpected(LibraryError::catalog(found.error().message()));
  return std::move(*found);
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

LoadResult load_current_thumbnail_with_digest(const LibraryContext& context, const Uuid& space, const Uuid& asset_id,
                                              std::string_view tier_text) {
  auto asked = ambrisa::library::parse_thumbnail_tier(tier_text);
  if (!asked) return std::unexpected(asked.error());
  const ambrisa::db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));

  auto asset = fetch_asset_thumbnail(*pool, space, asset_id, *asked);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::optional<LoadedThumbnail>{};
  const std::string& blob_hash = (*asset)->original_blob_hash;

  const bool video = (*asset)->media_kind == ambrisa::db::catalog::MediaKind::Video;
  const ThumbnailTier served = *asked == ThumbnailTier::Preview && !video ? ThumbnailTier::Preview : ThumbnailTier::Grid;
  const std::string served_text(ambrisa::library::thumbnail_tier_text(served));
  const bool interactive = *asked == ThumbnailTier::Preview;

  auto regenerate = [&]() -> LoadResult {
    auto requested = ambrisa::library::regenerate_thumbnail(context, asset_id, served_text, interactive);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<LoadedThumbnail>{};
  };

  const auto& stored = (*asset)->cache_path;
  if (!stored) {
    auto requested = ambrisa::library::request_thumbnail(context, asset_id, served_text, interactive, false);
    if (!requested) return std::unexpected(requested.error());
    return std::optional<LoadedThumbnail>{};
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
  auto digest = ambrisa::media::registered_image_digest(*bytes);
  if (!digest) return regenerate();
  touch(canonical_stored);
  return std::optional<LoadedThumbnail>(LoadedThumbnail{std::move(*bytes), std::move(*digest)});
}

std::expected<std::optional<std::string>, LibraryError> load_current_thumbnail(const LibraryContext& context,
                                                                               const Uuid& space, const Uuid& asset_id,
                                                                               std::string_view tier_text) {
  auto loaded = load_current_thumbnail_with_digest(context, space, asset_id, tier_text);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*loaded)->bytes));
}

}  // namespace ambrisa::commands
