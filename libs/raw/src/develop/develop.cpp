// The development pipeline: levels, demosaicing, calibration, crop and the
// transfer curve, always in this order, each when its step is requested.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {

namespace {

using Working = std::variant<PixelArrayF32, RgbArray, FourArray>;

// Turns interleaved samples into pixels of N values. Missing samples leave zero pixels at the end,
// and surplus ones are ignored.
template <std::size_t N>
ColorArray<N> group_pixels(const std::vector<float>& samples, std::size_t width, std::size_t height) {
  ColorArray<N> out = ColorArray<N>::zeros(width, height);
  // Whole pixels only: with N = 3, ten samples fill three pixels and the tenth is dropped.
  const std::size_t pixels = std::min(width * height, samples.size() / N);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < N; ++k) out.data[i][k] = samples[i * N + k];
  }
  return out;
}

// Counts the colour codes that occur in a 48 x 48 window, which spans at least one full period of
// a pattern up to 48 photosites wide and high.
std::size_t distinct_colors(const CFA& cfa) {
  std::set<std::uint8_t> seen;
  for (std::size_t y = 0; y < 48; ++y) {
    for (std::size_t x = 0; x < 48; ++x) seen.insert(cfa.color_at(y, x));
  }
  return seen.size();
}

std::string format_list(std::span<const float> values) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << ']';
  return out.str();
}

std::string dim_text(std::size_t w, std::size_t h) {
  return "Dim { w: " + std::to_string(w) + ", h: " + std::to_string(h) + " }";
}

// The area must lie inside the input, since nothing here checks bounds; crop ensures it by
// intersecting first. Rows go to separate parts of the output, so they can be copied in parallel.
template <std::size_t N>
ColorArray<N> crop_array(const ColorArray<N>& in, const Rect& area) {
  ColorArray<N> out = ColorArray<N>::zeros(area.width, area.height);
  tbb::parallel_for(std::size_t{0}, area.height, [&](std::size_t y) {
    std::copy_n(in.data.begin() + static_cast<std::ptrdiff_t>((area.y + y) * in.width + area.x), area.width,
                out.data.begin() + static_cast<std::ptrdiff_t>(y * area.width));
  });
  return out;
}

// One-channel counterpart of crop_array, with the same precondition on the area.
PixelArrayF32 crop_mono(const PixelArrayF32& in, const Rect& area) {
  PixelArrayF32 out{std::vector<float>(area.width * area.height), area.width, area.height, true};
  tbb::parallel_for(std::size_t{0}, area.height, [&](std::size_t y) {
    std::copy_n(in.data.begin() + static_cast<std::ptrdiff_t>((area.y + y) * in.width + area.x), area.width,
                out.data.begin() + static_cast<std::ptrdiff_t>(y * area.width));
  });
  return out;
}

// Scales a coordinate and truncates it: 101 at ratio 0.25 gives 25. The negated comparison sends
// NaN as well as zero and negative products to 0.
std::size_t scaled(std::size_t v, float ratio) {
  const float s = static_cast<float>(v) * ratio;
  if (!(s > 0.0f)) return 0;
  // As a float this constant rounds to 2^64, the first value that no longer fits, and casting such
  // a value would be undefined.
  if (s >= 18446744073709551615.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(s);
}

// Replaces the one-channel working image by a colour image, choosing the method from the pattern
// and the mode. Images without a CFA, already in colour or with an invalid pattern pass through as
// a success; an error comes only from the methods that return a RawResult.
RawResult<void> demosaic(const DevelopParams& params, const RawImage& raw, Working& working,
                         std::vector<std::string>& log) {
  const auto* cfa_image = std::get_if<PhotometricCfa>(&raw.photometric);
  if (cfa_image == nullptr) return {};
  const CFA& cfa = cfa_image->config.cfa;
  const auto& colors = cfa_image->config.colors;
  const bool rgb = is_rgb_pattern(cfa);
  log.push_back("Demosaicing check for '" + raw.camera.clean_make + " " + raw.camera.clean_model + "': CFA name='" +
                cfa.name + "', width=" + std::to_string(cfa.width) + ", height=" + std::to_string(cfa.height) +
                ", is_rgb=" + (rgb ? "true" : "false"));
  auto* mono = std::get_if<PixelArrayF32>(&working);
  if (mono == nullptr || !cfa.is_valid()) return {};
  // With the active area as region, the demosaiced image has its origin at that area's corner,
  // which crop has to allow for.
  Rect region{0, 0, mono->width, mono->height};
  if (params.has(DevelopStep::UseActiveArea) && raw.active_area) region = *raw.active_area;
  const bool quality = params.demosaic_mode == DemosaicMode::Quality;
  // This test must come before the plain RGB branch, which would otherwise take 6 x 6 RGB patterns
  // too.
  if (rgb && cfa.width == 6 && cfa.height == 6) {
    log.push_back("X-Trans pattern (6x6) detected. Applying X-Trans demosaicing (" +
                  std::string(demosaic_mode_name(params.demosaic_mode)) + ").");
    // The result is complete before the assignment destroys the samples mono points to, so mono
    // must not be used afterwards. The same holds for the branches below.
    working = quality ? demosaic_xtrans_linear(*mono, cfa, region) : xtrans_superpixel(*mono, cfa, region);
  } else if (rgb) {
    log.push_back("RGB Bayer-like pattern detected. Applying Bayer demosaicing.");
    auto out = quality ? demosaic_ppg(*mono, cfa, region) : demosaic_superpixel_quarter(*mono, cfa, colors, region);
    if (!out) return std::unexpected(out.error());
    working = std::move(*out);
  } else if (distinct_colors(cfa) == 4) {
    log.push_back("4-Color pattern detected. Applying 4-channel demosaicing.");
    auto out = quality ? demosaic_bilinear_4ch(*mono, cfa, colors, region) : demosaic_superpixel_4ch(*mono, cfa, colors, region);
    if (!out) return std::unexpected(out.error());
    working = std::move(*out);
  } else {
    log.push_back("Unsupported CFA pattern '" + cfa.name + "' for demosaicing. Passing through without demosaicing.");
  }
  return {};
}

// Builds the camera matrix and gains, then converts the working image. Unusable matrices are
// logged and skipped rather than reported as errors, and a one-channel image stays unchanged.
void calibrate(const DevelopParams& params, const RawImage& raw, Working& working, std::vector<std::string>& log) {
  const auto& table = raw.camera.color_matrix;
  auto entry = table.find(Illuminant::D65);
  if (entry == table.end()) {
    if (table.empty()) {
      log.push_back("Illuminant matrix D65 not found and no fallback available. Skipping calibration.");
      return;
    }
    // Without a D65 matrix the first one in the table is used, whatever its illuminant.
    entry = table.begin();
  }
  const auto& matrix = entry->second;
  // Up to four rows of three values fit Matrix43. Nine values fill three rows and leave the fourth
  // at zero; ten would end in a partial row and are refused.
  if (matrix.size() % 3 != 0 || matrix.size() > 12) {
    log.push_back("Color matrix found but has invalid length. Skipping calibration.");
    return;
  }
  Matrix43 xyz2cam{};
  for (std::size_t i = 0; i < matrix.size(); ++i) xyz2cam[i / 3][i % 3] = matrix[i];
  std::array<float, 4> wb = raw.wb_coeffs;
  // NaN in the first coefficient marks an unknown white balance, as dng_white_balance returns it.
  // Gains of 1 then keep NaN from spreading over the image.
  if (std::isnan(wb[0]) || !params.has(DevelopStep::ApplyWhiteBalance)) wb = {1.0f, 1.0f, 1.0f, 1.0f};
  std::ostringstream rows;
  rows << '[';
  for (std::size_t i = 0; i < 4; ++i) rows << (i ? ", " : "") << format_list(xyz2cam[i]);
  rows << ']';
  log.push_back("Applying calibration with wb: " + format_list(wb) + ", xyz2cam: " + rows.str());
  if (auto* rgb = std::get_if<RgbArray>(&working)) calibrate_rgb_in_place(*rgb, wb, xyz2cam);
  else if (const auto* four = std::get_if<FourArray>(&working)) working = calibrate_four(*four, wb, xyz2cam);
}

// Brings the crop area into the working image's coordinates: first relative to the active area,
// then scaled to a reduced image, finally clipped. Whenever nothing remains to cut, the image is
// kept whole.
void crop(const DevelopParams& params, const RawImage& raw, Working& working, std::vector<std::string>& log) {
  if (!raw.crop_area) return;
  Rect area = *raw.crop_area;
  if (params.has(DevelopStep::Demosaic) && params.has(DevelopStep::UseActiveArea) && raw.active_area) {
    // Intersecting first meets the precondition of relative_to_master, whose unsigned subtractions
    // would otherwise wrap.
    area = intersect_rects(area, *raw.active_area);
    if (area.width == 0 || area.height == 0) return;
    area = relative_to_master(area, *raw.active_area);
  }
  const std::size_t ww = std::visit([](const auto& a) { return a.width; }, working);
  const std::size_t wh = std::visit([](const auto& a) { return a.height; }, working);
  const std::size_t reference = raw.active_area ? raw.active_area->width : raw.width;
  if (reference != 0) {
    // Superpixel output is smaller than its region. If an active area 6000 wide became 1500
    // pixels, the ratio is 0.25, and a crop 5600 wide at x = 200 becomes 1400 wide at x = 50. The
    // ratio of the widths serves both axes.
    const float ratio = static_cast<float>(ww) / static_cast<float>(reference);
    if (std::fabs(ratio - 1.0f) > 0.000001f) {
      area.width = scaled(area.width, ratio);
      area.height = scaled(area.height, ratio);
      area.x = scaled(area.x, ratio);
      area.y = scaled(area.y, ratio);
    }
  }
  if ((area.width == 0 && area.height == 0) || (area.width == ww && area.height == wh)) return;
  // A crop reaching beyond the working image is kept to the part inside it.
  area = intersect_rects(area, Rect{0, 0, ww, wh});
  if (area.width == 0 || area.height == 0) return;
  log.push_back("crop: " + rect_text(area) + ", intermediate dim: " + dim_text(ww, wh) +
                ", rawimage: " + dim_text(raw.width, raw.height));
  // The cropped copy is finished before it is assigned to working, which replaces the storage that
  // image refers to; image must not be read after that.
  std::visit(
      [&](auto& image) {
        using T = std::decay_t<decltype(image)>;
        if constexpr (std::is_same_v<T, PixelArrayF32>) working = crop_mono(image, area);
        else working = crop_array(image, area);
      },
      working);
}

// Applies the curve to every float in place, whatever the channel count. The image must not be
// empty, because front() below is undefined on an empty vector; develop_raw checks this.
void apply_gamma(Working& working) {
  auto curve = [](float* data, std::size_t n) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) data[i] = srgb_gamma(data[i]);
    });
  };
  std::visit(
      [&](auto& image) {
        using T = std::decay_t<decltype(image)>;
        if constexpr (std::is_same_v<T, PixelArrayF32>) curve(image.data.data(), image.data.size());
        else curve(image.data.data()->data(), image.data.size() * image.data.front().size());
      },
      working);
}

}  // namespace

std::string_view demosaic_mode_name(DemosaicMode mode) { return mode == DemosaicMode::Quality ? "Quality" : "Speed"; }

// Only presence counts: the order of steps and duplicates in the list have no effect on the
// pipeline.
bool DevelopParams::has(DevelopStep step) const { return std::find(steps.begin(), steps.end(), step) != steps.end(); }

DevelopParams default_develop_params() {
  return {{DevelopStep::NormalizeLevels, DevelopStep::Demosaic, DevelopStep::UseActiveArea, DevelopStep::ApplyWhiteBalance,
           DevelopStep::ColorCalibrate, DevelopStep::CropToCropArea, DevelopStep::SrgbGamma},
          DemosaicMode::Quality};
}

std::size_t DevelopedImage::width() const { return std::visit([](const auto& a) { return a.width; }, pixels); }
std::size_t DevelopedImage::height() const { return std::visit([](const auto& a) { return a.height; }, pixels); }

// Runs the requested steps on a copy, so the caller's image keeps its samples and levels. The
// first failing step ends the run, and its error is returned without the log gathered so far.
RawResult<DevelopedImage> develop_raw(const DevelopParams& params, const RawImage& source) {
  // With other counts refused here, the last branch of the grouping below can only mean 4.
  if (source.cpp != 1 && source.cpp != 3 && source.cpp != 4) {
    return std::unexpected(RawDecodeError::failed("Images with " + std::to_string(source.cpp) +
                                                  " samples per pixel cannot be developed."));
  }
  RawImage raw = source;
  DevelopedImage result;
  if (params.has(DevelopStep::NormalizeLevels)) {
    if (auto ok = normalize_image_levels(raw); !ok) return std::unexpected(ok.error());
  }
  std::vector<float> samples = take_f32_samples(raw.data);
  Working working;
  if (raw.cpp == 1) {
    // Padding with zeros or cutting to the exact size lets later steps compute row pointers
    // without checking the buffer.
    samples.resize(raw.width * raw.height);
    working = PixelArrayF32{std::move(samples), raw.width, raw.height, true};
  } else if (raw.cpp == 3) {
    working = group_pixels<3>(samples, raw.width, raw.height);
  } else {
    working = group_pixels<4>(samples, raw.width, raw.height);
  }
  // The order matters: crop derives its ratio from the demosaiced size, and the curve comes last
  // so that calibration works on linear values.
  if (params.has(DevelopStep::Demosaic)) {
    if (auto ok = demosaic(params, raw, working, result.log); !ok) return std::unexpected(ok.error());
  }
  if (params.has(DevelopStep::ColorCalibrate)) calibrate(params, raw, working, result.log);
  if (params.has(DevelopStep::CropToCropArea)) crop(params, raw, working, result.log);
  if (params.has(DevelopStep::SrgbGamma)) {
    if (std::visit([](const auto& a) { return !a.data.empty(); }, working)) apply_gamma(working);
  }
  result.pixels = std::move(working);
  return result;
}

}  // namespace ambrisa::raw
