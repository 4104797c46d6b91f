/*
 * Renders an edit document into display bytes and, when wanted, linear pixels. render_document
 * checks the files and the edit, takes the decoded, shaped and resized image from a cache or
 * prepares it, and resolves the operations into one parameter set. It then divides the stages
 * between the preview pass and the CPU, runs the pass, and finishes with the CPU stages that have
 * to follow it. The prepared image is shared with the cache, so earlier stages change a copy made
 * on demand. Errors return at once, and cancellation is polled between stages.
 */
#include "ambrisa/render/rapid_renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ambrisa/editing/camera_profile_digest.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/render/color_calibration.hpp"
#include "ambrisa/render/container_profile.hpp"
#include "ambrisa/render/contrast_equalizer.hpp"
#include "ambrisa/render/curves.hpp"
#include "ambrisa/render/detail.hpp"
#include "ambrisa/render/highlight_reconstruction.hpp"
#include "ambrisa/render/lens_blur.hpp"
#include "ambrisa/render/lens_kernels.hpp"
#include "ambrisa/render/point_color.hpp"
#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/render/prepared_source_key.hpp"
#include "ambrisa/render/raw_denoise_road.hpp"
#include "ambrisa/render/restoration_protection.hpp"
#include "ambrisa/render/preview_shader.hpp"
#include "ambrisa/render/refusal_texts.hpp"
#include "ambrisa/render/render_request.hpp"
#include "ambrisa/render/resident_caches.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "ambrisa/render/source_frame.hpp"
#include "ambrisa/render/srgb_encode.hpp"
#include "service/document_curves.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;
using Clock = std::chrono::steady_clock;

std::string ms_text(Clock::time_point start) { return trace_milliseconds(Clock::now() - start); }

// Trace lines of one render; the switch is read once per render.
struct RenderTrace {
  bool on = false;
  // Not owned: the text it points to must outlive the trace.
  const char* quality = "";
  void line(const std::string& text) const {
    if (!on) return;
    // The line leaves in one write, newline included, so that output from parallel renders is less
    // likely to mix within a line.
    std::string out = "ambrisa-preview " + text + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

// The camera profile in force (the first one) as the source decode takes
// it; the digest of its stored form names it in the profiled source cache.
// The digest cannot fail, so neither can this.
std::optional<SourceCameraProfile> source_camera_profile(
    const ops::CameraProfile* operation) {
  if (!operation) return std::nullopt;
  SourceCameraProfile profile;
  // With the temperature held constant the digest depends on the profile alone, unlike the
  // baseline digest in denoise_road, which takes in the scene temperature.
  profile.digest = editing::camera_profile_digest(operation->profile, 0.0f);  // a decoded source's temperature
  if (const auto& matrix = operation->profile.four_channel_matrix) {
    profile.four_channel_matrix = std::array<std::array<float, 4>, 3>{(*matrix)[0], (*matrix)[1], (*matrix)[2]};
  }
  profile.strength = operation->profile.strength;
  return profile;
}

// The scalar values the preview pass takes from the parameter set: the
// global adjustment with the HSL saturation, the Detail replacements and the
// lens vignettes folded in.
PreviewGlobals preview_globals_of(const RapidRenderParameters& p, const LensCorrectionPlan& lens, float plain_grain,
                                  bool fallback, std::uint32_t width, std::uint32_t height,
                                  const std::optional<DepthViewport>& viewport) {
  PreviewGlobals g;
  g.width = width, g.height = height;
  // The vignette is laid over the full frame: a preview region places the
  // output's pixels inside it.
  PreviewRoi region{0, 0, width, height};
  std::uint32_t full_width = width, full_height = height;
  if (viewport) region = viewport->rect, full_width = viewport->full_width, full_height = viewport->full_height;
  // Sides of zero count as one here, because they are divisors below.
  auto at_least_one = [](std::uint32_t v) { return float(std::max<std::uint32_t>(v, 1)); };
  const float w = at_least_one(width), h = at_least_one(height);
  const float fw = at_least_one(full_width), fh = at_least_one(full_height);
  const float step_x = float(region.width) / w, step_y = float(region.height) / h;
  // Holds the centre of the first pixel and the step to the next, as fractions of the full frame.
  // A region at x = 100 and 400 wide, drawn 200 wide from a frame of 1000, has step_x = 2, so it
  // starts at 101 / 1000 = 0.101 and moves by 0.002 per pixel.
  g.vignette_coordinates = {(float(region.x) + 0.5f * step_x) / fw, (float(region.y) + 0.5f * step_y) / fh,
                            step_x / fw, step_y / fh};
  g.canvas_width = full_width, g.canvas_height = full_height;
  const auto& a = p.global;
  g.exposure = a.exposure_ev, g.contrast = a.contrast, g.highlights = a.highlights, g.shadows = a.shadows;
  // One unit of relative temperature is worth 56 kelvin: 5600 with a relative 10 gives 6160. The
  // result is held to 0 to 12000, and the argument order of max turns a NaN into 0.
  g.temperature = std::min(12000.0f, std::max(0.0f, a.temperature_kelvin + 56.0f * a.temperature_relative));
  g.tint = a.tint, g.saturation = a.saturation;
  float sharpness = a.sharpness;
  g.luminance_noise_reduction = a.luminance_noise_reduction, g.color_noise_reduction = a.color_noise_reduction;
  g.luminance_noise_detail = a.luminance_noise_detail, g.luminance_noise_contrast = a.luminance_noise_contrast;
  g.color_noise_detail = a.color_noise_detail, g.color_noise_smoothness = a.color_noise_smoothness;
  g.vignette = a.vignette, g.vignette_midpoint = a.vignette_midpoint, g.vignette_feather = a.vignette_feather;
  g.vignette_roundness = a.vignette_roundness, g.vignette_highlights = a.vignette_highlight_contrast;
  g.vignette_style = a.vignette_style;
  g.manual_lens_vignette = a.lens_vignette, g.manual_lens_vignette_midpoint = a.lens_vignette_midpoint;
  // Scales 0 to 1 up to 0 to 100, so 0.4 becomes 40; a value that is not finite switches the tone
  // map off.
  const float hdr = std::isfinite(p.hdr_tone_map) ? std::clamp(p.hdr_tone_map, 0.0f, 1.0f) * 100 : 0.0f;
  // The order of the slots is fixed. The last two, 8 and 9, are the sharpening radius and detail,
  // and 1 and 25 stand unless a Detail operation overwrites them below.
  g.finishing = {a.whites, a.blacks, a.vibrance, a.texture, a.clarity, a.dehaze, plain_grain, hdr, 1, 25};
  // The lens step's vignettes: the profile's own falloff, and the
  // correction's amount in place of the global vignette.
  g.lens_vignette = lens.profile_vignette, g.lens_vignette_midpoint = lens.profile_vignette_midpoint;
  // This applies even when the correction's amount is zero, which then cancels the global one.
  // Midpoint, feather, roundness and style still come from the global adjustment.
  if (p.has_lens_correction) g.vignette = p.lens_correction_vignette;
  if (p.hsl) {
    g.hue = p.hsl->hue, g.luminance = p.hsl->luminance;
    // Saturation is the one HSL value that adds up: a global 20 and an HSL 15 give 35.
    g.saturation += p.hsl->saturation;
  }
  // Stays zero without a Detail operation. It enters the sharpening at 0.65 of its value, and the
  // larger amount wins instead of the sum: 40 gives 26, which beats a sharpness of 20.
  float raw_detail = 0;
  if (p.has_detail) {
    const auto& d = p.detail;
    // Detail replaces the global sharpness and noise reduction amounts, so a zero here turns them
    // off.
    sharpness = d.sharpening;
    g.sharpening_mask = d.sharpening_mask;
    g.luminance_noise_reduction = d.luminance_noise_reduction;
    g.color_noise_reduction = d.color_noise_reduction;
    g.finishing[8] = d.sharpening_radius;
    g.finishing[9] = d.sharpening_detail;
    raw_detail = d.raw_detail;
  }
  // A CPU fallback sharpens after the finishing passes instead.
  g.sharpening = fallback ? 0.0f : std::max(0.65f * raw_detail, sharpness);
  return g;
}

RenderSource render_source_of(const editing::SourceSnapshot& snapshot) {
  RenderSource source;
  source.path = snapshot.path.text;
  source.source_blob = snapshot.source_blob;
  if (snapshot.proxy_path) source.proxy_path = snapshot.proxy_path->text;
  source.proxy_blob = snapshot.proxy_blob;
  source.input_stage = snapshot.input_stage;
  return source;
}

// Copies the region row by row. The region must lie inside the image, as nothing here checks it.
// In an image 10 pixels wide, a region at x = 2, y = 1 starts at float (1 * 10 + 2) * 4 = 48.
RgbaImage crop_image(const RgbaImage& image, const PreviewRoi& roi) {
  RgbaImage out{roi.width, roi.height, {}};
  out.pixels.reserve(std::size_t{roi.width} * roi.height * 4);
  for (std::uint32_t y = 0; y < roi.height; ++y) {
    auto begin = image.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{roi.y + y} * image.width + roi.x) * 4);
    out.pixels.insert(out.pixels.end(), begin, begin + static_cast<std::ptrdiff_t>(std::size_t{roi.width} * 4));
  }
  return out;
}

}  // namespace

// Scales to fit the box while keeping the proportions: 6000 by 4000 in a 1200 by 1200 box takes
// the smaller scale, 0.2, and gives 1200 by 800. A box larger than the image enlarges it.
PixelRect fit_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                          std::uint32_t box_height) {
  float sx = float(box_width) / float(width), sy = float(box_height) / float(height);
  // Zero over zero is NaN, so an axis that is zero in both image and box has no say and the other
  // one sets the scale.
  float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
  s = std::max(s, std::numeric_limits<float>::min());
  // Each side is at least one pixel: 6000 by 2 in a 100 by 100 box would round to a height of 0
  // and gets 1. The work is done in double because a float cannot hold the upper limit of
  // 4294967295 exactly.
  auto side = [&](std::uint32_t v) {
    double scaled = std::round(double(v) * double(s));
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {0, 0, side(width), side(height)};
}

// A missing lens corrector is replaced by the CPU one, so later code can pass the pointer on
// without a test. The GPU context may be null; the preview pass then runs in its CPU form.
RapidEngineRenderer::RapidEngineRenderer(std::shared_ptr<RapidGpuContext> gpu,
                                         std::vector<std::filesystem::path> readable_roots,
                                         std::shared_ptr<LensCorrector> lens_corrector, RestorationModels models)
    : gpu_(std::move(gpu)),
      roots_(std::move(readable_roots)),
      lens_corrector_(lens_corrector ? std::move(lens_corrector) : std::make_shared<CpuLensCorrector>()),
      models_(std::move(models)) {}

// Collects what a RAW denoise run needs, mostly as callbacks that do their work when called. The
// road keeps pointers and references to the document, source, mosaic, camera operation and cancel
// token, so it must be used up while those are alive; prepare hands it straight to
// run_raw_denoise.
RawDenoiseRoad RapidEngineRenderer::denoise_road(const editing::ZevirEditDocument& document,
                                                  const editing::ZevirRawDenoiseProfile& profile,
                                                  const RenderSource& source,
                                                  const std::expected<RawMosaic, RapidError>& mosaic,
                                                  const ops::CameraProfile* camera, ZevirPreviewQuality quality,
                                                  const CancelToken& cancel) {
  RawDenoiseRoad road;
  road.document = &document;
  road.profile = profile;
  road.quality = quality;
  road.session = models_.raw_denoise.get();
  road.mosaic = &mosaic;
  road.cancel = &cancel;
  // Decodes without a camera profile. If the road does not report the profile as applied,
  // shape_source_frame applies it later.
  road.decode_conventional = [this, &source, quality, &cancel] {
    return caches_.load_render_source(source, nullptr, quality, &cancel);
  };
  // The development in camera colour without its white balance, like the
  // model's planes: the retained white balance is applied once, to the blend
  // of both, and the camera profile after the road. Kept between renders.
  road.decode_baseline_at_size = [this, &source, &cancel](ImageSize size) {
    return caches_.develop_raw_baseline(source.source_blob, source.path, size.width, size.height, BaselineDigest{},
                                        &cancel);
  };
  if (camera) road.camera_profile = camera_profile_color(camera->profile);
  // The first Global operation counts. When there is none the loop ends with a null pointer, and
  // the temperature falls back to 5600.
  const ops::Global* global = nullptr;
  for (const auto& operation : document.operations) {
    if ((global = std::get_if<ops::Global>(&operation))) break;
  }
  road.temperature_kelvin = global ? global->adjustment.temperature_kelvin : 5600.0f;
  // The linear variant's baseline is the conventional image after the
  // profile step, named by that profile at the scene temperature.
  road.resize_baseline = [this, &source, &cancel, camera, temperature = road.temperature_kelvin](
                             const RgbaImage& image, ImageSize size) {
    const auto digest = editing::camera_profile_digest(
        camera ? std::optional<editing::ZevirCameraProfile>(camera->profile) : std::nullopt, temperature);
    return caches_.resize_source_baseline(source.source_blob, image, size.width, size.height, digest, &cancel);
  };
  // The protection mask is made at the size of the baseline it is given.
  road.protection = [this, &document, &cancel](const RgbaImage& baseline) {
    return restoration_protection_mask(masks_, document.operations, baseline.width, baseline.height, &baseline,
                                       nullptr, roots_, &cancel);
  };
  return road;
}

// The arguments are taken by value because the lambdas and pointers below refer to them during the
// whole render. verified_key_ is read and written here without a lock, so calls on one renderer
// must not overlap.
RapidRenderResult RapidEngineRenderer::render_document(editing::ZevirEditDocument document,
                                                       RapidPreviewOptions options, CancelToken cancel) {
  // The source and its smart preview are opened only inside the given folders.
  if (auto readable = check_readable_file(document.source.path.text, roots_); !readable) {
    return std::unexpected(readable.error());
  }
  if (document.source.proxy_path) {
    if (auto readable = check_readable_file(document.source.proxy_path->text, roots_); !readable) {
      return std::unexpected(readable.error());
    }
  }
  SourceValidationKey key = source_validation_key(document.source);
  // The source itself is checked when its key differs from the last one that passed; a repeated
  // key has only its document checked.
  if (verified_key_ && *verified_key_ == key) {
    if (auto checked = validate_render_document(document); !checked) return std::unexpected(checked.error());
  } else {
    if (auto checked = validate_render_document_with_source(document); !checked) return std::unexpected(checked.error());
    // Stored after success, so a source that failed is checked again next time. One key is
    // remembered: rendering A, B and A again runs the source check three times.
    verified_key_ = key;
  }
  if (auto checked = check_render_request(document, options); !checked) return std::unexpected(checked.error());
  if (auto denoise = check_raw_denoise(document, models_); !denoise) return std::unexpected(denoise.error());
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  RenderTrace trace{preview_trace_enabled(), quality_name(options.quality)};
  const RenderSource source = render_source_of(document.source);
  auto lens = lens_correction_plan(document);
  if (!lens) return std::unexpected(lens.error());
  // The working image up to the resize, as the prepared-source cache keeps it.
  auto prepare = [&]() -> std::expected<PreparedImage, RapidError> {
    const ops::CameraProfile* camera = nullptr;
    for (const auto& operation : document.operations) {
      if ((camera = std::get_if<ops::CameraProfile>(&operation))) break;
    }
    const auto source_profile = source_camera_profile(camera);
    // A RAW file developed here takes a four-channel matrix itself; every
    // other profile is applied once to the decoded working image.
    bool profile_in_decode = false;
    if (camera && camera->profile.four_channel_matrix && source.input_stage == editing::PixelStage::raw_mosaic) {
      // A failed choice is not reported at this point. It leaves the flag false, just as choosing
      // the smart preview does, and the profile is then applied while the frame is shaped.
      auto chosen = choose_source_file(source, options.quality);
      profile_in_decode = chosen && chosen->path == source.path && !chosen->smart_preview;
    }
    auto source_start = Clock::now();
    const auto denoise = active_raw_denoise(document);
    bool profile_applied = false;
    std::expected<RgbaImage, RapidError> decoded;
    // With RAW denoise and no profile in the edit, the one the RAW file
    // carries is derived once the mosaic decoded.
    std::optional<editing::ZevirCameraProfile> derived;
    if (denoise) {
      // The road reports for itself whether it applied the profile. Were this flag still set,
      // shape_source_frame would get no profile even when the road had left it out.
      profile_in_decode = false;
      auto mosaic = caches_.load_raw_mosaic(source.source_blob, source.path, &cancel);
      // A mosaic that failed to load is no error yet: it goes to the road as it is, and no profile
      // is derived from it.
      if (!camera && mosaic) {
        auto found = derive_raw_camera_profile(container_profiles_, source.source_blob, source.path, &cancel);
        if (!found) return std::unexpected(found.error());
        derived = std::move(*found);
      }
      auto denoised = run_raw_denoise(denoise_road(document, *denoise, source, mosaic, camera, options.quality, cancel));
      if (!denoised) return std::unexpected<RapidError>(denoised.error());
      profile_applied = denoised->camera_profile_applied;
      decoded = std::move(denoised->image);
    } else {
      decoded = caches_.load_render_source(source, source_profile ? &*source_profile : nullptr, options.quality,
                                           &cancel);
    }
    if (!decoded) return std::unexpected<RapidError>(decoded.error());
    RgbaImage image = std::move(*decoded);
    trace.line("stage=source quality=" + std::string(trace.quality) + " width=" + std::to_string(image.width) +
               " height=" + std::to_string(image.height) + " ms=" + ms_text(source_start));
    trace.line("operations=" + std::to_string(document.operations.size()));

    auto prepare_start = Clock::now();
    // The edit's own profile goes before the one derived from the RAW file.
    const editing::ZevirCameraProfile* in_force = camera ? &camera->profile : derived ? &*derived : nullptr;
    // The profile is handed over only if neither the decode nor the denoise road has applied it,
    // since a second application would shift the colours again.
    SourceFrameInputs frame{&document,  &options, roots_, in_force && !profile_in_decode && !profile_applied ? in_force : nullptr,
                            &*lens,     lens_corrector_.get(), &cancel,  &models_, &masks_};
    // Starts as the decoded size and can be updated by shape_source_frame through the pointer. It
    // is kept with the prepared image because the operation walk needs it after a cache hit too,
    // when no shaping runs.
    std::array<std::uint32_t, 2> geometry_input{image.width, image.height};
    frame.geometry_input_size = &geometry_input;
    auto shaped = shape_source_frame(std::move(image), frame);
    if (!shaped) return std::unexpected<RapidError>(shaped.error());
    image = std::move(*shaped);
    // Taken before the crop, because masks, depth and the vignette are placed by the full frame. A
    // 1000 by 500 region of a 6000 by 4000 frame still records 6000 by 4000.
    const std::uint32_t frame_width = image.width, frame_height = image.height;
    if (options.roi) image = crop_image(image, *options.roi);
    trace.line("stage=pre-geometry quality=" + std::string(trace.quality) + " ms=" + ms_text(prepare_start));
    if (cancel.is_cancelled()) return std::unexpected<RapidError>(RapidError::cancelled());

    // With a region the requested size is used exactly, so the caller settles the proportions;
    // without one the size is a box to fit into.
    PixelRect size = options.roi ? PixelRect{0, 0, options.width, options.height}
                                 : fit_output_size(image.width, image.height, options.width, options.height);
    if (size.width != image.width || size.height != image.height) {
      auto resized = resize_preview_image(image, size.width, size.height);
      if (!resized) return std::unexpected<RapidError>(resized.error());
      image = std::move(*resized);
    }
    // This time also counts from prepare_start, so it includes the pre-geometry stage traced
    // above.
    trace.line("stage=resize quality=" + std::string(trace.quality) + " ms=" + ms_text(prepare_start));
    return PreparedImage{std::move(image), frame_width, frame_height, geometry_input};
  };
  auto key_start = Clock::now();
  // Whatever can change the prepared pixels has to show in this key; an input left out would let
  // one edit receive another edit's cached image.
  auto prepared_key = prepared_source_cache_key(
      {&source, &key, options.quality, options.width, options.height, options.roi, &document.operations});
  if (!prepared_key) return std::unexpected(prepared_key.error());
  const std::string prepared_name(prepared_key->begin(), prepared_key->end());
  trace.line("stage=source-cache-key quality=" + std::string(trace.quality) + " ms=" + ms_text(key_start));
  // The stages below only read the prepared image, so a cached one is shared.
  std::shared_ptr<const PreparedImage> prepared;
  if (auto hit = prepared_.get(prepared_name)) {
    // A hit skips prepare, so changed content is looked for here. A failure ends the render
    // instead of preparing the image anew.
    if (auto unchanged = check_source_frame_content(document, roots_); !unchanged) {
      return std::unexpected(unchanged.error());
    }
    prepared = std::move(*hit);
    trace.line("stage=prepared-source quality=" + std::string(trace.quality) + " cached=true");
  } else {
    auto made = prepare();
    if (!made) return std::unexpected(made.error());
    prepared = std::make_shared<const PreparedImage>(std::move(*made));
    // The limit counts floats while the cache is told bytes: 2000 by 1000 pixels are 8,000,000
    // floats and 32,000,000 bytes. A larger image still serves this render but is not kept.
    if (prepared->image.pixels.size() <= source_cache_largest_floats) {
      prepared_.insert(prepared_name, prepared, std::uint64_t{prepared->image.pixels.size()} * 4);
    }
  }
  // The shared pointer keeps these pixels alive even if the cache drops its entry during the
  // render.
  const RgbaImage& image = prepared->image;
  auto prepare_start = Clock::now();
  const std::uint32_t width = image.width, height = image.height;
  // Widened before the multiplication: 70,000 by 70,000 pixels would overflow 32 bits.
  const std::uint64_t output_pixels = std::uint64_t{width} * height;

  // The operation walk, with masks brought through the image's own frame.
  auto geometry = frame_geometry_of(document);
  if (!geometry) return std::unexpected(geometry.error());
  // Null means that the edit has no frame geometry. Otherwise it points into the local above,
  // which lasts until the render ends.
  const FrameGeometry* frame_geometry = *geometry ? &**geometry : nullptr;
  OperationWalkContext walk_context;
  walk_context.working = &image;
  walk_context.frame = MaskFrame{frame_geometry, lens->distortion, lens->profile ? &*lens->profile : nullptr,
                                 lens_corrector_.get(), options.roi, prepared->frame_width, prepared->frame_height};
  // Set for a region only; without it, depth maps and the vignette treat the image as the full
  // frame.
  if (options.roi) {
    walk_context.depth_viewport = DepthViewport{*options.roi, prepared->frame_width, prepared->frame_height};
  }
  walk_context.masks = &masks_;
  walk_context.luts = &luts_;
  walk_context.sources = &caches_;
  walk_context.roots = roots_;
  walk_context.cancel = &cancel;
  walk_context.geometry_input_width = prepared->geometry_input[0];
  walk_context.geometry_input_height = prepared->geometry_input[1];
  auto resolved = resolve_operations(document.operations, walk_context);
  if (!resolved) return std::unexpected(resolved.error());
  // Not a constant, because later steps fold values into it and clear the records of work already
  // done on the CPU.
  RapidRenderParameters& params = *resolved;
  // The stages below change the working image only when they have work; the
  // prepared image stays as the cache holds it.
  std::optional<RgbaImage> changed;
  // The first call copies the whole image. It also marks the image as changed, which keeps the
  // device from using its cached upload, so call it only when there is work to do.
  auto working = [&]() -> RgbaImage& {
    if (!changed) changed = image;
    return *changed;
  };
  auto current = [&]() -> const RgbaImage& { return changed ? *changed : image; };
  if (params.highlight_reconstruction > 0) {
    reconstruct_highlights(working().pixels, params.highlight_reconstruction);
  }
  // Reads the image after highlight reconstruction and puts its result into the parameters, not
  // the pixels, so it has to run before the globals are built.
  apply_white_balance_picker(params, current());
  // Tested before the call, as working() would make the copy even with nothing to apply.
  if (!params.depth_relights.empty() || !params.portrait_retouches.empty() || !params.sky_replacements.empty() ||
      !params.generated_patches.empty()) {
    if (auto applied = apply_region_operations(working(), params, masks_, frame_geometry, walk_context.depth_viewport,
                                               roots_, &cancel);
        !applied) {
      return std::unexpected(applied.error());
    }
  }

  std::optional<AutoEnhanceAnalysis> analysis;
  if (params.auto_enhance > 0) {
    analysis = analyze_current_result(current().pixels);
    // An analysis below 0.25 confidence changes nothing, yet it is still returned with the output.
    if (validate_auto_enhance_analysis(*analysis) && analysis->confidence >= 0.25f) {
      auto& a = params.global;
      // Scales the suggestions before they are added: a suggested 0.8 EV at an auto enhance of 0.5
      // raises the exposure by 0.4. Only params.global changes, so this must come before the
      // colour transfer, the grain and the globals are read from it.
      const float k = params.auto_enhance;
      a.exposure_ev += analysis->exposure_ev * k, a.contrast += analysis->contrast_percent * k;
      a.highlights += analysis->highlights_percent * k, a.shadows += analysis->shadows_percent * k;
      a.temperature_kelvin += analysis->temperature_delta_kelvin * k, a.tint += analysis->tint_delta * k;
    }
  }

  // Colour transfer and film grain from the global adjustment.
  if (!params.records.color_transfer) params.records.color_transfer = global_color_transfer(params.global);
  // Yields a record and a plain amount. The record fills in when the operations brought none, the
  // plain amount goes into the globals, and the call is told whether a record exists already.
  GlobalFilmGrain grain = global_film_grain(params.global, params.records.film_grain.has_value());
  if (!params.records.film_grain) params.records.film_grain = grain.record;

  // Where the stages with both forms run.
  const bool refined_or_full = options.quality != ZevirPreviewQuality::Interactive;
  // With an equalizer present, and at any quality but Interactive, calibration runs here so that
  // it comes before an equalizer placed on the CPU. In the pass it would come after. The reset
  // keeps the pass from applying it twice.
  if (params.records.color_calibration && (params.tone_equalizer || params.contrast_equalizer) && refined_or_full) {
    apply_color_calibration_cpu(working().pixels, color_calibration_of(*params.records.color_calibration), &cancel);
    params.records.color_calibration.reset();
  }
  std::optional<ToneEqualizer> tone_equalizer;
  if (params.tone_equalizer) tone_equalizer = tone_equalizer_of(*params.tone_equalizer);
  const auto& denoise = params.profiled_denoise;
  PlacementInputs placement_inputs;
  placement_inputs.output_pixels = output_pixels;
  placement_inputs.quality = options.quality;
  placement_inputs.tone_equalizer = tone_equalizer.has_value();
  placement_inputs.tone_equalizer_blur_radius = tone_equalizer ? tone_equalizer->mask_blur_radius : 0;
  placement_inputs.contrast_equalizer = params.contrast_equalizer.has_value();
  // Placement is told only of work that will have an effect: a denoise of zero strength, for
  // instance, is reported as unusable and gives no reason for a fallback.
  placement_inputs.valid_diffuse_sharpen = params.diffuse_sharpen && diffuse_sharpen_applies(*params.diffuse_sharpen);
  placement_inputs.usable_profiled_denoise =
      denoise && editing::validate_denoise_profile(*denoise) && denoise->strength > 0;
  placement_inputs.atmosphere = params.atmosphere || !params.atmosphere_locals.empty();
  const StagePlacement placement = place_render_stages(placement_inputs);
  const bool fallback = placement.diffuse_fallback || placement.denoise_fallback;
  if (placement.tone_equalizer_on_cpu) {
    RgbaImage& w = working();
    apply_tone_equalizer_cpu(w.pixels, width, height, *tone_equalizer);
    // Cleared because the pass input is filled from it below, and a second run would double the
    // effect.
    tone_equalizer.reset();
  }
  if (placement.contrast_equalizer_on_cpu) {
    RgbaImage& w = working();
    apply_contrast_equalizer_cpu(w.pixels, width, height, *params.contrast_equalizer);
  }
  const bool lut_applies = params.lut && params.lut->strength > 0;
  // The LUT has to follow the finishing passes and the point colours. When either of those runs on
  // the CPU after the pass, the LUT moves there with them.
  const bool lut_on_gpu = lut_applies && !fallback && params.point_colors.empty();
  const bool lut_on_cpu = lut_applies && !lut_on_gpu;

  PreviewPassInput input;
  input.globals =
      preview_globals_of(params, *lens, grain.plain_grain, fallback, width, height, walk_context.depth_viewport);
  input.curve = params.curves ? &*params.curves : nullptr;
  input.records = params.records;
  input.tone_equalizer = tone_equalizer;
  // The contrast equalizer stays in params after its CPU run, so it is held back here to keep the
  // pass from repeating it.
  if (!placement.contrast_equalizer_on_cpu) input.contrast_equalizer = params.contrast_equalizer;
  if (placement.diffuse_and_denoise_on_gpu) {
    input.post_process.diffuse = params.diffuse_sharpen;
    input.post_process.denoise = params.profiled_denoise;
  }
  // Under a fallback the atmospheres wait for run_post_gpu_stages, as they belong after diffuse
  // and denoise.
  if (!fallback) {
    input.post_process.atmosphere = params.atmosphere;
    input.post_process.locals = params.atmosphere_locals;
  }
  if (lut_on_gpu) input.cube_lut = PreviewCubeLut{params.lut->blob, params.lut->lut.get(), params.lut->strength};
  input.cancel = &cancel;
  // Packed here only to refuse bad values in the render's own words, with or
  // without a device; the stage packs them again for its own use.
  auto packed = pack_preview_globals(input.globals);
  if (!packed) return std::unexpected(RapidError::preview(packed.error()));
  if (auto curve = pack_curve_lanes(input.curve); !curve) return std::unexpected(RapidError::preview(curve.error()));
  if (auto records = pack_preview_records(*packed, input.records); !records) {
    return std::unexpected(RapidError::preview(records.error()));
  }
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  auto gpu_start = Clock::now();
  std::vector<float> linear;
  std::optional<std::vector<std::uint8_t>> encoded;
  // The stage runs on the device when it holds the image's buffers and in its
  // whole CPU form otherwise (no device, or an image beyond the device's
  // storage range: the pass reads neighbours and canvas positions, so it is
  // not split). The device encodes only when no CPU stage follows and no
  // linear pixels are wanted; the CPU form leaves the encode to the display
  // step below.
  const bool fits_device = gpu_ && gpu_->device().check_storage_size(output_pixels * 16).has_value();
  // Must name each stage that run_post_gpu_stages can run, with the same cutoffs, such as 50 for
  // noise reduction. Encoded bytes bypass that method, so a stage added there but not here would
  // silently drop out of device-encoded previews.
  const bool cpu_after = fallback || !params.local_adjustments.empty() || !params.range_locals.empty() ||
                         !params.lens_blurs.empty() ||
                         !params.draw_layers.empty() || !params.point_colors.empty() || params.black_white ||
                         lut_on_cpu || input.globals.luminance_noise_reduction > 50 ||
                         input.globals.color_noise_reduction > 50;
  // Full quality is ruled out because it returns linear pixels, which an encoded result does not
  // have.
  input.gpu_encode = fits_device && !options.linear_output && options.quality != ZevirPreviewQuality::Full && !cpu_after;
  {
    const RgbaImage& staged = current();
    // The device keeps the uploaded source under the prepared-source key,
    // which names the prepared image only before a CPU stage changed it.
    auto passed = [&] {
      if (!gpu_) return run_preview_stage(nullptr, staged.pixels, input);
      if (changed) return run_preview_stage(gpu_.get(), staged.pixels, input);
      // The guard is named so that it lives until the stage has returned; as a temporary it would
      // end on this line.
      SourceCacheHintGuard hint = set_source_cache_hint(*gpu_, *prepared_key);
      return run_preview_stage(gpu_.get(), staged.pixels, input);
    }();
    if (!passed) return std::unexpected(rapid_error_of(passed.error()));
    if (auto* bytes = std::get_if<EncodedStageOutput>(&*passed)) {
      encoded = std::move(bytes->bytes);
    } else {
      linear = std::move(std::get<LinearStageOutput>(*passed).values);
    }
  }
  // Frees the altered copy before the later stages allocate theirs. From here current() would give
  // the prepared image again.
  changed.reset();
  trace.line("stage=gpu quality=" + std::string(trace.quality) + " width=" + std::to_string(width) +
             " height=" + std::to_string(height) + " ms=" + ms_text(gpu_start));
  trace.line("stage=prepare quality=" + std::string(trace.quality) + " ms=" + trace_milliseconds(gpu_start - prepare_start));
  auto post_start = Clock::now();
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  if (!encoded) {
    // The pixels are moved into this image, changed there in place, and moved back afterwards.
    RgbaImage after{width, height, std::move(linear)};
    auto post = run_post_gpu_stages(after, params, input, placement, lut_on_cpu, frame_geometry,
                                    walk_context.depth_viewport, cancel);
    if (!post) return std::unexpected(post.error());
    linear = std::move(after.pixels);
  }

  auto readback_start = Clock::now();
  std::vector<std::uint8_t> display_bytes;
  if (encoded) {
    // The optional still counts as filled after this move, so the tests of encoded below go on
    // telling which form the pass returned.
    display_bytes = std::move(*encoded);
  } else {
    auto display = encode_linear_preview(linear, width, &cancel);
    if (!display) return std::unexpected(display.error());
    display_bytes = std::move(*display);
  }
  trace.line("stage=display-readback quality=" + std::string(trace.quality) + " width=" + std::to_string(width) +
             " height=" + std::to_string(height) + " gpu_encoded=" + (encoded ? "true" : "false") +
             " ms=" + ms_text(readback_start));
  trace.line("stage=post-gpu quality=" + std::string(trace.quality) + " ms=" + trace_milliseconds(readback_start - post_start));

  // The steps above folded their values into params and not into the document, so the hash stands
  // for the edit as it was passed in.
  auto recipe = editing::edit_recipe_hash(document);
  if (!recipe) return std::unexpected(RapidError{RapidErrorKind::Serialization, recipe.error().message});
  RapidRenderOutput output;
  output.recipe_hash = std::move(*recipe);
  output.display_bytes = std::move(display_bytes);
  // The other qualities return display bytes alone unless linear output was asked for.
  if (!encoded && (options.quality == ZevirPreviewQuality::Full || options.linear_output)) {
    output.linear_pixels = RgbaImage{width, height, std::move(linear)};
  }
  output.auto_enhance = analysis;
  output.request_id = options.request_id;
  output.caller_id = options.caller_id;
  output.revision = document.revision;
  output.width = width;
  output.height = height;
  return output;
}

// Runs the CPU stages that follow the pass, in a fixed order and on the image in place. Each works
// on what the one before left, so moving a stage changes the picture. After an error the image may
// be half processed, and render_document drops it.
std::expected<void, RapidError> RapidEngineRenderer::run_post_gpu_stages(RgbaImage& image,
                                                                         const RapidRenderParameters& params,
                                                                         const PreviewPassInput& input,
                                                                         const StagePlacement& placement,
                                                                         bool lut_on_cpu,
                                                                         const FrameGeometry* geometry,
                                                                         const std::optional<DepthViewport>& viewport,
                                                                         const CancelToken& cancel) {
  const std::uint32_t width = image.width, height = image.height;
  const bool fallback = placement.diffuse_fallback || placement.denoise_fallback;
  if (fallback) {
    // The CPU finishing passes: the fallbacks, then the atmospheres after them.
    PostProcessInput finishing;
    // Diffuse and denoise fall back separately, but the atmospheres come along with either,
    // because the pass was given none of them in that case.
    if (placement.diffuse_fallback) finishing.diffuse = params.diffuse_sharpen;
    if (placement.denoise_fallback) finishing.denoise = params.profiled_denoise;
    finishing.atmosphere = params.atmosphere;
    finishing.locals = params.atmosphere_locals;
    auto finished = post_process_cpu(image.pixels, width, height, finishing);
    if (!finished) return std::unexpected(RapidError::preview(finished.error()));
    // Later stages take the buffer together with width and height, so a result of another size
    // must not go further.
    if (!holds_rgba_values(finished->size(), width, height)) {
      return std::unexpected(RapidError::preview("CPU post-process image dimensions are invalid"));
    }
    image.pixels = std::move(*finished);
  }
  for (const auto& p : params.point_colors) {
    apply_point_color(image.pixels, PointColor{p.sample_hue, p.sample_saturation, p.sample_luminance, p.range,
                                               p.variance, p.hue, p.saturation, p.luminance});
  }
  if (lut_on_cpu) apply_cube_lut_cpu(image.pixels, *params.lut->lut, params.lut->strength);
  if (!params.draw_layers.empty()) {
    if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());
    if (!holds_rgba_values(image.pixels.size(), width, height)) {
      return std::unexpected(RapidError::preview("draw layer base dimensions are invalid"));
    }
    std::optional<std::vector<float>> drawn;
    if (gpu_) {
      auto chained = encode_draw_layer_chain(*gpu_, image.pixels, width, height, params.draw_layers, &cancel);
      if (chained) {
        // Cancellation ends the render. Any other device error leaves drawn empty, and the layers
        // are drawn on the CPU instead.
        drawn = std::move(*chained);
      } else if (chained.error().kind == gpu::GpuErrorKind::Cancelled) {
        return std::unexpected(RapidError::preview("draw layer preview was cancelled"));
      }
    }
    if (!drawn) {
      auto composited = draw_layers_cpu(image.pixels, width, height, params.draw_layers);
      if (!composited) return std::unexpected(RapidError::preview(composited.error()));
      drawn = std::move(*composited);
    }
    image.pixels = std::move(*drawn);
  }
  // Blurs run in list order, each on the result of the one before and with its own depth map,
  // loaded for this image's size and region.
  for (const auto& blur : params.lens_blurs) {
    auto depth = masks_.load_local_depth_content(blur.depth_path, blur.depth_blob, width, height, geometry, viewport,
                                                 roots_);
    if (!depth) return std::unexpected(depth.error());
    auto blurred = apply_depth_lens_blur(image.pixels, *depth, width, height, blur.focus_depth, blur.radius,
                                         blur.feather, blur.bokeh, &cancel);
    if (!blurred) return std::unexpected(blurred.error());
    image.pixels = std::move(*blurred);
  }
  const auto& g = input.globals;
  // The comparison is strict, so an amount of exactly 50 skips this stage. The values come from
  // the globals, where a Detail operation has already replaced the global amounts.
  if (g.luminance_noise_reduction > 50 || g.color_noise_reduction > 50) {
    apply_strong_noise_reduction(image.pixels, width, height,
                                 NoiseReduction{g.luminance_noise_reduction, g.color_noise_reduction,
                                                g.luminance_noise_detail, g.luminance_noise_contrast,
                                                g.color_noise_detail, g.color_noise_smoothness});
  }
  if (fallback) {
    // Worked out again from params because the globals carry a sharpening of zero under a
    // fallback. The weight 0.65 and the defaults 1 and 25 must agree with preview_globals_of: a
    // raw detail of 60 against a sharpening of 30 gives 39 in both.
    float sharpness = params.has_detail ? params.detail.sharpening : params.global.sharpness;
    float raw_detail = params.has_detail ? params.detail.raw_detail : 0.0f;
    apply_fallback_sharpening(image.pixels, width, height,
                              Sharpening{std::max(0.65f * raw_detail, sharpness), g.sharpening_mask,
                                         params.has_detail ? params.detail.sharpening_radius : 1.0f,
                                         params.has_detail ? params.detail.sharpening_detail : 25.0f});
  }
  if (params.black_white) apply_black_white_mix(image.pixels, *params.black_white);
  // Local adjustments see the black and white mix, and the range locals after them see the
  // adjusted image.
  if (auto local = apply_local_adjustment_entries(image, params.local_adjustments, &cancel); !local) {
    return std::unexpected(local.error());
  }
  return apply_range_local_entries(image, params.range_locals, &cancel);
}

}  // namespace ambrisa::render
