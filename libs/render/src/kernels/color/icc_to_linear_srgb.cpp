/*
 * Converts RGBA float pixels in place from their embedded ICC profile to linear sRGB, using Little
 * CMS. The source profile is opened from memory, a linear sRGB destination is built by hand, and a
 * transform between them runs over the pixels in chunks. Grey and RGB profiles are accepted; other
 * colour spaces are refused by name. The error returns all come before the first write, so a
 * failed call leaves the pixels as they were.
 */
#include <lcms2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ambrisa/render/icc.hpp"

namespace ambrisa::render {
namespace {

// The library's create calls report failure as a plain null, so the message can give no exact
// cause.
constexpr const char* kObjectCreation =
    "Could not create the object.\nThe reason is not known, but it's usually caused by wrong input parameters.";
constexpr std::size_t kChunkPixels = 4096;

// Little CMS profile handles are void pointers, as are its transforms, so separate deleters keep
// the two kinds apart and release them on each early return.
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct CurveFreer {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;
using Curve = std::unique_ptr<cmsToneCurve, CurveFreer>;

// Serves the refusal message only. Grey and RGB are absent from the table because the caller
// accepts them before asking for a name.
std::string color_space_name(cmsColorSpaceSignature space) {
  struct Name {
    cmsColorSpaceSignature signature;
    const char* name;
  };
  static constexpr Name names[] = {
      {cmsSigXYZData, "XYZData"},   {cmsSigLabData, "LabData"},     {cmsSigLuvData, "LuvData"},
      {cmsSigYCbCrData, "YCbCrData"}, {cmsSigYxyData, "YxyData"},   {cmsSigHsvData, "HsvData"},
      {cmsSigHlsData, "HlsData"},   {cmsSigCmykData, "CmykData"},   {cmsSigCmyData, "CmyData"},
      {cmsSigNamedData, "NamedData"}, {cmsSig1colorData, "Color1Data"}, {cmsSig2colorData, "Color2Data"},
      {cmsSig3colorData, "Color3Data"}, {cmsSig4colorData, "Color4Data"}, {cmsSig5colorData, "Color5Data"},
      {cmsSig6colorData, "Color6Data"}, {cmsSig7colorData, "Color7Data"}, {cmsSig8colorData, "Color8Data"},
      {cmsSigMCH1Data, "MCH1Data"}, {cmsSigMCH2Data, "MCH2Data"},   {cmsSigMCH3Data, "MCH3Data"},
      {cmsSigMCH4Data, "MCH4Data"}, {cmsSigMCH5Data, "MCH5Data"},   {cmsSigMCH6Data, "MCH6Data"},
      {cmsSigMCH7Data, "MCH7Data"}, {cmsSigMCH8Data, "MCH8Data"},
  };
  for (const Name& n : names) {
    if (n.signature == space) return n.name;
  }
  return "Unknown";
}

}  // namespace

std::expected<void, std::string> normalize_icc_to_linear_srgb(std::span<float> pixels,
                                                              std::span<const std::byte> profile) {
  if (pixels.size() % 4 != 0) return std::unexpected("decoded raster has an invalid RGBA buffer length");
  if (profile.empty()) return std::unexpected("invalid embedded ICC profile: Requested data is empty or does not exist.");
  Profile source(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!source) return std::unexpected(std::string("invalid embedded ICC profile: ") + kObjectCreation);

  // The D65 white point and the sRGB primaries as xyY chromaticities.
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  const cmsFloat64Number gamma = 1.0;
  // Parametric type 1 is a pure power curve, so an exponent of 1 makes the destination linear. The
  // three channels share this one curve.
  Curve linear(cmsBuildParametricToneCurve(nullptr, 1, &gamma));
  cmsToneCurve* curves[3] = {linear.get(), linear.get(), linear.get()};
  // A failed curve leads to a null profile here, so one check below covers both failures.
  Profile destination(linear ? cmsCreateRGBProfile(&white, &primaries, curves) : nullptr);
  if (!destination) return std::unexpected(std::string("could not create linear sRGB profile: ") + kObjectCreation);

  const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
  const bool grey = space == cmsSigGrayData;
  if (!grey && space != cmsSigRgbData) {
    return std::unexpected("embedded ICC color space " + color_space_name(space) +
                           " is not supported for raster editing");
  }
  // Input is packed as one or three floats per pixel to match the profile, while output is three
  // floats in both cases.
  Transform transform(cmsCreateTransform(source.get(), grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT, destination.get(),
                                         TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0));
  if (!transform) {
    return std::unexpected(std::string(grey ? "could not create grayscale ICC transform: "
                                            : "could not create RGB ICC transform: ") +
                           kObjectCreation);
  }
  const std::size_t in_channels = grey ? 1 : 3;
  // Alpha is not part of the transform's formats, so colours pass through these packed buffers.
  // Their fixed size keeps extra memory independent of the image size.
  std::vector<float> in(kChunkPixels * in_channels), out(kChunkPixels * 3);
  const std::size_t total = pixels.size() / 4;
  for (std::size_t start = 0; start < total; start += kChunkPixels) {
    // The last chunk may be short: 10000 pixels run as 4096, 4096 and 1808.
    const std::size_t count = std::min(kChunkPixels, total - start);
    for (std::size_t i = 0; i < count; ++i) {
      // For a grey profile just the first float of each pixel is read, so the decoder's grey value
      // has to be there.
      for (std::size_t c = 0; c < in_channels; ++c) in[i * in_channels + c] = pixels[(start + i) * 4 + c];
    }
    cmsDoTransform(transform.get(), in.data(), out.data(), static_cast<cmsUInt32Number>(count));
    for (std::size_t i = 0; i < count; ++i) {
      // Grey input comes back as three channels and overwrites R, G and B; alpha keeps its value.
      for (std::size_t c = 0; c < 3; ++c) pixels[(start + i) * 4 + c] = out[i * 3 + c];
    }
  }
  return {};
}

}  // namespace ambrisa::render
