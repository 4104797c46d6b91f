/*
 * Builds the HTTP answers for an asset's thumbnail and its original: status, headers and body, or
 * a command error. thumbnail_answer takes the bytes and their digest from the loader and compares
 * the digest with the client's tag. original_answer resolves the file, settles the span by
 * parse_byte_range or the whole-file limit, reads just that span and then sets the headers from
 * it. Bodies are held whole in memory, so the two size limits also bound what one original can
 * take up.
 */
#include "ambrisa/commands/media/media_answers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "ambrisa/commands/media/byte_range.hpp"
#include "ambrisa/commands/media/original_source.hpp"
#include "ambrisa/commands/media/thumbnail_loader.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::commands {
namespace {

using ambrisa::library::LibraryError;
using ambrisa::library::ResolvedOriginal;
using ambrisa::platform::Uuid;

// A longer range is shortened to 16 MiB, not refused; Content-Range tells the client which part it
// got.
constexpr std::uint64_t kLargestRangeAnswer = 16ull * 1024 * 1024;
// Above 256 MiB a request without a range is refused with RangeRequired; a file of exactly that
// size is still answered whole.
constexpr std::uint64_t kLargestWholeAnswer = 256ull * 1024 * 1024;

// Tab is allowed, other control characters and DEL are not, since a line break in a value would
// end the header early. The bytes are read as unsigned because those from 0x80 up could otherwise
// be negative and fail the test for control characters.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Exactly `length` bytes of the file from `start`, or the failure's text.
std::expected<std::string, std::string> read_span(const std::filesystem::path& path, std::uint64_t start,
                                                  std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::string buffer(length, '\0');
  std::uint64_t done = 0;
  std::string failure;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    const ssize_t got = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = path.string() + ": " + std::strerror(errno);
      break;
    }
    // The file ended before `length` bytes were read; failing here keeps a short body from going
    // out under a longer Content-Length.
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

// start and end are both inclusive, so 0 and 0 fit an empty file as well as a one-byte one; length
// tells them apart.
struct SelectedSpan {
  unsigned status = 200;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
};

}  // namespace

MediaResult thumbnail_answer(const ambrisa::library::LibraryContext& library, const Uuid& space, const Uuid& asset_id,
                             const std::string& tier, const std::optional<std::string>& if_none_match) {
  auto loaded = load_current_thumbnail_with_digest(library, space, asset_id, tier);
  if (!loaded) return std::unexpected(library_failure(loaded.error()));
  if (!*loaded) return std::unexpected(command_errors::NotFound{"thumbnail not found"});
  std::string bytes = std::move((*loaded)->bytes);

  // The digest of these very bytes, computed for this request by the loader's image check.
  std::string tag = "\"" + (*loaded)->sha256_hex + "\"";
  // Only an exact match of the whole header, quotes included, gives 304; any other value gets the
  // full body.
  if (if_none_match && *if_none_match == tag) {
    MediaAnswer not_modified;
    not_modified.status = 304;
    return not_modified;
  }
  MediaAnswer response;
  response.headers.emplace_back("Content-Type", std::string(thumbnail_content_type(bytes)));
  response.headers.emplace_back("Cache-Control", "private, max-age=300, must-revalidate");
  response.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  response.headers.emplace_back("ETag", std::move(tag));
  response.body = std::move(bytes);
  return response;
}

MediaResult original_answer(const ambrisa::library::LibraryContext& library, const Uuid& space, const Uuid& asset_id,
                            bool head, const std::optional<std::string>& range_header) {
  auto resolved = resolve_space_original(library, space, asset_id);
  if (!resolved) {
    using Kind = LibraryError::Kind;
    switch (resolved.error().kind) {
      case Kind::PathEscapedRoot: return std::unexpected(command_errors::Forbidden{"source escaped its library root"});
      case Kind::SourceChangedBeforeRescan:
        return std::unexpected(command_errors::Conflict{"source changed; rescan required"});
      default: return std::unexpected(library_failure(resolved.error()));
    }
  }
  if (!*resolved) return std::unexpected(command_errors::NotFound{"original not found"});
  const ResolvedOriginal& original = **resolved;
  const std::uint64_t total = original.byte_length;

  SelectedSpan span;
  const ByteRange range = parse_byte_range(range_header, total, kLargestRangeAnswer);
  if (std::holds_alternative<RangeUnsatisfiable>(range)) {
    return std::unexpected(command_errors::RangeNotSatisfiable{total});
  } else if (const auto* bytes = std::get_if<ByteSpan>(&range)) {
    // Both ends are inclusive, hence the + 1: 0-16777215 is 16777216 bytes.
    span = {206, bytes->first, bytes->last, bytes->last - bytes->first + 1};
  } else if (total > kLargestWholeAnswer) {
    return std::unexpected(command_errors::RangeRequired{"original requires a byte range"});
  } else {
    span = {200, 0, total == 0 ? 0 : total - 1, total};
  }

  std::string body;
  // A HEAD request skips the read but gets the same status and headers as a successful GET,
  // Content-Length included. An empty file has nothing to read either.
  if (!head && span.length != 0) {
    // The first test keeps start + length from wrapping in the second.
    if (span.start > std::numeric_limits<std::uint64_t>::max() - span.length || span.start + span.length > total) {
      return std::unexpected(command_errors::Library{"byte span lies beyond the original's recorded length"});
    }
    auto read = read_span(original.path, span.start, span.length);
    if (!read) return std::unexpected(command_errors::Library{read.error()});
    body = std::move(*read);
  }

  std::string tag = "\"" + original.original_blob_hash + "\"";
  if (!valid_header_value(tag)) return std::unexpected(command_errors::InvalidRequest{"original ETag is invalid"});
  MediaAnswer response;
  response.status = span.status;
  // An empty or unusable media type falls back to a generic one, while an unusable hash above
  // fails the whole answer.
  const bool usable_type = !original.mime_type.empty() && valid_header_value(original.mime_type);
  response.headers.emplace_back("Content-Type", usable_type ? original.mime_type : "application/octet-stream");
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
  response.headers.emplace_back("ETag", std::move(tag));
  response.headers.emplace_back("Content-Length", std::to_string(span.length));
  if (span.status == 206) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                                             std::to_string(total));
  }
  response.body = std::move(body);
  return response;
}

std::string_view thumbnail_content_type(std::string_view bytes) {
  // substr throws when the offset lies beyond the end, so the tests at offsets 4 and 8 come after
  // a check for 12 bytes. Offset 0 is valid even for empty input, which ends as
  // application/octet-stream.
  auto at = [&](std::size_t offset, std::string_view magic) { return bytes.substr(offset).starts_with(magic); };
  if (bytes.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && at(4, "ftyp") && (at(8, "avif") || at(8, "avis"))) return "image/avif";
  return "application/octet-stream";
}

// Hashes the bytes itself, while thumbnail_answer puts the loader's digest between the same
// quotes.
std::string thumbnail_entity_tag(std::string_view bytes) { return "\"" + platform::sha256_hex(bytes) + "\""; }

}  // namespace ambrisa::commands
