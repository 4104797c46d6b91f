#pragma once

// From an asset of the server's space and a tier text to the bytes of its
// current thumbnail file. A thumbnail that is missing or stale (no row for the
// current original, a moved or vanished file, bytes that are no image) is
// requested again and answered as none. Blocking: run it on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::commands {

std::expected<std::optional<std::string>, ambrisa::library::LibraryError> load_current_thumbnail(
    const ambrisa::library::LibraryContext& context, const ambrisa::platform::Uuid& space,
    const ambrisa::platform::Uuid& asset_id, std::string_view tier);

// The same, with the SHA-256 of the bytes (lower-case hex) that the image
// check computed on the way, so that a caller tagging the bytes by their
// digest does not hash them a second time.
struct LoadedThumbnail {
  std::string bytes;
  std::string sha256_hex;
};
std::expected<std::optional<LoadedThumbnail>, ambrisa::library::LibraryError> load_current_thumbnail_with_digest(
    const ambrisa::library::LibraryContext& context, const ambrisa::platform::Uuid& space,
    const ambrisa::platform::Uuid& asset_id, std::string_view tier);

}  // namespace ambrisa::commands
