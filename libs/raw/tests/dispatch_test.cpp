#include <gtest/gtest.h>

#include "ambrisa/raw/decoder.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

struct DispatchCase {
  const char* file;
  std::optional<RawFormatKind> kind;  // the decoder built, or nullopt for an error
  const char* error;                  // text the error must contain
};

TEST(Dispatch, SignatureContainerAndMakeChooseTheDecoder) {
  const DispatchCase cases[] = {
      {"dispatch-canon.tif", RawFormatKind::Cr2, ""},
      {"dispatch-canon-spaces.tif", RawFormatKind::Cr2, ""},
      {"dispatch-canon-lower.tif", std::nullopt, "Error: Couldn't find a decoder for make \"canon\", model 'Canon EOS 40D', make: 'canon', mode: ''"},
      {"dispatch-nikon-corp.tif", RawFormatKind::Nef, ""},
      {"dispatch-nikon-unknown.tif", std::nullopt, "Error: Unknown camera, model 'Nikon Z 99', make: 'Nikon', mode: ''"},
      {"dispatch-dng-kodak.tif", RawFormatKind::Dng, ""},
      {"dispatch-dcs560c.tif", std::nullopt, "Unknown camera, model 'DCS560C', make: 'Kodak'"},
      {"dispatch-camera-library.tif", std::nullopt, "Couldn't find tag TiffCommonTag::Xmp"},
      {"dispatch-no-make.tif", std::nullopt, "Error: No decoder found, model '', make: '', mode: ''"},
      {"dispatch-olympus-highres.tif", RawFormatKind::Orf, ""},
      {"dispatch-mrw-broken.bin", std::nullopt, "Failed to decode image"},
      {"dispatch-raf.bin", RawFormatKind::Raf, ""},
      {"dispatch-ari.bin", RawFormatKind::Ari, ""},
      {"dispatch-qtk.bin", RawFormatKind::Qtk, ""},
      {"dispatch-ciff.bin", std::nullopt, "Couldn't find tag CiffTag::MakeModel"},
      {"dispatch-crw.crw", RawFormatKind::Crw, ""},
      {"dispatch-crw-make-only.crw", std::nullopt, "CRW: MakeModel tag needs to have 2 strings"},
      {"dispatch-cr3.cr3", std::nullopt, "Error: Unknown camera, model 'Canon EOS 40D', make: 'Canon', mode: 'raw'"},
      {"dispatch-x3f.bin", RawFormatKind::X3f, ""},
      {"dispatch-empty.bin", std::nullopt, "No decoder found"},
      {"dispatch-three.bin", std::nullopt, "No decoder found"},
      {"dispatch-konica.jpg", std::nullopt, "Unknown camera, model 'DiMAGE A2', make: 'Konica Minolta Photo Imaging, Inc.'"},
      {"dispatch-other.jpg", std::nullopt, "No decoder found"},
      {"dispatch-headerless.bin", RawFormatKind::Nkd, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const RawSource source = test::source_of(test::fixture(c.file));
    auto decoder = decode_raw_file(source);
    if (c.kind) {
      ASSERT_TRUE(decoder) << decoder.error().text();
      EXPECT_EQ((*decoder)->format_kind(), *c.kind);
      EXPECT_EQ(*(*decoder)->image_count(), 1u);
    } else {
      ASSERT_FALSE(decoder);
      EXPECT_NE(decoder.error().text().find(c.error), std::string::npos) << decoder.error().text();
    }
  }
}

TEST(Dispatch, DecodersWithoutARawOperationAnswerUnsupported) {
  const RawSource source = test::source_of(test::fixture("dispatch-headerless.bin"));
  auto decoder = decode_raw_file(source);
  ASSERT_TRUE(decoder);
  auto image = (*decoder)->decode_raw_image(source, {}, false);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().is_unsupported());
  EXPECT_NE(image.error().text().find("PowerShot A610"), std::string::npos) << image.error().text();
  auto meta = (*decoder)->decode_metadata(source, {});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->model, "PowerShot A610");
}

}  // namespace
}  // namespace ambrisa::raw
