#pragma once

// The media routes without their transport: an asset's current thumbnail with
// its content tag, and its original whole or by one byte range, as a status,
// headers and body that the server writes as HTTP and the desktop serves over
// its own scheme. Blocking (catalog statements, file reads): run them off any
// event loop.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrisa/commands/error.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::commands {

struct MediaAnswer {
  unsigned status = 200;  // 200, 206 (one byte range) or 304 (not modified)
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};
using MediaResult = std::expected<MediaAnswer, CommandError>;

// The thumbnail of `tier` ("tiny", "grid" or "preview", checked by the caller)
// of an asset of the space: 304 when `if_none_match` is its tag, not_found
// when there is no current thumbnail (it is requested again).
MediaResult thumbnail_answer(const library::LibraryContext& library, const platform::Uuid& space,
                             const platform::Uuid& asset_id, const std::string& tier,
                             const std::optional<std::string>& if_none_match);

// The original of an asset of the space: whole (at most 256 MiB), or the one
// byte range of `range_header` (at most 16 MiB); `head` leaves the body empty.
MediaResult original_answer(const library::LibraryContext& library, const platform::Uuid& space,
                            const platform::Uuid& asset_id, bool head, const std::optional<std::string>& range_header);

// The media type of thumbnail bytes by their signature (WebP, JPEG, PNG, GIF,
// AVIF), else "application/octet-stream".
std::string_view thumbnail_content_type(std::string_view bytes);

// The quoted SHA-256 of the bytes in lower-case hexadecimal.
std::string thumbnail_entity_tag(std::string_view bytes);

}  // namespace ambrisa::commands
