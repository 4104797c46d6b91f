/*
 * Converts media kinds to text and back through one table, so the two directions can't disagree.
 */
#include "ambrisa/platform/media_kind.hpp"

#include <array>
#include <utility>

namespace ambrisa::platform {

namespace {

constexpr std::array<std::pair<std::string_view, MediaKind>, 4> kMediaKinds{{
    {"image", MediaKind::Image},
    {"video", MediaKind::Video},
    {"live_zevir", MediaKind::LiveZevir},
    {"raw_image", MediaKind::RawImage},
}};

}  // namespace

std::string_view media_kind_text(MediaKind kind) {
  for (const auto& [name, value] : kMediaKinds) {
    if (value == kind) return name;
  }
  // A kind without a table entry reads as "image", whereas an unknown text gives nullopt in the
  // other direction.
  return "image";
}

std::optional<MediaKind> media_kind_from_text(std::string_view text) {
  for (const auto& [name, kind] : kMediaKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

}  // namespace ambrisa::platform
