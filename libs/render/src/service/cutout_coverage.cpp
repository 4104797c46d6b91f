/*
 * Builds one coverage value per guide pixel from a stack of stored mask layers. A layer is loaded
 * from its content file, moved through its own transform, the frame geometry and the lens
 * correction, resized to the guide, refined and, if asked, inverted. The layers are then merged in
 * stack order into a running result. Geometry and lens are worked out once from the operations and
 * shared by the layers, so they line up with each other. Errors are plain text, and the cancel
 * token is polled between steps and inside the pixel loops.
 */
#include "ambrisa/render/cutout_coverage.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/render/lens_kernels.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_refinement.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/source_frame.hpp"
#include "ambrisa/render/source_steps.hpp"
#include "ambrisa/render/stored_masks.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;
using Failure = std::unexpected<std::string>;

// A distortion of this size or smaller, in either direction, counts as none and skips the warp.
constexpr float no_effect = 1.1920929e-7f;  // 2^-23
// Pixel loops look at the cancel token once per this many values, so a 256 by 256 mask is polled
// once, at index 0.
constexpr std::size_t check_every = 65'536;

// Both bounds count as inside; NaN and the infinities never do.
bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// The distortion and lens profile of the last lensCorrection operation.
struct CutoutLens {
  float distortion = 0;
  std::optional<editing::ZevirLensProfile> profile;
};

// Walks the operations in order, so a later correction overwrites an earlier one. A faulty profile
// still fails the whole call, even if a later correction would have replaced it.
std::expected<CutoutLens, std::string> cutout_lens(const std::vector<editing::ZevirOperation>& operations) {
  CutoutLens lens;
  for (const auto& operation : operations) {
    const auto* correction = std::get_if<ops::LensCorrection>(&operation);
    if (!correction) continue;
    lens.distortion = correction->distortion;
    // Without this, a correction that names no profile would inherit the profile of the one before
    // it.
    lens.profile.reset();
    if (!correction->profile_id) continue;
    if (!correction->profile_data) return Failure("cutout lens profile data is missing from the edit document");
    if (correction->profile_data->profile_id != *correction->profile_id ||
        !editing::is_valid_lens_profile(*correction->profile_data)) {
      return Failure("cutout lens profile does not match its calibration data");
    }
    lens.profile = *correction->profile_data;
  }
  return lens;
}

// One layer's coverage at the guide's size.
std::expected<std::vector<float>, std::string> layer_coverage(const editing::ZevirCutoutMaskLayer& layer,
                                                              const std::optional<FrameGeometry>& geometry,
                                                              const CutoutLens& lens, const RgbaImage& guide,
                                                              std::span<const std::filesystem::path> roots,
                                                              const CancelToken* cancel) {
  const auto& ref = layer.mask;
  if (cancelled(cancel)) return Failure(kExportCanceled);
  auto file = stored_content_file(ref.mask_path, ref.mask_blob, roots, "cutout mask content path is unavailable",
                                  "cutout mask changed since the edit document was saved");
  // A Preview error hands over its bare text, because message() would put "rapid preview failed: "
  // in front of it.
  if (!file) return Failure(file.error().kind == RapidErrorKind::Preview ? file.error().text : file.error().message());
  // Refused before the decode, so bad settings cost no decoding work.
  if (ref.width == 0 || ref.height == 0 || !in(ref.feather, 0, 1) || !in(ref.contrast, 0.25f, 4) ||
      !in(ref.opacity, 0, 1) || !in(ref.edge, -1, 1)) {
    return Failure("cutout mask refinements or dimensions are invalid");
  }
  auto decoded = decode_mask_image(*file);
  if (!decoded) return Failure(decoded.error().message());
  if (cancelled(cancel)) return Failure(kExportCanceled);
  // A mask of another size is refused rather than stretched to fit.
  if (decoded->width != ref.width || decoded->height != ref.height) {
    return Failure("cutout mask dimensions no longer match its recipe");
  }
  const auto& t = ref.transform;
  // The layer's own transform runs on the mask at its stored size, ahead of the frame geometry and
  // the lens warps. These steps do not commute, so changing their order would shift the mask
  // against the picture.
  auto mask = transform_mask_affine(std::move(*decoded), {t.a, t.b, t.c, t.d, t.e, t.f});
  if (!mask) return Failure(mask.error().kind == RapidErrorKind::Preview ? mask.error().text : mask.error().message());
  if (geometry) {
    auto shaped = apply_mask_geometry(std::move(*mask), *geometry);
    if (!shaped) return Failure(shaped.error().text);
    mask = std::move(*shaped);
  }
  if (std::abs(lens.distortion) > no_effect) mask = distort_mask(*mask, lens.distortion);
  if (lens.profile) {
    CpuLensCorrector corrector;
    auto corrected = correct_mask_lens_profile(*mask, *lens.profile, corrector);
    if (!corrected) return Failure(corrected.error().message());
    mask = std::move(*corrected);
  }
  if (cancelled(cancel)) return Failure(kExportCanceled);
  if (mask->width == 0 || mask->height == 0) return Failure("cutout mask became empty after geometry");
  // From here the layer has guide.width by guide.height values, which lets the merge walk two
  // layers with one index.
  FloatMask sized = resize_mask_triangle(*mask, guide.width, guide.height);
  const MaskRefinement refinement{ref.feather, ref.contrast, ref.opacity, ref.edge, ref.edge_offset};
  // A layer with a semantic kind is refined with the guide's pixels at hand, any other from its
  // own values. Both calls work in place on sized.values; the result is read only for an error.
  auto refined = ref.semantic_kind
                     ? refine_mask_guided(sized.values, sized.width, sized.height, guide.pixels, guide.width,
                                          guide.height, refinement, cancel)
                     : refine_mask(sized.values, sized.width, sized.height, refinement, cancel);
  if (!refined) return Failure(refined.error());
  // Inversion follows refinement, so a refined 0.25 becomes 0.75 and the refinement settings act
  // on the mask as it was stored.
  if (layer.invert) {
    for (std::size_t i = 0; i < sized.values.size(); ++i) {
      if (i % check_every == 0 && cancelled(cancel)) return Failure(kExportCanceled);
      sized.values[i] = 1 - sized.values[i];
    }
  }
  if (std::any_of(sized.values.begin(), sized.values.end(), [](float v) { return !std::isfinite(v); })) {
    return Failure("cutout mask produced non-finite coverage");
  }
  return std::move(sized.values);
}

}  // namespace

std::expected<std::vector<float>, std::string> build_cutout_coverage(
    const std::vector<editing::ZevirCutoutMaskLayer>& stack, const std::vector<editing::ZevirOperation>& operations,
    const RgbaImage& guide, std::span<const std::filesystem::path> roots, const CancelToken* cancel) {
  if (cancelled(cancel)) return Failure(kExportCanceled);
  if (guide.width == 0 || guide.height == 0 || stack.empty()) {
    return Failure("cutout mask stack or rendered guide is empty");
  }
  // frame_geometry_of takes a whole document, so the operations are wrapped in an otherwise
  // default one.
  editing::ZevirEditDocument frame;
  frame.operations = operations;
  auto geometry = frame_geometry_of(frame);
  if (!geometry) return Failure(geometry.error().text);
  auto lens = cutout_lens(operations);
  if (!lens) return Failure(lens.error());
  std::vector<float> coverage;
  for (std::size_t index = 0; index < stack.size(); ++index) {
    auto layer = layer_coverage(stack[index], *geometry, *lens, guide, roots, cancel);
    if (!layer) return Failure(layer.error());
    // The first layer has nothing beneath it, so its combine mode is ignored and its values start
    // the result.
    if (index == 0) {
      coverage = std::move(*layer);
      continue;
    }
    for (std::size_t i = 0; i < coverage.size(); ++i) {
      if (i % check_every == 0 && cancelled(cancel)) return Failure(kExportCanceled);
      const float a = coverage[i], n = (*layer)[i];
      // With a = 0.6 and n = 0.3, replace gives 0.3, add 0.6, subtract 0.3 and intersect 0.3. With
      // the two swapped, subtract stops at 0 instead of going negative.
      switch (stack[index].combine) {
        case editing::ZevirMaskCombineMode::replace: coverage[i] = n; break;
        case editing::ZevirMaskCombineMode::add: coverage[i] = std::max(a, n); break;
        case editing::ZevirMaskCombineMode::subtract: coverage[i] = std::max(a - n, 0.0f); break;
        case editing::ZevirMaskCombineMode::intersect: coverage[i] = std::min(a, n); break;
      }
    }
  }
  return coverage;
}

}  // namespace ambrisa::render
