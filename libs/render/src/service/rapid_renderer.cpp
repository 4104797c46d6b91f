#include "ambrisa/render/rapid_renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/curves.hpp"
#include "ambrisa/render/export_sizing.hpp"
#include "ambrisa/render/prepared_source_key.hpp"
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
  const char* quality = "";
  void line(const std::string& text) const {
    if (!on) return;
    std::string out = "ambrisa-preview " + text + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

// Kinds the source stage applies to the working image.
bool shapes_source_frame(const editing::ZevirOperation& operation) {
  return std::holds_alternative<ops::Geometry>(operation) ||
         std::holds_alternative<ops::PerspectiveTransform>(operation) ||
         std::holds_alternative<ops::FlatField>(operation) || std::holds_alternative<ops::Retouch>(operation) ||
         std::holds_alternative<ops::GeneratedCanvas>(operation) ||
         std::holds_alternative<ops::CameraProfile>(operation) ||
         std::holds_alternative<ops::LensCorrection>(operation);
}

// The camera profile in force (the first one) as the source decode takes
// it; the digest of its stored form names it in the profiled source cache.
std::expected<std::optional<SourceCameraProfile>, RapidError> source_camera_profile(
    const ops::CameraProfile* operation) {
  if (!operation) return std::nullopt;
  auto text = editing::write_operation(editing::ZevirOperation{*operation});
  if (!text) return std::unexpected(RapidError{RapidErrorKind::Serialization, text.error().message});
  text->append(4, '\0');  // the temperature 0.0 of a decoded source
  SourceCameraProfile profile;
  profile.digest = fingerprint_from_hex(platform::sha256_hex(*text));
  if (const auto& matrix = operation->profile.four_channel_matrix) {
    profile.four_channel_matrix = std::array<std::array<float, 4>, 3>{(*matrix)[0], (*matrix)[1], (*matrix)[2]};
  }
  profile.strength = operation->profile.strength;
  return profile;
}

// The global operations the preview pass takes, walked in document order
// (the last of a kind wins).
struct GlobalWalk {
  PreviewGlobals globals;
  std::optional<CurveSet> curves;
};

std::expected<GlobalWalk, RapidError> walk_operations(const editing::ZevirEditDocument& document,
                                                      const LensCorrectionPlan& lens, std::uint32_t width,
                                                      std::uint32_t height) {
  const ops::Global* global = nullptr;
  const ops::Hsl* hsl = nullptr;
  std::optional<ToneCurve> curves;
  const ops::Detail* detail = nullptr;
  for (const auto& operation : document.operations) {
    if (const auto* as_global = std::get_if<ops::Global>(&operation)) {
      global = as_global;
    } else if (const auto* as_hsl = std::get_if<ops::Hsl>(&operation)) {
      hsl = as_hsl;
    } else if (const auto* as_curve = std::get_if<ops::Curve>(&operation)) {
      // Later curves replace earlier ones channel by channel.
      ToneCurve later = tone_curve_of(as_curve->curve);
      if (curves) merge_curve_set(curves->curves, later.curves);
      else curves = std::move(later);
    } else if (const auto* as_detail = std::get_if<ops::Detail>(&operation)) {
      detail = as_detail;
    } else if (shapes_source_frame(operation)) {
      // Applied to the working image before the resize.
    } else {
      return std::unexpected(RapidError::preview("the render cannot apply " + std::string(editing::operation_tag(operation)) +
                                                 " operations yet"));
    }
  }
  GlobalWalk walk;
  auto& g = walk.globals;
  g.width = width, g.height = height, g.canvas_width = width, g.canvas_height = height;
  g.vignette_coordinates = {0.5f / float(width), 0.5f / float(height), 1.0f / float(width), 1.0f / float(height)};
  if (global) {
    const auto& a = global->adjustment;
    g.exposure = a.exposure_ev, g.contrast = a.contrast, g.highlights = a.highlights, g.shadows = a.shadows;
    g.temperature = std::min(12000.0f, std::max(0.0f, a.temperature_kelvin + 56.0f * a.temperature_relative));
    g.tint = a.tint, g.saturation = a.saturation;
    g.sharpening = a.sharpness;
    g.luminance_noise_reduction = a.luminance_noise_reduction, g.color_noise_reduction = a.color_noise_reduction;
    g.luminance_noise_detail = a.luminance_noise_detail, g.luminance_noise_contrast = a.luminance_noise_contrast;
    g.color_noise_detail = a.color_noise_detail, g.color_noise_smoothness = a.color_noise_smoothness;
    g.vignette = a.vignette, g.vignette_midpoint = a.vignette_midpoint, g.vignette_feather = a.vignette_feather;
    g.vignette_roundness = a.vignette_roundness, g.vignette_highlights = a.vignette_highlight_contrast;
    g.vignette_style = a.vignette_style;
    g.manual_lens_vignette = a.lens_vignette, g.manual_lens_vignette_midpoint = a.lens_vignette_midpoint;
    g.finishing = {a.whites, a.blacks, a.vibrance, a.texture, a.clarity, a.dehaze, a.grain, 0, 1, 0};
  }
  // The lens step's vignettes: the profile's own falloff, and the
  // correction's amount in place of the global vignette.
  g.lens_vignette = lens.profile_vignette, g.lens_vignette_midpoint = lens.profile_vignette_midpoint;
  if (lens.correction_vignette) g.vignette = *lens.correction_vignette;
  if (hsl) {
    g.hue = hsl->hue, g.luminance = hsl->luminance;
    g.saturation += hsl->saturation;
  }
  if (detail) {
    g.sharpening = std::max(0.65f * detail->raw_detail, detail->sharpening);
    g.sharpening_mask = detail->sharpening_mask;
    g.luminance_noise_reduction = detail->luminance_noise_reduction;
    g.color_noise_reduction = detail->color_noise_reduction;
    g.finishing[8] = detail->sharpening_radius;
    g.finishing[9] = detail->sharpening_detail;
  }
  if (curves) walk.curves = build_curve_lanes(*curves);
  return walk;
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

PixelRect fit_output_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                          std::uint32_t box_height) {
  float sx = float(box_width) / float(width), sy = float(box_height) / float(height);
  float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
  s = std::max(s, std::numeric_limits<float>::min());
  auto side = [&](std::uint32_t v) {
    double scaled = std::round(double(v) * double(s));
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {0, 0, side(width), side(height)};
}

RapidEngineRenderer::RapidEngineRenderer(std::shared_ptr<RapidGpuContext> gpu,
                                         std::vector<std::filesystem::path> readable_roots,
                                         std::shared_ptr<LensCorrector> lens_corrector)
    : gpu_(std::move(gpu)), roots_(std::move(readable_roots)), lens_corrector_(std::move(lens_corrector)) {}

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
  if (verified_key_ && *verified_key_ == key) {
    if (auto checked = validate_render_document(document); !checked) return std::unexpected(checked.error());
  } else {
    if (auto checked = validate_render_document_with_source(document); !checked) return std::unexpected(checked.error());
    verified_key_ = key;
  }
  if (auto checked = check_render_request(document, options); !checked) return std::unexpected(checked.error());
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  RenderTrace trace{preview_trace_enabled(), quality_name(options.quality)};
  const RenderSource source = render_source_of(document.source);
  auto lens = lens_correction_plan(document);
  if (!lens) return std::unexpected(lens.error());
  // The working image up to the resize, as the prepared-source cache keeps it.
  auto prepare = [&]() -> std::expected<RgbaImage, RapidError> {
    const ops::CameraProfile* camera = nullptr;
    for (const auto& operation : document.operations) {
      if ((camera = std::get_if<ops::CameraProfile>(&operation))) break;
    }
    auto source_profile = source_camera_profile(camera);
    if (!source_profile) return std::unexpected<RapidError>(source_profile.error());
    // A RAW file developed here takes a four-channel matrix itself; every
    // other profile is applied once to the decoded working image.
    bool profile_in_decode = false;
    if (camera && camera->profile.four_channel_matrix && source.input_stage == editing::PixelStage::raw_mosaic) {
      auto chosen = choose_source_file(source, options.quality);
      profile_in_decode = chosen && chosen->path == source.path && !chosen->smart_preview;
    }
    auto source_start = Clock::now();
    auto decoded = caches_.load_render_source(source, *source_profile ? &**source_profile : nullptr, options.quality,
                                              &cancel);
    if (!decoded) return std::unexpected<RapidError>(decoded.error());
    RgbaImage image = std::move(*decoded);
    trace.line("stage=source quality=" + std::string(trace.quality) + " width=" + std::to_string(image.width) +
               " height=" + std::to_string(image.height) + " ms=" + ms_text(source_start));
    trace.line("operations=" + std::to_string(document.operations.size()));

    auto prepare_start = Clock::now();
    SourceFrameInputs frame{&document,  &options, roots_, camera && !profile_in_decode ? &camera->profile : nullptr,
                            &*lens,     lens_corrector_.get(), &cancel};
    auto shaped = shape_source_frame(std::move(image), frame);
    if (!shaped) return std::unexpected<RapidError>(shaped.error());
    image = std::move(*shaped);
    if (options.roi) image = crop_image(image, *options.roi);
    trace.line("stage=pre-geometry quality=" + std::string(trace.quality) + " ms=" + ms_text(prepare_start));
    if (cancel.is_cancelled()) return std::unexpected<RapidError>(RapidError::cancelled());

    PixelRect size = options.roi ? PixelRect{0, 0, options.width, options.height}
                                 : fit_output_size(image.width, image.height, options.width, options.height);
    if (size.width != image.width || size.height != image.height) {
      auto resized = resize_preview_image(image, size.width, size.height);
      if (!resized) return std::unexpected<RapidError>(resized.error());
      image = std::move(*resized);
    }
    trace.line("stage=resize quality=" + std::string(trace.quality) + " ms=" + ms_text(prepare_start));
    return image;
  };
  auto key_start = Clock::now();
  auto prepared_key = prepared_source_cache_key(
      {&source, &key, options.quality, options.width, options.height, options.roi, &document.operations});
  if (!prepared_key) return std::unexpected(prepared_key.error());
  const std::string prepared_name(prepared_key->begin(), prepared_key->end());
  trace.line("stage=source-cache-key quality=" + std::string(trace.quality) + " ms=" + ms_text(key_start));
  // The stages below only read the prepared image, so a cached one is shared.
  std::shared_ptr<const RgbaImage> prepared;
  if (auto hit = prepared_.get(prepared_name)) {
    if (auto unchanged = check_source_frame_content(document, roots_); !unchanged) {
      return std::unexpected(unchanged.error());
    }
    prepared = std::move(*hit);
    trace.line("stage=prepared-source quality=" + std::string(trace.quality) + " cached=true");
  } else {
    auto made = prepare();
    if (!made) return std::unexpected(made.error());
    prepared = std::make_shared<const RgbaImage>(std::move(*made));
    if (prepared->pixels.size() <= source_cache_largest_floats) {
      prepared_.insert(prepared_name, prepared, std::uint64_t{prepared->pixels.size()} * 4);
    }
  }
  const RgbaImage& image = *prepared;
  auto prepare_start = Clock::now();

  auto walk = walk_operations(document, *lens, image.width, image.height);
  if (!walk) return std::unexpected(walk.error());
  // Packed here only to refuse bad values in the render's own words, with or
  // without a device; the stage packs them again for its own use.
  if (auto params = pack_preview_globals(walk->globals); !params) {
    return std::unexpected(RapidError::preview(params.error()));
  }
  if (auto curve = pack_curve_lanes(walk->curves ? &*walk->curves : nullptr); !curve) {
    return std::unexpected(RapidError::preview(curve.error()));
  }
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  auto gpu_start = Clock::now();
  std::vector<float> linear;
  std::optional<std::vector<std::uint8_t>> encoded;
  PreviewPassInput input;
  input.globals = walk->globals;
  input.curve = walk->curves ? &*walk->curves : nullptr;
  input.cancel = &cancel;
  // The stage runs on the device when it holds the image's buffers and in its
  // whole CPU form otherwise (no device, or an image beyond the device's
  // storage range: the pass reads neighbours and canvas positions, so it is
  // not split). Nothing runs after the pass here, so the device encodes
  // unless linear pixels are wanted or the noise reduction needs the CPU
  // encode; the CPU form leaves the encode to the display step below.
  const bool fits_device =
      gpu_ && gpu_->device().check_storage_size(std::uint64_t{image.width} * image.height * 16).has_value();
  input.gpu_encode = fits_device && !options.linear_output && options.quality != ZevirPreviewQuality::Full &&
                     walk->globals.luminance_noise_reduction <= 50 && walk->globals.color_noise_reduction <= 50;
  {
    // The device keeps the uploaded source under the prepared-source key.
    auto passed = [&] {
      if (!gpu_) return run_preview_stage(nullptr, image.pixels, input);
      SourceCacheHintGuard hint = set_source_cache_hint(*gpu_, *prepared_key);
      return run_preview_stage(gpu_.get(), image.pixels, input);
    }();
    if (!passed) return std::unexpected(rapid_error_of(passed.error()));
    if (auto* bytes = std::get_if<EncodedStageOutput>(&*passed)) {
      encoded = std::move(bytes->bytes);
    } else {
      linear = std::move(std::get<LinearStageOutput>(*passed).values);
    }
  }
  trace.line("stage=gpu quality=" + std::string(trace.quality) + " width=" + std::to_string(image.width) +
             " height=" + std::to_string(image.height) + " ms=" + ms_text(gpu_start));
  trace.line("stage=prepare quality=" + std::string(trace.quality) + " ms=" + trace_milliseconds(gpu_start - prepare_start));
  auto post_start = Clock::now();
  if (cancel.is_cancelled()) return std::unexpected(RapidError::cancelled());

  auto readback_start = Clock::now();
  std::vector<std::uint8_t> display_bytes;
  if (encoded) {
    display_bytes = std::move(*encoded);
  } else {
    auto display = encode_linear_preview(linear, image.width, &cancel);
    if (!display) return std::unexpected(display.error());
    display_bytes = std::move(*display);
  }
  trace.line("stage=display-readback quality=" + std::string(trace.quality) + " width=" + std::to_string(image.width) +
             " height=" + std::to_string(image.height) + " gpu_encoded=" + (encoded ? "true" : "false") +
             " ms=" + ms_text(readback_start));
  trace.line("stage=post-gpu quality=" + std::string(trace.quality) + " ms=" + trace_milliseconds(readback_start - post_start));

  RapidRenderOutput output;
  output.display_bytes = std::move(display_bytes);
  if (!encoded && (options.quality == ZevirPreviewQuality::Full || options.linear_output)) {
    output.linear_pixels = RgbaImage{image.width, image.height, std::move(linear)};
  }
  output.request_id = options.request_id;
  output.caller_id = options.caller_id;
  output.revision = document.revision;
  output.width = image.width;
  output.height = image.height;
  return output;
}

}  // namespace ambrisa::render
