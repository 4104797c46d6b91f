#pragma once
// Tag numbers and the sample-data step of the DNG writer.
#include <cstdint>
#include <string>
#include <vector>

#include "ambrisa/raw/image.hpp"
#include "ambrisa/raw/tiff_writer.hpp"

namespace ambrisa::raw {

namespace dng_tags {
inline constexpr std::uint16_t kNewSubFileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258,
                               kCompression = 259, kPhotometricInterpretation = 262, kStripOffsets = 273,
                               kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279,
                               kPlanarConfiguration = 284, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324,
                               kTileByteCounts = 325, kSubIfds = 330, kSampleFormat = 339, kCfaRepeatPatternDim = 33421,
                               kCfaPattern = 33422, kExifIfd = 34665, kExifVersion = 36864, kDngVersion = 50706,
                               kDngBackwardVersion = 50707, kUniqueCameraModel = 50708, kCfaPlaneColor = 50710,
                               kCfaLayout = 50711, kBlackLevelRepeatDim = 50713, kBlackLevel = 50714,
                               kWhiteLevel = 50717, kDefaultScale = 50718, kColorMatrix1 = 50721,
                               kColorMatrix2 = 50722, kAsShotNeutral = 50728, kCalibrationIlluminant1 = 50778,
                               kCalibrationIlluminant2 = 50779, kBestQualityScale = 50780, kActiveArea = 50829,
                               kMaskedAreas = 50830;
}  // namespace dng_tags

// Uncompressed strips of whole rows; the layout comes from the environment.
TiffResult<void> write_dng_strips(const RawImage& image, IfdWriter& ifd, TiffWriter& tiff,
                                  std::vector<std::string>& warnings);
// 256 x 256 lossless-JPEG tiles of 16-bit samples, encoded in parallel.
TiffResult<void> write_dng_tiles(const RawImage& image, IfdWriter& ifd, TiffWriter& tiff, std::uint8_t predictor);

// One tile of 256 x 256 x cpp samples: rows below the image repeat the row
// above them, columns beyond its right edge repeat the row's last sample.
std::vector<std::uint16_t> dng_tile_samples(const PixelArrayU16& pixels, std::size_t cpp, std::size_t tile_x,
                                            std::size_t tile_y);

}  // namespace ambrisa::raw
