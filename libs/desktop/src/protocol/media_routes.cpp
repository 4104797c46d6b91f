/*
 * Answers GET and HEAD requests for thumbnails, originals, motion clips and derived videos.
 * serve_media_protocol parses the path into a route and asset id, and the route's function looks
 * the asset up within the context's space. A thumbnail is sent whole; the other routes let
 * select_range pick the bytes, read that window from disk and wrap it with media_binary_response.
 * A step that fails yields a finished error response, which ends the request. HEAD goes through
 * the same lookups and range selection but skips the window read.
 */
#include "ambrisa/desktop/protocol/media_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "ambrisa/commands/media/byte_range.hpp"
#include "ambrisa/commands/media/original_source.hpp"
#include "ambrisa/commands/media/thumbnail_loader.hpp"
#include "ambrisa/db/catalog/motion_components.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/media/file_window.hpp"

namespace ambrisa::desktop::protocol {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;
using platform::Uuid;

enum class Route { original, derived, motion, thumbnail };

struct ParsedPath {
  Route route;
  Uuid asset_id;
  std::string tier;
};

// Leading slashes are dropped, but later empty segments are kept: /original/x/ gives original, x
// and an empty third segment, which parse_path rejects. An empty path gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return segments;
}

// Accepts original, derived or motion followed by an id, or thumbnail followed by an id and a
// tier. Other shapes are a 400, so the route functions can rely on a parsed id and a known tier.
std::expected<ParsedPath, ProtocolResponse> parse_path(std::string_view path) {
  const auto segments = split_path(path);
  if (segments.size() == 2) {
    ParsedPath parsed;
    if (segments[0] == "original") parsed.route = Route::original;
    else if (segments[0] == "derived") parsed.route = Route::derived;
    else if (segments[0] == "motion") parsed.route = Route::motion;
    else return std::unexpected(error_response(400, "invalid ambrisa resource path"));
    auto id = Uuid::parse(segments[1]);
    if (!id) return std::unexpected(error_response(400, "invalid asset id"));
    parsed.asset_id = *id;
    return parsed;
  }
  if (segments.size() == 3 && segments[0] == "thumbnail") {
    if (segments[2] != "tiny" && segments[2] != "grid" && segments[2] != "preview")
      return std::unexpected(error_response(400, "invalid thumbnail tier"));
    auto id = Uuid::parse(segments[1]);
    if (!id) return std::unexpected(error_response(400, "invalid asset id"));
    return ParsedPath{Route::thumbnail, *id, std::string(segments[2])};
  }
  return std::unexpected(error_response(400, "invalid ambrisa resource path"));
}

// A Range value with a byte outside visible ASCII (tab aside) counts as absent.
std::optional<std::string_view> usable_range(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return std::nullopt;
  return std::string_view(*header);
}

// first counts from the start of the served resource, which for a motion clip need not be the
// start of the file. content_range is set only with status 206.
struct Selection {
  std::uint16_t status = 200;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::optional<std::string> content_range;
};

// How a 416 is answered: bare carries Content-Range with the total and no body, text is an
// ordinary error response.
enum class Unsatisfied { bare, text };

// The range policy: a selection, or the finished 413/416 answer.
std::expected<Selection, ProtocolResponse> select_range(const ProtocolRequest& request, std::uint64_t total,
                                                        const char* too_large, Unsatisfied form) {
  auto range = commands::parse_byte_range(usable_range(request.range), total, kMaxRangeResponseBytes);
  if (std::holds_alternative<commands::RangeUnsatisfiable>(range)) {
    if (form == Unsatisfied::text) return std::unexpected(error_response(416, "invalid video range"));
    ProtocolResponse bare;
    bare.status = 416;
    bare.headers = {{"Content-Range", "bytes */" + std::to_string(total)}, {"Cache-Control", "no-store"}};
    return std::unexpected(bare);
  }
  if (auto* span = std::get_if<commands::ByteSpan>(&range)) {
    // last is inclusive, hence the added one: 100 to 199 of 1000 gives length 100 and the header
    // bytes 100-199/1000.
    return Selection{206, span->first, span->last - span->first + 1,
                     "bytes " + std::to_string(span->first) + "-" + std::to_string(span->last) + "/" +
                         std::to_string(total)};
  }
  // This limit applies to HEAD too, as the method is not looked at here.
  if (total > kMaxUnrangedResponseBytes) return std::unexpected(error_response(413, too_large));
  return Selection{200, 0, total, std::nullopt};
}

// The answer of a failed original lookup, by the library error's kind.
ProtocolResponse source_failure(const LibraryError& error) {
  switch (error.kind) {
    case LibraryError::Kind::PathEscapedRoot: return error_response(403, "source escaped its library root");
    case LibraryError::Kind::SourceChangedBeforeRescan: return error_response(409, "source changed; rescan required");
    default: return error_response(500, "source read failed");
  }
}

ProtocolResponse thumbnail_route(const MediaContext& context, const ProtocolRequest& request, const ParsedPath& path) {
  // The asset must belong to this space: another space's asset is not found.
  auto bytes = commands::load_current_thumbnail(*context.library, context.space_id, path.asset_id, path.tier);
  if (!bytes) {
    if (bytes.error().kind == LibraryError::Kind::ThumbnailEscapedCache)
      return error_response(403, "thumbnail escaped the cache");
    return error_response(500, "thumbnail read failed");
  }
  if (!*bytes) return error_response(404, "thumbnail not found");
  const std::string& data = **bytes;
  // A WebP file has RIFF at byte 0 and WEBP at byte 8, so 12 bytes are needed. Data that fails the
  // test is labelled JPEG without a check of its own.
  const bool webp = data.size() >= 12 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WEBP") == 0;
  // Taken before the call below, whose arguments may be evaluated in any order and may empty the
  // string that data refers to.
  const std::uint64_t size = data.size();
  return media_binary_response(200, webp ? "image/webp" : "image/jpeg",
                               "\"" + path.asset_id.to_string() + "-" + path.tier + "\"",
                               request.method == "HEAD" ? std::string() : std::move(**bytes), size, std::nullopt);
}

ProtocolResponse original_route(const MediaContext& context, const ProtocolRequest& request, const ParsedPath& path) {
  auto source = commands::resolve_space_original(*context.library, context.space_id, path.asset_id);
  if (!source) return source_failure(source.error());
  if (!*source) return error_response(404, "original not found");
  const library::ResolvedOriginal& original = **source;
  auto selection = select_range(request, original.byte_length, "original requires a range", Unsatisfied::bare);
  if (!selection) return selection.error();
  std::string body;
  // An empty original requested without a range has length 0, so there is nothing to read.
  if (request.method == "GET" && selection->length > 0) {
    auto window = read_file_window(original.path, selection->first, selection->length);
    if (!window) return error_response(500, "source read failed");
    body = std::move(*window);
  }
  return media_binary_response(selection->status, original.mime_type, "\"" + original.original_blob_hash + "\"",
                               std::move(body), selection->length, selection->content_range);
}

// A motion clip is a run of bytes inside the original file. The catalog gives its offset and
// length, the library gives the file, and the two must agree before any bytes are read.
ProtocolResponse motion_route(const MediaContext& context, const ProtocolRequest& request, const ParsedPath& path) {
  const db::Pool* pool = context.library->catalog();
  if (pool == nullptr) return error_response(500, "motion component lookup failed");
  auto component = db::catalog::fetch_current_motion_component(*pool, context.space_id, path.asset_id);
  if (!component) return error_response(500, "motion component lookup failed");
  if (!*component) return error_response(404, "motion component not found");
  const db::catalog::CurrentMotionComponent& motion = **component;
  if (!motion.source_available) return error_response(409, "motion source unavailable");
  auto source = commands::resolve_space_original(*context.library, context.space_id, path.asset_id);
  if (!source) return source_failure(source.error());
  if (!*source) return error_response(404, "original not found");
  const library::ResolvedOriginal& original = **source;
  // The offset belongs to one exact source; in a file with another hash it could point at
  // unrelated bytes.
  if (original.original_blob_hash != motion.source_blob_hash.hex) return error_response(409, "motion component is stale");
  // The catalog values are signed, and a negative one would turn into a huge unsigned number in
  // the casts below.
  if (motion.video_offset < 0 || motion.video_length < 0) return error_response(500, "motion range is invalid");
  const auto offset = static_cast<std::uint64_t>(motion.video_offset);
  const auto length = static_cast<std::uint64_t>(motion.video_length);
  // Comparing with the remainder avoids overflow in offset + length, and testing offset first
  // keeps the subtraction from wrapping. With 1000 bytes and offset 900, a length of 200 exceeds
  // the 100 left and gives a 409.
  if (length == 0 || offset > original.byte_length || length > original.byte_length - offset)
    return error_response(409, "motion range exceeds source");
  auto selection = select_range(request, length, "motion component requires a range", Unsatisfied::bare);
  if (!selection) return selection.error();
  std::string body;
  if (request.method == "GET") {
    const std::uint64_t last = selection->first + selection->length - 1;
    // A zero length can wrap last, so it is tested by itself. The third test keeps the sum in the
    // read below within 64 bits.
    if (selection->length == 0 || last >= length ||
        offset > std::numeric_limits<std::uint64_t>::max() - selection->first)
      return error_response(409, "motion range overflowed");
    // The range was resolved against the clip, so it is shifted to file positions here: offset
    // 5000 and range 100-199 read 100 bytes from 5100.
    auto window = read_file_window(original.path, offset + selection->first, selection->length);
    if (!window) return error_response(500, "source read failed");
    body = std::move(*window);
  }
  return media_binary_response(selection->status, motion.video_mime_type,
                               "\"" + motion.source_blob_hash.hex + "-" + std::to_string(motion.video_offset) + "-" +
                                   std::to_string(motion.video_length) + "\"",
                               std::move(body), selection->length, selection->content_range);
}

ProtocolResponse derived_route(const MediaContext& context, const ProtocolRequest& request, const ParsedPath& path) {
  const db::Pool* pool = context.library->catalog();
  if (pool == nullptr) return error_response(500, "derived video lookup failed");
  auto asset = library::catalog::fetch_asset_original(*pool, path.asset_id);
  if (!asset) return error_response(500, "derived video lookup failed");
  // The lookup takes no space id, so the space must be compared here. A missing asset, one from
  // another space and one that is not a video get the same answer, which does not tell them apart.
  if (!*asset || (*asset)->space_id != context.space_id || (*asset)->media_kind != "video")
    return error_response(404, "derived video not found");
  const fs::path file = context.cache_root / "video-transcodes" / ((*asset)->original_blob_hash + ".webm");
  std::error_code error;
  const auto status = fs::status(file, error);
  // file_size reports failure through error, so error is tested again below before size is used.
  // An empty file counts as not found.
  const std::uint64_t size = error || !fs::is_regular_file(status) ? 0 : fs::file_size(file, error);
  if (error || size == 0) return error_response(404, "derived video not found");
  auto selection = select_range(request, size, "derived video requires a range", Unsatisfied::text);
  if (!selection) return selection.error();
  std::string body;
  if (request.method == "GET") {
    // This descriptor is not read from. It separates a file that cannot be opened, a 404, from a
    // read that fails afterwards, a 500.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_response(404, "derived video not found");
    ::close(fd);
    auto window = read_file_window(file, selection->first, selection->length);
    if (!window) return error_response(500, "derived video read failed");
    body = std::move(*window);
  }
  // The prefix keeps this tag apart from the original's, which is built from the same kind of
  // hash.
  return media_binary_response(selection->status, "video/webm", "\"derived-" + (*asset)->original_blob_hash + "\"",
                               std::move(body), selection->length, selection->content_range);
}

}  // namespace

// content_length is separate from body because a HEAD answer reports a length while its body is
// empty. The answer may be cached for 31536000 seconds, or 365 days, without asking again, so
// errors are built elsewhere.
ProtocolResponse media_binary_response(std::uint16_t status, std::string_view content_type, std::string entity_tag,
                                       std::string body, std::uint64_t content_length,
                                       const std::optional<std::string>& content_range) {
  bool clean = true;
  // A control character such as a line break could split the header, so a type containing one is
  // replaced by application/octet-stream.
  for (unsigned char c : content_type) clean = clean && !((c < 0x20 && c != '\t') || c == 0x7F);
  ProtocolResponse response;
  response.status = status;
  response.headers = {{"Content-Type", clean ? std::string(content_type) : "application/octet-stream"},
                      {"Content-Length", std::to_string(content_length)},
                      {"Cache-Control", "private, max-age=31536000, immutable"},
                      {"ETag", std::move(entity_tag)},
                      {"Accept-Ranges", "bytes"}};
  if (content_range) response.headers.emplace_back("Content-Range", *content_range);
  response.body = std::move(body);
  return response;
}

// The whole window is held in memory and copied into the string, so callers should limit the
// length first; the routes take it from select_range.
std::expected<std::string, std::string> read_file_window(const fs::path& path, std::uint64_t offset,
                                                         std::uint64_t length) {
  auto window = media::read_local_file_window(path, offset, length);
  if (!window) return std::unexpected(window.error().message);
  return std::string(window->begin(), window->end());
}

ProtocolResponse serve_media_protocol(const MediaContext& context, const ProtocolRequest& request) {
  // Checked before the path, so a POST to an invalid path gets a 405, not a 400.
  if (request.method != "GET" && request.method != "HEAD") return error_response(405, "method not allowed");
  auto path = parse_path(request.path);
  if (!path) return path.error();
  // There is no default case, so a compiler can warn when a new Route is left unhandled.
  switch (path->route) {
    case Route::thumbnail: return thumbnail_route(context, request, *path);
    case Route::original: return original_route(context, request, *path);
    case Route::motion: return motion_route(context, request, *path);
    case Route::derived: return derived_route(context, request, *path);
  }
  return error_response(400, "invalid ambrisa resource path");
}

}  // namespace ambrisa::desktop::protocol
