#pragma once

// The codecs of the document, the 49 operation kinds and the records many
// kinds share are compiled once each, in the source file of their group;
// this header declares them, so every other file reads and writes them
// without compiling their descriptors again.

#include <cstddef>
#include <string>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

template <class T>
struct OutOfLine {
  static void read(json::Source& s, T& out);
  static void write(std::string& out, const T& v);
  // Records only: the members without braces.
  static void write_members(std::string& out, const T& v, bool first);
  static nlohmann::json value(const T& v);
  // Records only: the name in messages and the number of fields.
  static std::string_view name();
  static std::size_t field_count();
};

}  // namespace ambrisa::editing

#define AMBRISA_EDITING_OUT_OF_LINE(T) \
  template <>                          \
  struct ambrisa::json::Codec<T> : ambrisa::editing::OutOfLine<T> {};

#define AMBRISA_EDITING_KINDS(X)                                                                                   \
  X(Global) X(Curve) X(Hsl) X(WhiteBalancePicker) X(HslMixer) X(PointColor) X(ColorHarmonizer) X(BlackWhiteMix)   \
  X(ColorGrading) X(ColorBalanceRgb) X(ToneEqualizer) X(ContrastEqualizer) X(ColorCalibration) X(ColorPrimaries)  \
  X(DrawLayer) X(ExternalEditBase) X(FilmGrain) X(ColorTransfer) X(DiffuseSharpen) X(CaptureSharpen)              \
  X(ProfiledDenoise) X(RawDenoise) X(RestorationProtection) X(Lut3d) X(Geometry) X(PerspectiveTransform)          \
  X(LensCorrection) X(CameraProfile) X(Detail) X(HighlightReconstruction) X(FlatField) X(Local)                   \
  X(LinearGradientLocal) X(RadialGradientLocal) X(RangeLocal) X(ColorRangeLocal) X(DepthRangeLocal) X(LensBlur)   \
  X(Retouch) X(AutoEnhance) X(HdrToneMap) X(SceneToneMap) X(PortraitRetouch) X(Atmosphere) X(AtmosphereLocal)     \
  X(DepthRelight) X(SkyReplacement) X(GeneratedPatch) X(GeneratedCanvas)

#define AMBRISA_EDITING_KIND_OUT_OF_LINE(Kind) AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::operations::Kind)
AMBRISA_EDITING_KINDS(AMBRISA_EDITING_KIND_OUT_OF_LINE)
#undef AMBRISA_EDITING_KIND_OUT_OF_LINE

AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirAdjustment)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirMaskRef)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirRangeGeometry)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirLocalColorGrading)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirToneCurve)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirPaintMaskSource)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirCutoutMaskLayer)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirLensProfile)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::SourceSnapshot)
AMBRISA_EDITING_OUT_OF_LINE(ambrisa::editing::ZevirEditDocument)

namespace ambrisa::editing::operations {

// The operation union: the tag "kind" anywhere in an object, or first in an array.
inline const auto& describe_tagged(json::Tag<ZevirOperation>) {
  static const json::TaggedDescriptor<ZevirOperation, operation_kind_count> d("ZevirOperation", "kind",
                                                                            operation_tags);
  return d;
}

}  // namespace ambrisa::editing::operations
