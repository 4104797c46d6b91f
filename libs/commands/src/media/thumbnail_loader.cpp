#include "ambrisa/commands/media/thumbnail_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ambrisa/db/catalog/thumbnail_lookup.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail_job.hpp"
#include "ambrisa/platform/open_beneath.hpp"
#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::commands {
namespace {

namespace fs = std::filesystem;
using ambrisa::db::catalog::CurrentThumbnail;
using ambrisa::db::catalog::fetch_current_thumbnail;
using ambrisa::library::IoError;
using ambrisa::library::LibraryContext;
using ambrisa::library::LibraryError;
using ambrisa::library::ThumbnailTier;
using ambrisa::platform::UniqueFd;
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

// The whole open file of this size, up to one byte past the largest usable
// thumbnail (which is enough to refuse it).
std::expected<std::string, std::error_code> read_open_file(int fd, off_t size) {
  const auto wanted = static_cast<std::size_t>(std::min<off_t>(size, (32 << 20) + 1));
  std::string bytes;
  std::error_code failure;
  // The buffer is filled by read(2) alone, without being cleared first.
  bytes.resize_and_overwrite(wanted, [&](char* data, std::size_t capacity) {
    std::size_t done = 0;
    while (done < capacity) {
      const ssize_t got = ::read(fd, data + done, capacity - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = std::error_code(errno, std::generic_category());
        break;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  });
  if (failure) return std::unexpected(failure);
  return bytes;
}

std::expected<std::string, std::error_code> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_open_file(fd, st.st_size);
}

std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_open_file(fd.get());
}

// Sets the file's modification time to now, so cache pruning sees it as used.
void touch(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.valid()) (void)::futimens(fd.get(), nullptr);
}

// The common case in one or a few opens instead of three full resolutions.
// When the row holds exactly the path the layout gives, and the file is
// reached from the cache root with no link and no ".." below it, its
// canonical path is the canonical root followed by the layout's relative
// path: it lies in the cache and equals the canonical expected path, so every
// check of the full resolution passes and it would read this very file.
// Where the root's own path has no link either, one open of the whole path
// makes sure of all that. Anything else (a link on the way, a missing piece,
// something that is no regular file, a failed read) answers none and leaves
// the request to the full resolution, which tells those cases apart.
// The file stays open so that it can be touched. `whole` is root/relative.
struct LayoutFile {
  UniqueFd file;
  std::string bytes;
};

std::optional<LayoutFile> read_at_layout_place(const fs::path& root, const fs::path& relative,
                                               const fs::path& whole) {
  auto file = ambrisa::platform::open_without_links(whole, O_RDONLY);
  const auto error = file ? std::error_code() : file.error();
  if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::cross_device_link) {
    // A link or ".." above the root is the root's own business: open below it.
    auto folder = ambrisa::platform::open_folder(root);
    if (!folder) return std::nullopt;
    file = ambrisa::platform::open_beneath(folder->get(), relative, O_RDONLY);
  }
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_open_file(file->get(), st.st_size);
  if (!bytes) return std::nullopt;
  return LayoutFile{std::move(*file), std::move(*bytes)};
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
  // The layout's place relative to the root: thumbnails/v3/<two>/<hash>/<tier>.webp.
  const fs::path relative = ambrisa::library::thumbnail_cache_path(fs::path(), blob_hash, served);
  const fs::path whole = *root / relative;
  if (*stored == whole.native()) {
    if (auto found = read_at_layout_place(*root, relative, whole)) {
      auto digest = ambrisa::media::registered_image_digest(found->bytes);
      if (!digest) return regenerate();
      // The same touch as below, on the file just read: setting the times to
      // now asks for write access to the file (or owning it), not for a
      // descriptor opened for writing.
      (void)::futimens(found->file.get(), nullptr);
      return std::optional<LoadedThumbnail>(LoadedThumbnail{std::move(found->bytes), std::move(*digest)});
    }
  }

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
