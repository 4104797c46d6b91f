#pragma once

#include <optional>
#include <string_view>

#include "ambrisa/platform/media_kind.hpp"

namespace ambrisa::editing {

// How Camera Raw treats an asset's development settings: a RAW file, a
// rendered JPEG, TIFF or Photoshop file (white balance as a relative shift),
// any other image, or a video.
enum class CameraRawSourceClass { raw, rendered, other, video };

// The class from the catalog's facts alone: media kind, MIME type (empty when
// unknown) and the file's name; no file is read.
CameraRawSourceClass camera_raw_source_class(platform::MediaKind kind, std::string_view mime_type,
                                             std::optional<std::string_view> file_name);

}  // namespace ambrisa::editing
