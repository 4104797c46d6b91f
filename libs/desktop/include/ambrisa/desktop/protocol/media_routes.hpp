#pragma once

// The media routes of the `ambrisa:` scheme over the local catalog:
//   /original/<asset id>            the original, by byte range
//   /derived/<asset id>             the WebM playback copy, by byte range
//   /motion/<asset id>              the video inside a motion photo, by byte range
//   /thumbnail/<asset id>/<tier>    the cached thumbnail, whole
// Blocking (catalog statements, file reads): run off the main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/desktop/protocol/response.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::protocol {

inline constexpr std::uint64_t kMaxRangeResponseBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxUnrangedResponseBytes = 256ull << 20;

struct MediaContext {
  std::shared_ptr<library::LibraryContext> library;  // with the catalog pool
  platform::Uuid space_id;
  std::filesystem::path cache_root;  // holds video-transcodes/
};

ProtocolResponse serve_media_protocol(const MediaContext& context, const ProtocolRequest& request);

// A binary answer: Content-Type (octet-stream when the given one holds a
// control character), Content-Length, Cache-Control, ETag, Accept-Ranges and
// Content-Range when given.
ProtocolResponse media_binary_response(std::uint16_t status, std::string_view content_type, std::string entity_tag,
                                       std::string body, std::uint64_t content_length,
                                       const std::optional<std::string>& content_range);

// `length` bytes of the file from `offset`; the system's text on failure or
// an early end.
std::expected<std::string, std::string> read_file_window(const std::filesystem::path& path, std::uint64_t offset,
                                                         std::uint64_t length);

}  // namespace ambrisa::desktop::protocol
