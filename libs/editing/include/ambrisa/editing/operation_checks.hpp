#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/operation.hpp"

// The value ranges an edit operation must keep before it is saved, rendered
// or packaged. Reading checks form only, so a document may hold an operation
// these checks refuse; it stays as written. Every number must be finite and
// bounds are inclusive. The render engine runs the same checks and adds the
// solvability of perspective maps, which needs its projective geometry.
namespace ambrisa::editing {

// What kind of value broke its range: a plain parameter, a tone curve, or a
// mask reference (its blob, shaping values, transform or provenance).
enum class OperationFault : std::uint8_t { parameter, curve, mask };

struct OperationCheckError {
  OperationFault fault = OperationFault::parameter;
};

using OperationCheck = std::expected<void, OperationCheckError>;

// One operation against the document that holds it (its source blob and size
// are what mask references and generated canvases must match). The first rule
// that fails decides.
OperationCheck check_operation(const ZevirOperation& operation, const ZevirEditDocument& document);

// Every operation of the list, in order; the failure names the position.
struct OperationListFailure {
  std::size_t index = 0;
  OperationCheckError error;
};
std::expected<void, OperationListFailure> check_operations(std::span<const ZevirOperation> operations,
                                                           const ZevirEditDocument& document);

// The rules that operations share, for the engine's own stages.
bool values_in_range(std::span<const float> values, float low, float high);
// 64 hexadecimal digits of either case.
bool is_blob_hash_text(std::string_view text);
// Absent, or 1 to 160 bytes once Unicode white space is trimmed at both ends,
// with no control character (below U+0020, or U+007F to U+009F).
bool is_valid_operation_label(const std::optional<std::string>& label);
bool is_valid_semantic_part(std::string_view part);

OperationCheck validate_adjustment(const ZevirAdjustment& adjustment);
// At most four further curves, a well-ordered parametric curve, no channel
// twice, 2..33 points inside the unit square in strictly increasing x.
OperationCheck validate_tone_curve(const ZevirToneCurve& curve);
bool validate_local_color_grading(const ZevirLocalColorGrading& grading);
bool validate_range_geometry(const ZevirRangeGeometry& geometry);
bool validate_paint_mask_source(const ZevirPaintMaskSource& source);
bool validate_semantic_mask_prompt(const ZevirSemanticMaskPrompt& prompt);
// Six finite values and |a·e − b·d| at least 2^−52.
bool check_affine_transform(const AffineTransform& transform);
// A mask reference made on the source whose blob hash is given.
OperationCheck validate_blob_reference(const ZevirMaskRef& mask, std::string_view source_blob);
bool validate_generated_canvas(const ZevirGeneratedCanvas& canvas, std::uint32_t source_width,
                               std::uint32_t source_height);

bool validate_draw_layer(const ZevirDrawLayer& layer);
bool validate_film_grain(const ZevirFilmGrain& grain);
bool validate_point_color(const ZevirPointColor& point_color);
bool validate_color_balance_rgb(const ZevirColorBalanceRgb& balance);
bool validate_color_transfer(const ZevirColorTransfer& transfer);
bool validate_color_calibration(const ZevirColorCalibration& calibration);
bool validate_contrast_equalizer(const ZevirContrastEqualizer& equalizer);
bool validate_atmosphere(const ZevirAtmosphereParams& atmosphere);
bool validate_tone_equalizer(const ZevirToneEqualizer& equalizer);
bool capture_sharpen_in_range(const ZevirCaptureSharpen& sharpen);
bool color_primaries_in_range(const ZevirColorPrimaries& primaries);
bool color_harmonizer_in_range(const ZevirColorHarmonizer& harmonizer);
// Strength in 0..1, exposure and contrast finite.
bool validate_scene_tone_map(const ZevirSceneToneMap& tone_map);
bool validate_denoise_profile(const ZevirDenoiseProfile& profile);
bool validate_denoise_profile_source(const ZevirDenoiseProfileSource& source);
// The ranges of a manual perspective (the corner map's solvability is the
// engine's).
bool manual_perspective_in_range(const ZevirManualPerspective& perspective);

}  // namespace ambrisa::editing
