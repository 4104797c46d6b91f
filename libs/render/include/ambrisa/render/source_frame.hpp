#pragma once
// The steps that shape the working image between the source decode and the
// resize: the camera profile, a generated canvas, flat-field correction, the
// edit's geometry with the manual perspective, the region check and the
// retouch spots. Every file they read must lie inside the folders the render
// was given and hold the content the document names for it.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/restoration_models.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/render/retouch.hpp"
#include "ambrisa/render/source_steps.hpp"

namespace ambrisa::render {

class StoredMaskCaches;

// Refuses an existing file that lies, links resolved, outside every root. A
// missing file passes: the check that reads it reports it.
std::expected<void, RapidError> check_readable_file(const std::string& path_text,
                                                    std::span<const std::filesystem::path> roots);

// The file of a piece of stored edit content: `unavailable` without a path,
// the location's refusal for a file outside the roots, `changed` when its
// SHA-256 is not `blob` (either case).
std::expected<std::filesystem::path, RapidError> stored_content_file(const std::optional<editing::RecordedPath>& path,
                                                                     std::string_view blob,
                                                                     std::span<const std::filesystem::path> roots,
                                                                     std::string_view unavailable,
                                                                     std::string_view changed);

// The stored content the frame steps read (generated canvas, flat fields),
// still inside the roots and unchanged; a render that reuses a prepared
// image checks this instead of reading the files again.
std::expected<void, RapidError> check_source_frame_content(const editing::ZevirEditDocument& document,
                                                           std::span<const std::filesystem::path> roots);

// A raster file decoded to linear RGBA floats through its embedded profile,
// else the sRGB decoding curve.
std::expected<RgbaImage, RapidError> load_image_rgba(const std::filesystem::path& path);

// The colour fields of a camera profile as the profile step takes them.
CameraProfileColor camera_profile_color(const editing::ZevirCameraProfile& profile);

// The geometry the source stage applies: the first Geometry operation with
// a crop, else the values of the last one without crop, with an active
// manual perspective folded into the corner offsets and the warp.
struct FrameGeometry {
  std::optional<editing::Float4> crop;
  float rotation_degrees = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  CornerOffsets perspective{};
  editing::ZevirPerspectiveWarp warp = editing::ZevirPerspectiveWarp::bilinear;
};

// True when a slider differs from its identity by more than 2^-23 or the
// crop is constrained.
bool manual_perspective_active(const editing::ZevirManualPerspective& perspective);
// The corner offsets `offsets` moved by the manual perspective's sliders.
CornerOffsets manual_perspective_offsets(const CornerOffsets& offsets,
                                         const editing::ZevirManualPerspective& perspective);

// Nothing when the document has no geometry and no active manual
// perspective; a manual perspective whose corners make no projective map is
// refused with the solver's message.
std::expected<std::optional<FrameGeometry>, RapidError> frame_geometry_of(const editing::ZevirEditDocument& document);

// Crop rounded outwards, perspective warp by mode, rotation, flips.
std::expected<RgbaImage, RapidError> apply_frame_geometry(RgbaImage image, const FrameGeometry& geometry);
// The same steps for a mask of the source frame, so it lines up with the
// shaped image.
std::expected<FloatMask, RapidError> apply_mask_geometry(FloatMask mask, const FrameGeometry& geometry);

// The image placed on the canvas at its offset (transparent around it).
std::expected<RgbaImage, RapidError> extend_to_generated_canvas(const RgbaImage& image,
                                                                const editing::ZevirGeneratedCanvas& canvas,
                                                                const CancelToken* cancel);
// placed + (content - placed) * strength on all four channels.
std::expected<RgbaImage, RapidError> blend_generated_canvas(const RgbaImage& placed, const RgbaImage& content,
                                                            float strength, const CancelToken* cancel);

// Each FlatField operation's calibration image divides the working image
// (scaled by the calibration's mean colour).
std::expected<RgbaImage, RapidError> apply_flat_field(RgbaImage image, const editing::operations::FlatField& operation,
                                                      std::span<const std::filesystem::path> roots);

// A retouch operation as the retouch kernel takes it.
Retouch retouch_of(const editing::operations::Retouch& operation);

// The lens corrections of the document after the last lensCorrection
// operation: each one replaces what the earlier ones set.
struct LensCorrectionPlan {
  float distortion = 0;
  std::optional<editing::ZevirLensProfile> profile;
  float chromatic_aberration = 0;
  std::optional<editing::ZevirDefringeParams> defringe;
  // For the preview pass: the profile's vignette and its midpoint, and the
  // vignette that replaces the global one (absent without an operation).
  float profile_vignette = 0;
  float profile_vignette_midpoint = 0.5f;
  std::optional<float> correction_vignette;
};

// A profile named without its data, or data of another profile, is refused.
std::expected<LensCorrectionPlan, RapidError> lens_correction_plan(const editing::ZevirEditDocument& document);

// The lens kernels a render hands the profile geometry (with its lensfun
// distortion and lateral colour), chromatic aberration and defringing to.
class LensCorrector {
 public:
  virtual ~LensCorrector() = default;
  virtual std::expected<void, RapidError> apply_profile(RgbaImage& image,
                                                        const editing::ZevirLensProfile& profile) = 0;
  virtual std::expected<void, RapidError> apply_chromatic_aberration(RgbaImage& image, float amount) = 0;
  virtual std::expected<void, RapidError> apply_defringe(RgbaImage& image, const editing::ZevirDefringeParams& params,
                                                         const CancelToken* cancel) = 0;
};

// The manual distortion, then the profile (checked first), the chromatic
// aberration and the defringing, each skipped when it has no effect. Without
// a corrector the steps it would take are refused by name.
std::expected<RgbaImage, RapidError> apply_lens_correction(RgbaImage image, const LensCorrectionPlan& plan,
                                                           LensCorrector* corrector, const CancelToken* cancel);

struct SourceFrameInputs {
  const editing::ZevirEditDocument* document = nullptr;
  const RapidPreviewOptions* options = nullptr;
  std::span<const std::filesystem::path> roots;
  // The camera profile to apply here (none when the decode already did).
  const editing::ZevirCameraProfile* camera_profile = nullptr;
  const LensCorrectionPlan* lens = nullptr;
  LensCorrector* lens_corrector = nullptr;
  const CancelToken* cancel = nullptr;
  // The model sessions of the renderer (super-resolution); none when absent.
  const RestorationModels* models = nullptr;
  // The stored-mask caches the restoration-protection masks resolve through.
  StoredMaskCaches* masks = nullptr;
  // Filled with the working image's width and height as the geometry step
  // receives it, when given.
  std::array<std::uint32_t, 2>* geometry_input_size = nullptr;
};

// The camera profile, generated canvas, super-resolution, flat fields,
// geometry, region check,
// retouch spots and lens corrections on the decoded working image, in that
// order.
std::expected<RgbaImage, RapidError> shape_source_frame(RgbaImage image, const SourceFrameInputs& inputs);

}  // namespace ambrisa::render
