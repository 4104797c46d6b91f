/*
 * Checks how mask images become files in a mask folder, and how a mask write request is read from
 * JSON. Source images are made by outside programs (Python with tifffile, and vips), handed to the
 * store functions as bytes, and the stored files are read back to compare pixel values. The stores
 * share one rule seen throughout: a file is named after its content, so storing the same mask
 * again adds no file. Refused input must leave no file behind, and the error texts are part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ambrisa/editing/mask_store.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "masks/exr_masks.hpp"
#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector, not
// an error, so a missing file shows up later as a decoding failure.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A TIFF written by an independent encoder: `array` is a numpy expression.
std::vector<std::uint8_t> tiff(const testing::TempFolder& folder, const std::string& array,
                               const std::string& options = "") {
  // The name is fixed, so each call in the same folder overwrites the TIFF of the call before; the
  // bytes are read out before returning.
  const auto path = folder / "source.tif";
  platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  // The options are pasted straight after the array expression inside the imwrite call, so a
  // non-empty value must begin with a comma.
  request.args = {"-c", "import sys, numpy as np, tifffile\ntifffile.imwrite(sys.argv[1], " + array + options + ")",
                  path.string()};
  const auto made = platform::run_process(request);
  // ASSERT macros return without a value and cannot be used in a function that returns bytes. A
  // failed run is therefore recorded here and the function goes on.
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
  return bytes_of(path);
}

// Reads a stored EXR back to one float per pixel. The reader gives four values per pixel and only
// the first is kept, which is enough for a mask with a single value per pixel.
std::vector<float> stored_values(const StoredMask& mask) {
  const auto pixels = masks::read_exr(bytes_of(mask.path), exr_mask_memory_limit);
  EXPECT_TRUE(pixels) << (pixels ? "" : pixels.error());
  std::vector<float> values;
  // The test of pixels in the loop condition keeps a failed read from being dereferenced; the
  // result is then empty and the caller's comparison fails as well.
  for (std::size_t i = 0; pixels && i < pixels->rgba.size(); i += 4) values.push_back(pixels->rgba[i]);
  return values;
}

// The folder must exist: directory_iterator throws for a missing one. Every entry counts, so a
// leftover temporary file would raise the number.
std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FloatMaskStore, FloatTiffsBecomeOneValueExrFiles) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  const auto stored = store_float_mask(masks, tiff(folder, "np.array([[0, 0.5], [1, 0.25]], np.float32)"), true, false);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->width, 2u);
  EXPECT_EQ(stored->height, 2u);
  // The blob is both the file's stem and the SHA-256 of the file's bytes, which the next check
  // confirms by hashing the stored file.
  EXPECT_EQ(stored->path, masks / (stored->blob + ".exr"));
  EXPECT_EQ(platform::sha256_file(stored->path)->sha256, stored->blob);
  EXPECT_EQ(stored_values(*stored), (std::vector<float>{0, 0.5f, 1, 0.25f}));
  // The stored file read again as an OpenEXR mask is the same mask: stored once.
  const auto again = store_float_mask(masks, bytes_of(stored->path), true, true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->blob, stored->blob);
  EXPECT_EQ(files_in(masks), 1u);
}

TEST(FloatMaskStore, ChannelReduction) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  struct Case {
    std::string array;
    std::vector<float> values;
    // Cases that leave this out let tifffile choose how to tag the channels from the array's
    // shape.
    std::string options = "";
  };
  const std::string grey_alpha = ", photometric='minisblack', planarconfig='contig', extrasamples=['unassalpha']";
  // White RGB pixels reduce to 1. In the RGBA case both pixels are opaque, so colour decides: pure
  // red gives 0.2126 and pure green 0.7152, the Rec. 709 luminance weights.
  const Case cases[] = {
      // Grey and alpha: the grey while every alpha is 1, the alpha otherwise.
      {"np.array([[[0.2, 1], [0.4, 1]]], np.float32)", {0.2f, 0.4f}, grey_alpha},
      {"np.array([[[0.2, 1], [0.4, 0.999]]], np.float32)", {1, 0.999f}, grey_alpha},
      {"np.ones((1, 2, 3), np.float32)", {1, 1}},
      {"np.array([[[1, 0, 0, 1], [0, 1, 0, 1]]], np.float32)", {0.2126f, 0.7152f}},
  };
  for (const auto& c : cases) {
    const auto stored = store_float_mask(masks, tiff(folder, c.array, c.options), true, false);
    ASSERT_TRUE(stored) << c.array << ": " << stored.error().text();
    EXPECT_EQ(stored_values(*stored), c.values) << c.array;
  }
}

TEST(FloatMaskStore, Refusals) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  const std::string normalized =
      "Float mask dimensions exceed the supported canvas budget or values are not finite normalized data in 0..1";
  // As a 32-bit float 1.0000001 rounds to the next value above 1, about 1.00000012, so the upper
  // limit is held with no tolerance.
  EXPECT_EQ(store_float_mask(masks, tiff(folder, "np.full((1, 2), 1.0000001, np.float32)"), true, false).error().text(),
            normalized);
  EXPECT_EQ(store_float_mask(masks, tiff(folder, "np.array([[np.nan]], np.float32)"), true, false).error().text(),
            normalized);
  // The image is one pixel high, so it is the length of the side that is refused here, not the
  // number of pixels.
  EXPECT_EQ(store_float_mask(masks, tiff(folder, "np.zeros((1, 16385), np.float32)"), true, false).error().text(),
            "TIFF mask dimensions exceed the supported canvas budget");
  const std::vector<std::uint8_t> junk{'n', 'o', 't'};
  // The same three bytes go down three roads. The two flags choose the decoder, as the messages
  // show: true and false means TIFF, true and true means EXR, and false and false means an
  // ordinary raster.
  EXPECT_TRUE(store_float_mask(masks, junk, true, false).error().text().starts_with("cannot decode TIFF mask: "));
  EXPECT_TRUE(store_float_mask(masks, junk, true, true).error().text().starts_with("cannot decode EXR mask raster: "));
  EXPECT_TRUE(store_float_mask(masks, junk, false, false).error().text().starts_with("cannot decode mask raster: "));
  // Nothing half-written stays behind.
  EXPECT_TRUE(!fs::exists(masks) || files_in(masks) == 0);
}

TEST(RasterMaskStore, SixteenBitPngsOnceEach) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  // A 16-bit TIFF given as a float source goes to the PNG store.
  const auto stored = store_float_mask(masks, tiff(folder, "np.array([[0, 65535, 32768]], np.uint16)"), true, false);
  ASSERT_TRUE(stored) << stored.error().text();
  // Whole-number samples keep the PNG form even though the caller named a float source, so the
  // extension depends on the decoded data and not on the flag alone.
  EXPECT_EQ(stored->path, masks / (stored->blob + ".png"));
  EXPECT_EQ(stored->width, 3u);
  // The PNG read again is the same mask.
  const auto again = store_raster_mask(masks, bytes_of(stored->path), std::pair{3u, 1u});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->blob, stored->blob);
  EXPECT_EQ(files_in(masks), 1u);
  // The pair is the width and height the caller expects. The stored mask is 3x1, so asking for 4x1
  // is an error; the mask is not scaled to fit.
  EXPECT_EQ(store_raster_mask(masks, bytes_of(stored->path), std::pair{4u, 1u}).error().text(),
            "mask dimensions 3x1 do not match requested 4x1");
}

// A PNG made by vips from a portable grey or RGBA map of the given samples.
std::vector<std::uint8_t> png_of(const testing::TempFolder& folder, const std::string& header,
                                 const std::vector<std::uint8_t>& samples) {
  // The header's magic number picks the extension: P7 is a PAM map with named channels, anything
  // else is taken as a plain grey PGM map.
  const auto map = folder / (header.starts_with("P7") ? "source.pam" : "source.pgm");
  {
    // The inner block closes the stream, which flushes the map to disk before vips opens it.
    std::ofstream out(map, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
  }
  const auto path = folder / "source.png";
  platform::ProcessRequest request;
  request.program = "/usr/bin/vips";
  request.args = {"copy", map.string(), path.string()};
  const auto made = platform::run_process(request);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
  return bytes_of(path);
}

TEST(ManagedMaskStore, PngCoverageBecomesOneValueExrFiles) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  struct Case {
    std::string what;
    std::string header;
    std::vector<std::uint8_t> samples;
    std::vector<float> values;
  };
  // Samples are divided by the largest value of their depth, so 51 of 255 gives 0.2. Sixteen-bit
  // samples in a PGM map have the high byte first, so 0x80 0x00 is 32768. In the RGBA case the
  // colours are white then black, but only the alphas 0 and 255 reach the mask.
  const Case cases[] = {
      {"8-bit grey", "P5\n4 1\n255\n", {0, 51, 255, 128}, {0, 0.2f, 1, 128.0f / 255.0f}},
      {"16-bit grey", "P5\n3 1\n65535\n", {0x00, 0x00, 0xff, 0xff, 0x80, 0x00}, {0, 1, 32768.0f / 65535.0f}},
      // Some pixel not opaque: the alpha is the coverage.
      {"RGBA", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       {255, 255, 255, 0, 0, 0, 0, 255},
       {0, 1}},
  };
  for (const auto& c : cases) {
    const auto stored = store_managed_mask(masks, png_of(folder, c.header, c.samples));
    ASSERT_TRUE(stored) << c.what << ": " << stored.error().text();
    EXPECT_EQ(stored->path, masks / (stored->blob + ".exr")) << c.what;
    EXPECT_EQ(platform::sha256_file(stored->path)->sha256, stored->blob) << c.what;
    EXPECT_EQ(stored->width, c.values.size()) << c.what;
    EXPECT_EQ(stored->height, 1u) << c.what;
    EXPECT_EQ(stored_values(*stored), c.values) << c.what;
  }
  // The same coverage again is the same file; no temporary file stays behind.
  const auto first = store_managed_mask(masks, png_of(folder, cases[0].header, cases[0].samples));
  ASSERT_TRUE(first) << first.error().text();
  // The three cases have different coverage and make three files; the fourth store repeats the
  // first case and must add none.
  EXPECT_EQ(files_in(masks), std::size(cases));
}

TEST(ManagedMaskStore, Refusals) {
  const testing::TempFolder folder;
  const auto masks = folder / "masks";
  const auto wide = folder / "wide.png";
  platform::ProcessRequest request;
  request.program = "/usr/bin/vips";
  request.args = {"black", wide.string(), "16385", "1"};
  const auto made = platform::run_process(request);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
  // A PNG that is too wide is refused with the float mask message, while bytes that are no image
  // at all get the raster decoding message below.
  EXPECT_EQ(store_managed_mask(masks, bytes_of(wide)).error().text(),
            "Float mask dimensions exceed the supported canvas budget or values are not finite normalized data in 0..1");
  const std::vector<std::uint8_t> junk{'n', 'o', 't'};
  EXPECT_TRUE(store_managed_mask(masks, junk).error().text().starts_with("cannot decode mask raster: "));
  // There is no existence test here, so the folder must be there even though both stores were
  // refused.
  EXPECT_EQ(files_in(masks), 0u);
}

TEST(MaskWriteRequest, ObjectOrFourValueArray) {
  // Keys may come in any order, and the unknown key is ignored.
  const auto object = read_mask_write_request(
      nlohmann::json::parse(R"({"pngBase64":"iVBO","height":2,"assetId":"a","width":3,"other":true})"));
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->asset_id, "a");
  EXPECT_EQ(object->width, 3u);
  EXPECT_EQ(object->height, 2u);
  EXPECT_EQ(object->png_base64, "iVBO");
  // The array form has no keys, so position decides: asset id, width, height, PNG text.
  const auto array = read_mask_write_request(nlohmann::json::parse(R"(["a",3,2,"iVBO"])"));
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->width, 3u);
  EXPECT_EQ(array->png_base64, "iVBO");
  const auto short_array = read_mask_write_request(nlohmann::json::parse(R"(["a",3,2])"));
  ASSERT_FALSE(short_array);
  // The message names the expected struct and its length, so that wording has to stay when the
  // reader changes.
  EXPECT_NE(short_array.error().text().find("struct RapidMaskWriteRequest with 4 elements"), std::string::npos)
      << short_array.error().text();
  const auto missing = read_mask_write_request(nlohmann::json::parse(R"({"assetId":"a","width":3,"height":2})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("pngBase64"), std::string::npos) << missing.error().text();
  // A negative width is refused, not wrapped into a large unsigned number.
  EXPECT_FALSE(read_mask_write_request(nlohmann::json::parse(R"({"assetId":"a","width":-1,"height":2,"pngBase64":""})")));
}

}  // namespace
}  // namespace ambrisa::editing
