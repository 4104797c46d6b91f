/*
 * Checks how a media kind, a MIME type and an optional file name together decide the source class.
 */
#include <gtest/gtest.h>

#include "ambrisa/editing/camera_raw_source.hpp"

namespace ambrisa::editing {
namespace {

using platform::MediaKind;
using C = CameraRawSourceClass;

TEST(CameraRawSourceClass, Table) {
  // Raw and video kinds win over a JPEG type and name. Otherwise the type is matched without
  // regard to case, leading space or parameters, and a given name must have an agreeing extension.
  // A generic type can be settled by the name, as with x.tif. A name like .jpg counts as having no
  // extension.
  struct Case {
    MediaKind kind;
    std::string_view mime;
    std::optional<std::string_view> name;
    C expected;
  } cases[] = {
      {MediaKind::RawImage, "image/jpeg", "a.jpg", C::raw},
      {MediaKind::Video, "image/jpeg", "a.jpg", C::video},
      {MediaKind::Image, "image/jpeg", std::nullopt, C::rendered},
      {MediaKind::Image, "", std::nullopt, C::other},
      {MediaKind::Image, " IMAGE/JPEG; q=1", "a.JPG", C::rendered},
      {MediaKind::LiveZevir, "application/octet-stream", "x.tif", C::rendered},
      {MediaKind::Image, "image/png", "x.jpg", C::other},
      {MediaKind::Image, "image/jpeg", "x.png", C::other},
      {MediaKind::Image, "image/jpeg", "x", C::other},
      {MediaKind::Image, "image/jpeg", "/a/.jpg", C::other},
      {MediaKind::Image, "image/jpg", "x.jpg", C::other},
      {MediaKind::Image, "image/heic", "x.heic", C::other},
      {MediaKind::Image, "image/vnd.adobe.photoshop", "/photos/b.psd", C::rendered},
  };
  for (const auto& c : cases) {
    // Prints the type and name because several rows share an expected class.
    EXPECT_EQ(camera_raw_source_class(c.kind, c.mime, c.name), c.expected) << c.mime << " " << c.name.value_or("-");
  }
}

}  // namespace
}  // namespace ambrisa::editing
