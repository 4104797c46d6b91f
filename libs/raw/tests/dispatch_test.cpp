/*
 * Checks which decoder a raw file gets and which error text comes back when it gets none. Sample
 * files go through decode_raw_file, or through select_raw_decoder where a test brings its own
 * camera database. The decoder that comes back is then asked for its kind, metadata, XMP packet or
 * image. Each step returns a wrapped result that must be tested before it is dereferenced, and a
 * decoder that was built successfully can still refuse to decode the image.
 */
#include <gtest/gtest.h>

#include "ambrisa/raw/decoder.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

// The error text is read only when kind is empty, so rows that expect a decoder leave it blank.
struct DispatchCase {
  const char* file;
  std::optional<RawFormatKind> kind;  // the decoder built, or nullopt for an error
  const char* error;                  // text the error must contain
};

TEST(Dispatch, SignatureContainerAndMakeChooseTheDecoder) {
  // The rows separate two refusals. A make that no decoder claims, such as lower-case "canon",
  // reports that no decoder was found for it, while a known make with an unlisted model, such as
  // 'Nikon Z 99', reports an unknown camera.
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
      {"dispatch-raf-broken.bin", std::nullopt, "RAF: the file holds 92 bytes, fewer than its 104-byte header"},
      {"dispatch-ari.bin", std::nullopt, "Error: Unknown camera, model '', make: 'ARRI', mode: ''"},
      {"dispatch-qtk.bin", std::nullopt, "Error: Unknown camera, model 'QuickTake 100', make: 'Apple'"},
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
      // The outer star unwraps the result of image_count, the inner one the decoder; each file
      // here holds a single image.
      EXPECT_EQ(*(*decoder)->image_count(), 1u);
    } else {
      ASSERT_FALSE(decoder);
      // A substring search lets a row give only the telling part of a message, for example the
      // model and make without the mode that follows them.
      EXPECT_NE(decoder.error().text().find(c.error), std::string::npos) << decoder.error().text();
    }
  }
}

TEST(Dispatch, DecodersWithoutARawOperationAnswerUnsupported) {
  const RawSource source = test::source_of(test::fixture("dispatch-headerless.bin"));
  auto decoder = decode_raw_file(source);
  ASSERT_TRUE(decoder);
  // A refusal counts as unsupported, not as a damaged file, and its text must still name the
  // camera so that a user can tell which model is meant.
  auto image = (*decoder)->decode_raw_image(source, {}, false);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().is_unsupported());
  EXPECT_NE(image.error().text().find("PowerShot A610"), std::string::npos) << image.error().text();
  auto meta = (*decoder)->decode_metadata(source, {});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->model, "PowerShot A610");

  // A RAF of a camera the database does not know: the names come from the
  // camera TIFF of its embedded JPEG.
  const RawSource raf = test::source_of(test::fixture("dispatch-raf.bin"));
  auto raf_decoder = decode_raw_file(raf);
  // Unlike the unknown Nikon in the table above, an unknown RAF camera still yields a decoder. The
  // refusal comes only when the image is requested, so metadata and XMP stay readable.
  ASSERT_TRUE(raf_decoder) << raf_decoder.error().text();
  image = (*raf_decoder)->decode_raw_image(raf, {}, false);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().is_unsupported());
  EXPECT_NE(image.error().text().find("X-T99"), std::string::npos) << image.error().text();
  meta = (*raf_decoder)->decode_metadata(raf, {});
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->make, "FUJIFILM");
  EXPECT_EQ(meta->model, "X-T99");
  auto xmp = (*raf_decoder)->xmp_packet(raf, {});
  // Two levels are tested here: the call may fail, or it may succeed without a packet. The failure
  // message tells the two apart.
  ASSERT_TRUE(xmp && *xmp) << (xmp ? "no packet" : xmp.error().text());
  EXPECT_EQ(std::string((*xmp)->begin(), (*xmp)->end()), R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)");
}

TEST(Dispatch, AriCameraComesFromTheDatabase) {
  // With decode_raw_file this same sample ends in an unknown-camera error, so the test supplies a
  // database that has an entry for it.
  const test::TestCameras arri{R"([[cameras]]
make = "ARRI"
model = ""
clean_make = "ARRI"
clean_model = "ALEXA"
color_pattern = "GRBG"
whitepoint = 4095
)"};
  const RawSource source = test::source_of(test::fixture("dispatch-ari.bin"));
  auto decoder = select_raw_decoder(arri(), source);
  ASSERT_TRUE(decoder) << decoder.error().text();
  EXPECT_EQ((*decoder)->format_kind(), RawFormatKind::Ari);
  auto meta = (*decoder)->decode_metadata(source, {});
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->make, "ARRI");
  // "ALEXA" appears only as clean_model in the entry above, which proves that the name was taken
  // from the database and not from the file.
  EXPECT_EQ(meta->model, "ALEXA");
  auto image = (*decoder)->decode_raw_image(source, {}, false);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().is_unsupported());
}

TEST(Dispatch, RafContainerFaults) {
  const std::vector<std::uint8_t> good = test::read_file(test::fixture("dispatch-raf.bin"));
  // The code below reads or patches bytes 84 to 87 and 100 to 103, so the sample must reach past
  // them before any index is used.
  ASSERT_GT(good.size(), 108u);
  // Returns a copy of the good file with one big-endian 32-bit field replaced. The shift runs 24,
  // 16, 8, 0, so 0xFFFFFFF0 is stored as FF FF FF F0.
  auto with_u32 = [&](std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> f = good;
    for (int b = 0; b < 4; ++b) f[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
    return f;
  };
  const std::size_t raw_at = std::size_t{good[100]} << 24 | std::size_t{good[101]} << 16 | std::size_t{good[102]} << 8 | good[103];
  // Guarantees that cutting ten bytes into the raw-data TIFF really shortens the file.
  ASSERT_LT(raw_at + 10, good.size());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  };
  // The camera TIFF is sought 12 bytes after the stored offset: 0xFFFFFFF0 is 4294967280 and is
  // reported as 4294967292, and a stored 0 is reported as 12. The sum must not wrap at 32 bits.
  // The raw-data offset is used as it stands, so 0 is reported as 0.
  const Case cases[] = {
      {"a header cut before its offsets", std::vector<std::uint8_t>(good.begin(), good.begin() + 100), "fewer than its 104-byte header"},
      {"a camera TIFF past the end", with_u32(84, 0xFFFFFFF0u), "the camera TIFF at offset 4294967292 lies behind the end"},
      {"a raw-data TIFF past the end", with_u32(100, static_cast<std::uint32_t>(good.size())), "raw-data TIFF"},
      {"a raw-data offset to the header", with_u32(100, 0), "the raw-data TIFF at offset 0 is unreadable"},
      {"a file cut inside the raw-data TIFF", std::vector<std::uint8_t>(good.begin(), good.begin() + raw_at + 10), "raw-data TIFF"},
      {"a camera offset to the header", with_u32(84, 0), "the camera TIFF at offset 12 is unreadable: General error: TIFF: don't know marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = decode_raw_file(RawSource{c.file});
    // These faults must surface while the decoder is being chosen, before any image is requested.
    ASSERT_FALSE(decoder);
    EXPECT_NE(decoder.error().text().find(c.error), std::string::npos) << decoder.error().text();
  }
}

}  // namespace
}  // namespace ambrisa::raw
