#pragma once
// The building blocks of development: rectangles, level normalisation,
// demosaicing methods and colour calibration.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/raw/cpu_features.hpp"
#include "ambrisa/raw/develop.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// Rectangles. "Rect{x:y, wxh, LTRB=[l, t, r, b]}".
std::string rect_text(const Rect& r);
Rect intersect_rects(const Rect& a, const Rect& b);
// The rectangle from corner (x1, y1) to (x2, y2), exclusive; the first corner
// must not lie right of or below the second.
RawResult<Rect> rect_from_points(std::size_t x1, std::size_t y1, std::size_t x2, std::size_t y2);
// What remains of a width x height image after cutting the margins (left, top,
// right, bottom); margins that meet or cross are refused.
RawResult<Rect> rect_from_margins(std::size_t width, std::size_t height, const Margins& margins);
// The existing rectangle, else the camera's crop margins applied to the image, else none.
RawResult<std::optional<Rect>> rect_or_margins(const std::optional<Rect>& existing, const Camera& camera,
                                               std::size_t width, std::size_t height);
// The rectangle's origin relative to the master's; it must lie within it.
Rect relative_to_master(const Rect& r, const Rect& master);

// The pattern of a TIFF CFAPattern value: codes 0 to 5 are R, G, B, C, M, Y,
// any other code "U" (which no pattern accepts); 4, 16, 36 or 144 codes.
RawResult<CFA> cfa_text_from_tiff(const TiffValue& value);

// 16-bit samples as 32-bit floats, value by value.
std::vector<float> samples_to_f32(std::span<const std::uint16_t> samples, PixelBuild build = cpu_pixel_build());
// The samples as floats: float data is moved out, 16-bit data converted.
std::vector<float> take_f32_samples(RawPixels& data, PixelBuild build = cpu_pixel_build());

// Level normalisation: black becomes 0.0 and white 1.0; nothing clamps the top.
void normalize_levels_cfa(std::span<float> samples, std::size_t width, std::size_t height,
                          const std::array<float, 4>& black, const std::array<float, 4>& white,
                          PixelBuild build = cpu_pixel_build());
// Leaves the samples unchanged when the lists differ in length (and says so).
bool normalize_levels_by_component(std::span<float> samples, std::span<const float> black,
                                   std::span<const float> white);
// Scales the image in place with its own levels and stores float samples with
// black 0 and white 1. Refuses a white level equal to its black level.
RawResult<void> normalize_image_levels(RawImage& image);

// Demosaicing. The mosaic is one float per photosite (`width` photosites per
// row); the region lies inside it; the pattern is shifted to its origin.
bool is_rgb_pattern(const CFA& cfa);
RgbArray mosaic_to_rgb(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region);
RawResult<RgbArray> demosaic_ppg(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region,
                                 PixelBuild build = cpu_pixel_build());
RawResult<RgbArray> demosaic_superpixel_quarter(const PixelArrayF32& mosaic, const CFA& cfa,
                                                std::span<const std::uint8_t> colors, const Rect& region);
RawResult<FourArray> demosaic_superpixel_4ch(const PixelArrayF32& mosaic, const CFA& cfa,
                                             std::span<const std::uint8_t> colors, const Rect& region);
RawResult<FourArray> demosaic_bilinear_4ch(const PixelArrayF32& mosaic, const CFA& cfa,
                                           std::span<const std::uint8_t> colors, const Rect& region,
                                           PixelBuild build = cpu_pixel_build());
RgbArray demosaic_xtrans_linear(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region);
// Each whole 6 x 6 block of the area becomes the mean of each colour's photosites.
RgbArray xtrans_superpixel(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& area);

// Colour calibration: camera colour to linear sRGB through the camera's
// XYZ-to-camera matrix (rows not filled are 0) and the white balance.
using Matrix43 = std::array<std::array<float, 3>, 4>;
using Matrix34 = std::array<std::array<float, 4>, 3>;
Matrix43 rgb_to_cam(const Matrix43& xyz2cam);
Matrix34 pseudo_inverse(const Matrix43& a);
RgbArray calibrate_rgb(const RgbArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                       PixelBuild build = cpu_pixel_build());
void calibrate_rgb_in_place(RgbArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                            PixelBuild build = cpu_pixel_build());
RgbArray calibrate_four(const FourArray& image, const std::array<float, 4>& wb, const Matrix43& xyz2cam,
                        PixelBuild build = cpu_pixel_build());

// The sRGB transfer curve on one linear value (not clamped).
float srgb_gamma(float s);

}  // namespace ambrisa::raw
