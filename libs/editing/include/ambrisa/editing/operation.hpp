/*
 * Describes edits as plain value records, one struct per kind, and joins them in a variant so that
 * the alternative held is itself the kind. No record stores its own tag: operation_tag turns the
 * variant's index into text through a table, so the order of the variant and of the table must
 * agree. The records enforce nothing; default values only give a starting state, and ranges are
 * tested separately by check_operation. Image data stays outside, named by blob strings with an
 * optional recorded path beside them. Masks, adjustments and blend settings are embedded by value,
 * so a copied operation shares no state with its original.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrisa/editing/adjustment.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/editing/values.hpp"
#include "ambrisa/platform/uuid.hpp"

// The record of each of the 49 kinds of edit operation, in kind order.
namespace ambrisa::editing::operations {

struct Global {
  ZevirAdjustment adjustment;
};
struct Curve {
  ZevirToneCurve curve;
};
// The local kinds hold the same kind of setting as one optional Float3 rather than as three named
// floats, so code shared between them has to convert.
struct Hsl {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;
};
struct WhiteBalancePicker {
  Float2 point{};
  float radius = 0;
};
struct HslMixer {
  ZevirHslMixer mixer;
};
struct PointColor {
  ZevirPointColor params;
};
struct ColorHarmonizer {
  ZevirColorHarmonizer params;
};
struct BlackWhiteMix {
  // The empty braces zero all eight values; without them a record declared without an initializer
  // would hold indeterminate floats.
  std::array<float, 8> channels{};
};
struct ColorGrading {
  Float3 shadows{};
  Float3 midtones{};
  Float3 highlights{};
  Float3 global{0, 0, 0};
  float balance = 0;
  // Starts at 50 while the other values here start at 0, so comparing every field with zero does
  // not recognise an untouched record.
  float blending = 50;
};
struct ColorBalanceRgb {
  ZevirColorBalanceRgb params;
};
struct ToneEqualizer {
  ZevirToneEqualizer params;
};
struct ContrastEqualizer {
  ZevirContrastEqualizer params;
};
struct ColorCalibration {
  ZevirColorCalibration params;
};
struct ColorPrimaries {
  ZevirColorPrimaries params;
};
struct DrawLayer {
  ZevirDrawLayer params;
};
struct ExternalEditBase {
  platform::Uuid artifact_id;
  std::string output_blob;
  std::optional<RecordedPath> output_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct FilmGrain {
  ZevirFilmGrain params;
};
struct ColorTransfer {
  ZevirColorTransfer params;
};
struct DiffuseSharpen {
  ZevirDiffuseSharpen params;
};
struct CaptureSharpen {
  ZevirCaptureSharpen params;
};
// Holds the same type that resolve_noise_profile returns, so a profile found for a camera and ISO
// can be stored here without conversion.
struct ProfiledDenoise {
  ZevirDenoiseProfile params;
};
struct RawDenoise {
  ZevirRawDenoiseProfile profile;
};
// The mask is a plain member, not an optional: a default record carries a ZevirMaskRef with an
// empty mask_blob, which is_blob_hash_text does not accept as 64 hexadecimal digits.
struct RestorationProtection {
  ZevirMaskRef mask;
  float strength = 0;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
};
struct Lut3d {
  std::string lut_blob;
  // May be absent even for a usable operation: importing a preset package drops the path of LUT
  // operations, and lut_blob then remains as the identity of the LUT.
  std::optional<RecordedPath> lut_path;
  float strength = 0;
};
struct Geometry {
  // Absence is distinct from a Float4 of zeros, so test has_value before reading a rectangle.
  std::optional<Float4> crop;
  float rotation_degrees = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::array<float, 8> perspective{};
  ZevirPerspectiveWarp perspective_warp = ZevirPerspectiveWarp::bilinear;
};
// Separate from the eight perspective values in Geometry. Its ranges are tested by
// manual_perspective_in_range, while the solvability of the corner map is left to the render
// engine.
struct PerspectiveTransform {
  ZevirManualPerspective params;
};
struct LensCorrection {
  // The id and the embedded profile_data are independent optionals: the type permits either, both
  // or neither, so readers must handle all four combinations.
  std::optional<std::string> profile_id;
  std::optional<ZevirLensProfile> profile_data;
  float distortion = 0;
  float chromatic_aberration = 0;
  float vignette = 0;
  std::optional<ZevirDefringeParams> defringe;
};
struct CameraProfile {
  ZevirCameraProfile profile;
};
// The amounts start at 0, but sharpening_radius, sharpening_detail and super_resolution_strength
// start at 1, 25 and 1. A reader that fills missing members with zero would therefore produce a
// different record from a default one.
struct Detail {
  float sharpening = 0;
  float sharpening_mask = 0;
  float sharpening_radius = 1;
  float sharpening_detail = 25;
  float luminance_noise_reduction = 0;
  float color_noise_reduction = 0;
  float raw_detail = 0;
  float super_resolution = 0;
  float super_resolution_strength = 1;
};
struct HighlightReconstruction {
  float strength = 0;
};
struct FlatField {
  std::string calibration_blob;
  std::optional<RecordedPath> calibration_path;
};
// Has no feather of its own; the value sits in mask.feather, whereas the gradient and range kinds
// carry theirs directly. It also lacks restoration_protection, which those kinds have.
struct Local {
  ZevirMaskRef mask;
  ZevirAdjustment adjustment;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  std::optional<Float3> hsl;
  std::optional<ZevirToneCurve> curve;
  std::optional<ZevirLocalColorGrading> grading;
  std::optional<ZevirPaintMaskSource> paint_source;
};
// Unlike the other local adjustment kinds, this one has no invert flag, so code that treats them
// alike needs a separate branch here.
struct LinearGradientLocal {
  Float2 start{};
  Float2 end{};
  float feather = 0;
  ZevirAdjustment adjustment;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  std::optional<Float3> hsl;
  std::optional<ZevirToneCurve> curve;
  std::optional<ZevirLocalColorGrading> grading;
  float restoration_protection = 0;
};
struct RadialGradientLocal {
  Float2 center{};
  Float2 radius{};
  float feather = 0;
  bool invert = false;
  ZevirAdjustment adjustment;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  std::optional<Float3> hsl;
  std::optional<ZevirToneCurve> curve;
  std::optional<ZevirLocalColorGrading> grading;
  float restoration_protection = 0;
};
// Carries hsl and grading but no tone curve, unlike the mask and gradient kinds. The spatial mask,
// spatial geometry and paint source are separate optionals, and the type does not make them
// exclude one another.
struct RangeLocal {
  std::optional<std::string> label;
  Float2 luminance_range{};
  // Stands beside luminance_range, which is always present, so a reader must test this optional to
  // learn whether four bounds were given as well.
  std::optional<Float4> luminance_trapezoid;
  std::optional<Float2> luminance_sample_point;
  float feather = 0;
  float amount = 1;
  ZevirAdjustment adjustment;
  std::optional<ZevirMaskRef> spatial_mask;
  std::optional<ZevirRangeGeometry> spatial_geometry;
  std::optional<Float3> hsl;
  std::optional<ZevirLocalColorGrading> grading;
  std::optional<ZevirPaintMaskSource> paint_source;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  float restoration_protection = 0;
};
struct ColorRangeLocal {
  std::optional<std::string> label;
  // The first sample's colour and point can be absent independently, while each entry of
  // additional_samples has both. The list may also be filled when this value is absent, so do not
  // infer one from the other.
  std::optional<Float3> sample_rgb;
  std::optional<Float2> sample_point;
  std::optional<float> color_amount;
  std::vector<ZevirColorRangeSample> additional_samples;
  std::optional<ZevirMaskRef> spatial_mask;
  std::optional<ZevirRangeGeometry> spatial_geometry;
  std::optional<ZevirPaintMaskSource> paint_source;
  std::optional<Float3> hsl;
  std::optional<ZevirLocalColorGrading> grading;
  float hue_center = 0;
  float hue_width = 0;
  Float2 saturation_range{};
  float feather = 0;
  float amount = 1;
  ZevirAdjustment adjustment;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  float restoration_protection = 0;
};
// The narrowest of the range kinds: it has no hsl, grading, curve or amount, only the adjustment
// with its invert, combine and blend settings.
struct DepthRangeLocal {
  std::optional<std::string> label;
  std::string depth_blob;
  std::optional<RecordedPath> depth_path;
  Float2 depth_range{};
  float feather = 0;
  ZevirAdjustment adjustment;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  float restoration_protection = 0;
};
struct LensBlur {
  std::string depth_blob;
  std::optional<RecordedPath> depth_path;
  float focus_depth = 0;
  float radius = 0;
  float feather = 0;
  float bokeh = 0;
};
struct Retouch {
  ZevirRetouchMode mode = ZevirRetouchMode::clone;
  Float2 source_point{};
  Float2 target_point{};
  float radius = 0;
  // An absent value differs from 0: only absence says that no separate vertical radius was given.
  std::optional<float> radius_y;
  float feather = 0;
  // Starts at 0, whereas ZevirMaskRef::opacity starts at 1, so whoever builds this record must set
  // it explicitly.
  float opacity = 0;
  std::optional<ZevirMaskRef> target_mask;
  std::optional<ZevirPaintMaskSource> paint_source;
};
struct AutoEnhance {
  float intensity = 0;
};
struct HdrToneMap {
  float strength = 0;
};
struct SceneToneMap {
  ZevirSceneToneMap tone_map;
};
struct PortraitRetouch {
  std::optional<platform::Uuid> face_id;
  std::optional<std::uint32_t> face_index;
  float skin_smoothing = 0;
  float skin_texture = 0;
  float shine_removal = 0;
  float blemish_removal = 0;
  float eye_enhancement = 0;
  float teeth_whitening = 0;
  float face_brightening = 0;
  float face_slimming = 0;
  float body_adjustment = 0;
  float body_contour = 0;
  float body_shape = 0;
  // The only number here with a non-zero default, so a record with no effect chosen still holds
  // 0.55 in this member.
  float body_contour_focus = 0.55f;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirMaskRef mask;
};
struct Atmosphere {
  ZevirAtmosphereParams params;
};
struct AtmosphereLocal {
  ZevirAtmosphereParams params;
  ZevirMaskRef mask;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
};
struct DepthRelight {
  std::optional<float> radius;
  std::string depth_blob;
  std::optional<RecordedPath> depth_path;
  float amount = 0;
  Float3 light_position{};
  float softness = 0;
  float warmth_near = 0;
  float warmth_far = 0;
  float brightness_near = 0;
  float brightness_far = 0;
  std::optional<ZevirMaskRef> mask;
  // Each layer has its own invert and combine in addition to the pair on this record, and the
  // stack can be filled whether or not the single mask is present.
  std::vector<ZevirCutoutMaskLayer> mask_stack;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
};
struct SkyReplacement {
  std::string sky_blob;
  std::optional<RecordedPath> sky_path;
  float horizon = 0;
  float rotation_degrees = 0;
  float scale = 0;
  float relight = 0;
  float reflection = 0;
  float edge_refinement = 0;
  float edge_decontamination = 0;
  // Starts at 1 while scale starts at 0, so a reader that fills only the members it finds leaves a
  // full strength beside a zero scale.
  float strength = 1;
  float environment_light = 0;
  float environment_warmth = 0;
  float environment_tint = 0;
  float offset_x = 0;
  float offset_y = 0;
  ZevirSkyFitMode fit_mode = ZevirSkyFitMode::cover;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  ZevirMaskRef mask;
};
struct GeneratedPatch {
  std::optional<ZevirMaskRef> mask;
  std::string patch_blob;
  std::optional<RecordedPath> patch_path;
  // Separate from the optional mask above, whose ZevirMaskRef has a mask_blob and mask_path of its
  // own; setting one does not update the other.
  std::string mask_blob;
  std::optional<RecordedPath> mask_path;
  float strength = 1;
  bool invert = false;
  ZevirMaskCombineMode combine = ZevirMaskCombineMode::replace;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<float> denoising_strength;
  std::optional<float> context_margin;
  // Uses the full 64 bits, so it must not pass through a double: 9007199254740993 would come back
  // as 9007199254740992. An absent seed is not the same as seed 0.
  std::optional<std::uint64_t> seed;
  std::optional<float> guidance_scale;
  // Eight bits hold at most 255. Check the range before narrowing, because 256 converted to this
  // type becomes 0.
  std::optional<std::uint8_t> inference_steps;
  std::optional<std::uint8_t> active_denoising_steps;
  std::string model_profile;
  ZevirGenerationMode mode = ZevirGenerationMode::inpaint;
  std::optional<std::string> candidate_id;
  std::optional<std::string> input_recipe_hash;
  std::optional<std::string> accepted_at;
};
struct GeneratedCanvas {
  std::string patch_blob;
  std::optional<RecordedPath> patch_path;
  float strength = 1;
  float restoration_protection = 0;
  // Checked against the source image's width and height by validate_generated_canvas, so its
  // validity depends on the document that holds the operation.
  ZevirGeneratedCanvas canvas;
  std::optional<std::string> prompt;
  std::optional<std::uint64_t> seed;
  std::string model_profile;
  std::optional<std::string> candidate_id;
  std::optional<std::string> input_recipe_hash;
  std::optional<std::string> accepted_at;
};

}  // namespace ambrisa::editing::operations

namespace ambrisa::editing {

// One edit operation: the alternative's index is the kind's place in the
// kind list (0 "global" ... 48 "generatedCanvas").
using ZevirOperation = std::variant<
    operations::Global, operations::Curve, operations::Hsl, operations::WhiteBalancePicker, operations::HslMixer,
    operations::PointColor, operations::ColorHarmonizer, operations::BlackWhiteMix, operations::ColorGrading,
    operations::ColorBalanceRgb, operations::ToneEqualizer, operations::ContrastEqualizer,
    operations::ColorCalibration, operations::ColorPrimaries, operations::DrawLayer, operations::ExternalEditBase,
    operations::FilmGrain, operations::ColorTransfer, operations::DiffuseSharpen, operations::CaptureSharpen,
    operations::ProfiledDenoise, operations::RawDenoise, operations::RestorationProtection, operations::Lut3d,
    operations::Geometry, operations::PerspectiveTransform, operations::LensCorrection, operations::CameraProfile,
    operations::Detail, operations::HighlightReconstruction, operations::FlatField, operations::Local,
    operations::LinearGradientLocal, operations::RadialGradientLocal, operations::RangeLocal,
    operations::ColorRangeLocal, operations::DepthRangeLocal, operations::LensBlur, operations::Retouch,
    operations::AutoEnhance, operations::HdrToneMap, operations::SceneToneMap, operations::PortraitRetouch,
    operations::Atmosphere, operations::AtmosphereLocal, operations::DepthRelight, operations::SkyReplacement,
    operations::GeneratedPatch, operations::GeneratedCanvas>;

// Taken from the variant so that the tag table's size follows the list of kinds. The order does
// not follow by itself: a kind inserted after Curve moves Hsl from index 2 to 3, and its tag has
// to go into the same place. A table of this size with too few initializers still compiles and
// leaves its last tags empty.
inline constexpr std::size_t operation_kind_count = std::variant_size_v<ZevirOperation>;

// The tag of each kind ("global", "curve", ...), in kind order.
extern const std::array<std::string_view, operation_kind_count> operation_tags;

// The tag of an operation's kind.
inline std::string_view operation_tag(const ZevirOperation& operation) { return operation_tags[operation.index()]; }

}  // namespace ambrisa::editing
