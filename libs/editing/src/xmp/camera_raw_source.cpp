/*
 * Sorts a media item into video, raw, rendered or other, going by the media kind first and using
 * the MIME type and file name only when the kind is neither video nor raw.
 */
#include "ambrisa/editing/camera_raw_source.hpp"

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>

#include "ambrisa/platform/utf8.hpp"
#include "../ascii_text.hpp"

namespace ambrisa::editing {
namespace {

constexpr std::string_view rendered_types[] = {"image/jpeg", "image/pjpeg", "image/tiff", "image/x-tiff",
                                               "image/vnd.adobe.photoshop", "image/x-photoshop"};
// Types too vague to decide alone: application/octet-stream with photo.jpg is rendered, but
// without a file name it is other.
constexpr std::string_view generic_types[] = {"", "image", "application/octet-stream", "binary/octet-stream"};
constexpr std::string_view rendered_extensions[] = {"jpg", "jpeg", "tif", "tiff", "psd"};

bool listed(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

CameraRawSourceClass camera_raw_source_class(platform::MediaKind kind, std::string_view mime_type,
                                             std::optional<std::string_view> file_name) {
  if (kind == platform::MediaKind::Video) return CameraRawSourceClass::video;
  if (kind == platform::MediaKind::RawImage) return CameraRawSourceClass::raw;
  // Parameters and case do not count: "Image/JPEG; q=1" becomes image/jpeg. Without a semicolon
  // the whole string is kept.
  const std::string mime =
      ascii_lower(std::string(platform::trim_unicode_whitespace(mime_type.substr(0, mime_type.find(';')))));
  const bool rendered = listed(rendered_types, mime);
  if (!file_name) return rendered ? CameraRawSourceClass::rendered : CameraRawSourceClass::other;
  // The extension of the last component: after its last dot, unless that dot is its first character.
  const std::string name = std::filesystem::path(std::string(*file_name)).filename().native();
  const std::size_t dot = name.rfind('.');
  // Both photo and .jpg count as having no extension, and end as other even with a JPEG type.
  if (dot == std::string::npos || dot == 0) return CameraRawSourceClass::other;
  const std::string extension = name.substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return CameraRawSourceClass::other;
  if (listed(rendered_extensions, ascii_lower(extension)) && (rendered || listed(generic_types, mime))) {
    return CameraRawSourceClass::rendered;
  }
  return CameraRawSourceClass::other;
}

}  // namespace ambrisa::editing
