/*
 * Serves thumbnails and originals from disk, with the caching, tag and range headers that go with
 * them. A handler checks the bearer token first, then the path parameters, then the library
 * handle, and only after that spawns a task on the blocking executor. There serve_thumbnail or
 * serve_original does the database and file work and builds the complete response in memory. The
 * tasks own copies of their inputs, and failures come back as error responses made from a
 * ServerError.
 */
#include "media_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "bearer.hpp"
#include "media_byte_range.hpp"
#include "media_original_source.hpp"
#include "media_thumbnail_loader.hpp"
#include "server_error.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
using ambrisa::library::LibraryError;
using ambrisa::library::ResolvedOriginal;
using ambrisa::platform::Uuid;

// Given to parse_byte_range as the limit for one partial answer, 16,777,216 bytes.
constexpr std::uint64_t kLargestRangeAnswer = 16ull * 1024 * 1024;
// An original of exactly this size, 268,435,456 bytes, is still sent whole; one byte more needs a
// Range header. The limit matters because read_span holds the entire answer in one string.
constexpr std::uint64_t kLargestWholeAnswer = 256ull * 1024 * 1024;

HttpResponse error_response(ServerError error) { return server_error_response(std::move(error)); }

// Visible ASCII and tab only; anything else is treated as if the header were absent.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const HttpRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (value && !visible_ascii(*value)) return std::nullopt;
  return value;
}

// Looser than visible_ascii: bytes from 0x80 up are allowed, while control characters other than
// tab are not, so a stored value cannot carry a line break into the headers. The loop variable
// must be unsigned, or those high bytes would compare as negative and be refused.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<Uuid> parse_asset_id(const RouteContext& context) {
  auto parsed = Uuid::parse(context.params.at("asset_id"));
  if (!parsed) return std::nullopt;
  return *parsed;
}

ServerError library_failure(const LibraryError& error) { return server_errors::Library{error.message()}; }

// Exactly `length` bytes of the file from `start`, or the failure's text.
std::expected<std::string, std::string> read_span(const std::filesystem::path& path, std::uint64_t start,
                                                  std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::string buffer(length, '\0');
  std::uint64_t done = 0;
  std::string failure;
  // pread may return less than asked, so the loop goes on from where it stopped: with length 100
  // and a first read of 60, the next call asks for 40 bytes at start + 60. An interrupted call is
  // simply repeated. Failures leave by break rather than return so that the descriptor is closed
  // below.
  while (done < length) {
    const ssize_t got = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = path.string() + ": " + std::strerror(errno);
      break;
    }
    // The file is shorter than the caller was told. That must be a failure, because a short body
    // would not match the Content-Length that serve_original sends.
    if (got == 0) {
      failure = path.string() + ": the file ended after " + std::to_string(done) + " of " + std::to_string(length) +
                " bytes";
      break;
    }
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(failure);
  return buffer;
}

// start and end are both inclusive, as Content-Range writes them. length is kept apart because an
// empty file and a one-byte file both have start 0 and end 0.
struct SelectedSpan {
  unsigned status = 200;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
};

// The loader's answer as a response. Blocking.
HttpResponse serve_thumbnail(const ambrisa::library::LibraryContext& library, const Uuid& space, const Uuid& asset_id,
                             const std::string& tier, const std::optional<std::string>& if_none_match) {
  auto loaded = load_current_thumbnail(library, space, asset_id, tier);
  if (!loaded) return error_response(library_failure(loaded.error()));
  // The loader also gives an empty result when it has just asked for the thumbnail to be made, so
  // a client can see "not found" now and get the image on a later request.
  if (!*loaded) return error_response(server_errors::NotFound{"thumbnail not found"});
  std::string bytes = std::move(**loaded);

  std::string tag = thumbnail_entity_tag(bytes);
  // The tag comes from the bytes themselves, so the file has to be loaded and hashed even when the
  // answer is a 304 without a body.
  if (if_none_match && *if_none_match == tag) {
    HttpResponse not_modified;
    not_modified.status = 304;
    return not_modified;
  }
  HttpResponse response;
  response.add_header("Content-Type", std::string(thumbnail_content_type(bytes)));
  response.add_header("Cache-Control", "private, max-age=300, must-revalidate");
  response.add_header("Content-Length", std::to_string(bytes.size()));
  response.add_header("ETag", std::move(tag));
  response.body = std::move(bytes);
  return response;
}

// The resolved original, whole or one span of it, as a response. Blocking.
HttpResponse serve_original(const ambrisa::library::LibraryContext& library, const Uuid& space, const Uuid& asset_id,
                            bool head, const std::optional<std::string>& range_header) {
  auto resolved = resolve_space_original(library, space, asset_id);
  if (!resolved) {
    using Kind = LibraryError::Kind;
    // These two kinds get their own status and a fixed text; the others go out as a Library error
    // with the library's message.
    switch (resolved.error().kind) {
      case Kind::PathEscapedRoot: return error_response(server_errors::Forbidden{"source escaped its library root"});
      case Kind::SourceChangedBeforeRescan:
        return error_response(server_errors::Conflict{"source changed; rescan required"});
      default: return error_response(library_failure(resolved.error()));
    }
  }
  if (!*resolved) return error_response(server_errors::NotFound{"original not found"});
  const ResolvedOriginal& original = **resolved;
  const std::uint64_t total = original.byte_length;

  SelectedSpan span;
  // The order of the cases matters: the size limit for whole answers is tested only when no span
  // was selected, so a large original stays reachable through ranges.
  const ByteRange range = parse_byte_range(range_header, total, kLargestRangeAnswer);
  if (std::holds_alternative<RangeUnsatisfiable>(range)) {
    return error_response(server_errors::RangeNotSatisfiable{total});
  } else if (const auto* bytes = std::get_if<ByteSpan>(&range)) {
    // The last byte is included, hence the + 1: first 0 and last 99 of 1000 give length 100 and
    // "bytes 0-99/1000".
    span = {206, bytes->first, bytes->last, bytes->last - bytes->first + 1};
  } else if (total > kLargestWholeAnswer) {
    return error_response(server_errors::RangeRequired{"original requires a byte range"});
  } else {
    // An empty original needs the test on total, since 0 - 1 would wrap around to the largest
    // 64-bit value.
    span = {200, 0, total == 0 ? 0 : total - 1, total};
  }

  std::string body;
  // HEAD goes through the same range and size decisions as GET but reads nothing, and an empty
  // span needs no file access either.
  if (!head && span.length != 0) {
    // The first comparison rules out overflow, so the sum in the second is exact.
    if (span.start > std::numeric_limits<std::uint64_t>::max() - span.length || span.start + span.length > total) {
      return error_response(server_errors::Library{"byte span lies beyond the original's recorded length"});
    }
    auto read = read_span(original.path, span.start, span.length);
    if (!read) return error_response(server_errors::Library{read.error()});
    body = std::move(*read);
  }

  std::string tag = "\"" + original.original_blob_hash + "\"";
  if (!valid_header_value(tag)) return error_response(server_errors::InvalidRequest{"original ETag is invalid"});
  HttpResponse response;
  response.status = span.status;
  // An unusable media type is replaced rather than refused, unlike the tag above, for which there
  // is no substitute.
  const bool usable_type = !original.mime_type.empty() && valid_header_value(original.mime_type);
  response.add_header("Content-Type", usable_type ? original.mime_type : "application/octet-stream");
  response.add_header("Accept-Ranges", "bytes");
  response.add_header("Cache-Control", "private, max-age=31536000, immutable");
  response.add_header("ETag", std::move(tag));
  // Taken from the span and not from body, so a HEAD answer states the size that GET would send.
  response.add_header("Content-Length", std::to_string(span.length));
  if (span.status == 206) {
    response.add_header("Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                                             std::to_string(total));
  }
  response.body = std::move(body);
  return response;
}

std::optional<std::string> header_copy(const HttpRequest& request, std::string_view name) {
  auto value = visible_header(request, name);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

}  // namespace

std::string_view thumbnail_content_type(std::string_view bytes) {
  // substr throws when the offset lies past the end. Offset 0 is valid even for empty input, but
  // the checks at 4 and 8 depend on the size test that stands before them.
  auto at = [&](std::size_t offset, std::string_view magic) { return bytes.substr(offset).starts_with(magic); };
  if (bytes.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && at(4, "ftyp") && (at(8, "avif") || at(8, "avis"))) return "image/avif";
  return "application/octet-stream";
}

std::string thumbnail_entity_tag(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Each byte gives two digits, high half first, so 0x3f becomes "3f". With the 32 bytes of
  // SHA-256 and the two quotes the tag has 66 characters.
  for (unsigned int i = 0; i < size; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0x0f]);
  }
  tag.push_back('"');
  return tag;
}

asio::awaitable<HttpResponse> media_thumbnail(RouteContext& context) {
  if (!request_has_bearer(context.request.headers, context.state.api_token)) {
    co_return error_response(server_errors::Unauthorized{});
  }
  const std::string tier = context.params.at("tier");
  if (tier != "tiny" && tier != "grid" && tier != "preview") {
    co_return error_response(server_errors::InvalidRequest{"invalid thumbnail tier"});
  }
  const auto asset_id = parse_asset_id(context);
  if (!asset_id) co_return error_response(server_errors::InvalidRequest{"assetId must be a UUID"});
  auto library = context.state.library_context;
  if (!library) co_return error_response(server_errors::Library{"the library context is not available"});
  // The captures live in the closure, not in the coroutine's frame. Passing the closure itself to
  // co_spawn, instead of the awaitable from calling it, lets Asio keep it alive until the
  // coroutine ends.
  auto task = [library, space = context.state.space, id = *asset_id, tier,
               sent = header_copy(context.request, "if-none-match")]() -> asio::awaitable<HttpResponse> {
    co_return serve_thumbnail(*library, space, id, tier, sent);
  };
  co_return co_await asio::co_spawn(context.blocking, std::move(task), asio::use_awaitable);
}

asio::awaitable<HttpResponse> media_original(RouteContext& context) {
  if (!request_has_bearer(context.request.headers, context.state.api_token)) {
    co_return error_response(server_errors::Unauthorized{});
  }
  const auto asset_id = parse_asset_id(context);
  if (!asset_id) co_return error_response(server_errors::InvalidRequest{"assetId must be a UUID"});
  auto library = context.state.library_context;
  if (!library) co_return error_response(server_errors::Library{"the library context is not available"});
  // The range is copied as text and parsed only in serve_original, because its meaning depends on
  // the original's length, which is known after the lookup there.
  auto task = [library, space = context.state.space, id = *asset_id, head = context.request.method == "HEAD",
               range = header_copy(context.request, "range")]() -> asio::awaitable<HttpResponse> {
    co_return serve_original(*library, space, id, head, range);
  };
  co_return co_await asio::co_spawn(context.blocking, std::move(task), asio::use_awaitable);
}

}  // namespace corbrin
