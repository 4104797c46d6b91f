#pragma once

// What kind of media an original is. The catalog stores it, the media tools
// find it, the worker and the commands pass it on: it sits here, below all of
// them, so each uses the same one.
#include <optional>
#include <string_view>

namespace ambrisa::platform {

enum class MediaKind { Image, Video, LiveZevir, RawImage };

// "image", "video", "live_zevir" and "raw_image": the stored and wire names.
[[nodiscard]] std::string_view media_kind_text(MediaKind kind);

// The kind a name stands for, matched exactly.
[[nodiscard]] std::optional<MediaKind> media_kind_from_text(std::string_view text);

}  // namespace ambrisa::platform
