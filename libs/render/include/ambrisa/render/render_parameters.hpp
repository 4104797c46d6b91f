#pragma once
// The edit document reduced for one render: slots for the operations that
// act on every pixel alike (last of a kind wins) and ordered lists for the
// ones that carry a mask or stored content, each proven against its blob
// hash before any pixel work. Built by the operation walk after the resize.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/editing/operation.hpp"
#include "ambrisa/render/auto_enhance.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/color_range.hpp"
#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/curves.hpp"
#include "ambrisa/render/draw_layers.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/post_process.hpp"
#include "ambrisa/render/preview_records.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/region_operations.hpp"
#include "ambrisa/render/stored_masks.hpp"

namespace ambrisa::render {

struct PreparedLut {
  std::shared_ptr<const CubeLut> lut;
  float strength = 0;
  std::string blob;  // the key of the device's LUT table cache
};

struct LocalAdjustmentEntry {
  std::vector<float> mask;  // one value per output pixel
  std::optional<CurveSet> curve;
  editing::ZevirAdjustment adjustment;
  std::optional<editing::Float3> hsl;
  std::optional<editing::ZevirLocalColorGrading> grading;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
  editing::ZevirBlendMode blend_mode = editing::ZevirBlendMode::normal;
};

// A range local: the mask is built from the image (luminance, colour) or a
// depth map after the GPU stage, then limited by its spatial mask and geometry.
enum class RangeKind { Luminance, Colour, Depth };

struct RangeLocalEntry {
  RangeKind kind = RangeKind::Luminance;
  std::optional<std::vector<float>> spatial_mask;
  std::optional<editing::ZevirRangeGeometry> spatial_geometry;
  editing::Float2 range{0, 1};  // luminance or depth bounds
  std::optional<editing::Float4> trapezoid;
  ColorRange color;
  std::vector<float> depth;  // one value per output pixel
  float feather = 0, amount = 1;
  editing::ZevirAdjustment adjustment;
  std::optional<editing::Float3> hsl;
  std::optional<editing::ZevirLocalColorGrading> grading;
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
  editing::ZevirBlendMode blend_mode = editing::ZevirBlendMode::normal;
};

struct LensBlurEntry {
  std::string depth_blob;
  std::optional<editing::RecordedPath> depth_path;
  float focus_depth = 0, radius = 0, feather = 0, bokeh = 0;
};

// A resolved mask with the way it folds into its list's accumulated mask.
struct MaskComponent {
  std::vector<float> values;  // one value per output pixel
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
};

// The depth map is loaded when the entry is applied; the mask is either one
// mask or a stack folded in layer order.
struct DepthRelightEntry {
  std::string depth_blob;
  std::optional<editing::RecordedPath> depth_path;
  DepthRelightParams params;
  std::optional<MaskComponent> mask;
  std::vector<MaskComponent> stack;
};

// The eye and teeth strengths follow the mask's face part; the body values
// are 0 unless the mask is a person mask.
struct PortraitRetouchEntry {
  MaskComponent mask;
  PortraitRetouchParams params;
};

struct SkyReplacementEntry {
  RgbaImage sky;  // at the size of its file
  MaskComponent mask;
  SkyReplacementParams params;
};

struct GeneratedPatchEntry {
  RgbaImage patch;  // at the output size, through the render's geometry
  MaskComponent mask;
  float strength = 1;
};

struct RapidRenderParameters {
  editing::ZevirAdjustment global;
  std::optional<CurveSet> curves;
  std::optional<editing::operations::Hsl> hsl;
  std::optional<editing::operations::WhiteBalancePicker> picker;
  // Harmonizer, grading, HSL mixer, balance, calibration, primaries, capture
  // sharpen, scene tone map, film grain and colour transfer.
  PreviewRecords records;
  std::optional<std::array<float, 8>> black_white;
  std::optional<editing::ZevirToneEqualizer> tone_equalizer;
  std::optional<editing::ZevirContrastEqualizer> contrast_equalizer;
  std::optional<editing::ZevirDiffuseSharpen> diffuse_sharpen;
  std::optional<editing::ZevirDenoiseProfile> profiled_denoise;
  std::optional<editing::ZevirAtmosphereParams> atmosphere;
  std::optional<PreparedLut> lut;
  editing::operations::Detail detail;
  bool has_detail = false;
  bool has_lens_correction = false;
  float lens_correction_vignette = 0;
  // Largest strengths among their operations.
  float highlight_reconstruction = 0, auto_enhance = 0, hdr_tone_map = 0;

  std::vector<editing::ZevirPointColor> point_colors;
  std::vector<PreparedDrawLayer> draw_layers;
  std::vector<LocalAdjustmentEntry> local_adjustments;
  std::vector<RangeLocalEntry> range_locals;
  std::vector<AtmosphereLocalEntry> atmosphere_locals;
  std::vector<LensBlurEntry> lens_blurs;
  std::vector<DepthRelightEntry> depth_relights;
  std::vector<PortraitRetouchEntry> portrait_retouches;
  std::vector<SkyReplacementEntry> sky_replacements;
  std::vector<GeneratedPatchEntry> generated_patches;
};

// What the walk reads besides the operations: the working image at the
// output size, the frame its masks follow, and the renderer's caches.
class RenderSourceCaches;

struct OperationWalkContext {
  const RgbaImage* working = nullptr;
  MaskFrame frame;
  // The preview region as a part of the full shaped frame, for depth maps.
  std::optional<DepthViewport> depth_viewport;
  StoredMaskCaches* masks = nullptr;
  CubeLutCache* luts = nullptr;
  // Keeps decoded draw layers between renders; null decodes each time.
  RenderSourceCaches* sources = nullptr;
  std::span<const std::filesystem::path> roots;
  const CancelToken* cancel = nullptr;
  // The working image's size when the geometry step began: generated patches
  // and their masks are brought to it before the render's geometry.
  std::uint32_t geometry_input_width = 0, geometry_input_height = 0;
};

// Every operation once, in document order. Kinds the render has no stage
// for yet are refused by name; the first failure ends the walk.
std::expected<RapidRenderParameters, RapidError> resolve_operations(
    const std::vector<editing::ZevirOperation>& operations, const OperationWalkContext& context);

// The white-balance picker's square around its point, sampled from the
// working image: the shifts added to the global temperature and tint when
// the estimate has any confidence.
void apply_white_balance_picker(RapidRenderParameters& parameters, const RgbaImage& working);

// The global adjustment's colour transfer when the document has no colour
// transfer operation and its strength is above 0.
std::optional<editing::ZevirColorTransfer> global_color_transfer(const editing::ZevirAdjustment& adjustment);

// Each entry's mask folded into the previous entry's by its combine mode,
// then the local pixel chain blended in by the mask's weight (alpha kept).
std::expected<void, RapidError> apply_local_adjustment_entries(RgbaImage& image,
                                                               std::span<const LocalAdjustmentEntry> entries,
                                                               const CancelToken* cancel);

// Depth relights, portrait retouches, sky replacements and generated
// patches, in that order of lists, each list in document order with its own
// accumulated mask (a depth relight stack folds into a fresh one). Depth
// maps are loaded here, in the frame of the render; the viewport is the
// preview region as a part of the shaped frame.
std::expected<void, RapidError> apply_region_operations(RgbaImage& image, const RapidRenderParameters& parameters,
                                                        StoredMaskCaches& masks, const FrameGeometry* geometry,
                                                        const std::optional<DepthViewport>& viewport,
                                                        std::span<const std::filesystem::path> roots,
                                                        const CancelToken* cancel);

// Each entry's mask from the current image or its depth map, inverted when
// asked, limited by its spatial mask and geometry, scaled by its amount and
// folded into the previous range local's; then the local pixel chain.
std::expected<void, RapidError> apply_range_local_entries(RgbaImage& image, std::span<const RangeLocalEntry> entries,
                                                          const CancelToken* cancel);

}  // namespace ambrisa::render
