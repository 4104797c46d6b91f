/*
 * Picks the file that stands for a render source and decodes it into float RGBA. RAW originals go
 * to the RAW developer; other files are read through libvips into a DecodedRaster that records its
 * channel count and sample type. Display-referred rasters are then made linear: 8-bit ones without
 * a profile by table in one pass, the rest by expanding to float and applying the ICC profile or
 * the sRGB curve. Shared state is process-wide: libvips is set up once, and libtiff's message
 * handlers are swapped under a lock.
 */
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ambrisa/render/icc.hpp"
#include "ambrisa/render/raw_source.hpp"
#include "ambrisa/render/render_source.hpp"
#include "ambrisa/render/source_identity.hpp"

namespace ambrisa::render {

namespace {

using Clock = std::chrono::steady_clock;

std::string elapsed_ms(Clock::time_point start) { return trace_milliseconds(Clock::now() - start); }

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A failed start is not reported here. Clearing its text keeps it out of the next message
    // built by take_vips_error.
    if (VIPS_INIT("ambrisa") != 0) vips_error_clear();
    // The render decodes whole images once and keeps them itself.
    vips_cache_set_max(0);
  });
}

// Copies the text before clearing, because the buffer belongs to libvips. Without the clear, old
// messages would pile up in front of later ones.
std::string take_vips_error(const std::string& fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

// Owns one reference to the image and drops it on every return path. libvips operations hold their
// own reference to their input, so reset may release an image that the new one was built from.
struct VipsHandle {
  VipsImage* image = nullptr;
  ~VipsHandle() {
    if (image) g_object_unref(image);
  }
  void reset(VipsImage* next) {
    if (image) g_object_unref(image);
    image = next;
  }
};

bool has_tiff_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The cast to unsigned char is required: tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".tif" || ext == ".tiff";
}

// The handler's signature has no place for a caller's pointer, so the message passes through this
// global. tiff_tag_profile clears and reads it while holding its lock. Text beyond 511 characters
// is cut.
std::string tiff_message_text;
void capture_tiff_message(const char*, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  tiff_message_text = buffer;
}

// The ICC profile in tag 34675 of a TIFF file's first image.
std::expected<std::optional<std::vector<std::byte>>, RapidError> tiff_tag_profile(const std::filesystem::path& path) {
  static std::mutex mutex;  // libtiff's handlers are process-wide
  std::lock_guard lock(mutex);
  tiff_message_text.clear();
  TIFFErrorHandler previous = TIFFSetErrorHandler(capture_tiff_message);
  TIFFErrorHandler previous_warning = TIFFSetWarningHandler(nullptr);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // Caps a single libtiff allocation at 256 MiB, so a damaged size field cannot ask for more.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, 268'435'456);
  TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  // Has to run on each way out after the handlers are swapped, or the capturing handler would stay
  // installed for the whole process.
  auto restore = [&] {
    TIFFSetErrorHandler(previous);
    TIFFSetWarningHandler(previous_warning);
  };
  if (tiff == nullptr) {
    restore();
    return std::unexpected(RapidError::preview("cannot open TIFF ICC metadata: " +
                                               (tiff_message_text.empty() ? path.string() : tiff_message_text)));
  }
  std::uint32_t count = 0;
  void* data = nullptr;
  std::optional<std::vector<std::byte>> profile;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &data) == 1 && data != nullptr) {
    // The size is tested before the copy, so an oversized profile costs no further memory.
    if (count > max_embedded_icc_bytes) {
      TIFFClose(tiff);
      restore();
      return std::unexpected(RapidError::preview("embedded ICC profile exceeds the 16 MiB safety limit"));
    }
    auto* bytes = static_cast<const std::byte*>(data);
    // The data belongs to libtiff and goes away with TIFFClose, so it is copied first.
    profile.emplace(bytes, bytes + count);
  }
  TIFFClose(tiff);
  restore();
  return profile;
}

// Bands must be 1 to 4, since bands - 1 indexes the tables; decode_raster_source cuts wider images
// down beforehand. For float there is no grey layout: 1 band reports RGB and 2 bands report RGBA,
// and the caller must widen the pixels to match.
RasterLayout layout_for(int bands, VipsBandFormat format) {
  static constexpr RasterLayout eight[] = {RasterLayout::Grey8, RasterLayout::GreyAlpha8, RasterLayout::Rgb8,
                                           RasterLayout::Rgba8};
  static constexpr RasterLayout sixteen[] = {RasterLayout::Grey16, RasterLayout::GreyAlpha16, RasterLayout::Rgb16,
                                             RasterLayout::Rgba16};
  if (format == VIPS_FORMAT_UCHAR) return eight[bands - 1];
  if (format == VIPS_FORMAT_USHORT) return sixteen[bands - 1];
  return bands >= 4 || bands == 2 ? RasterLayout::Rgba32f : RasterLayout::Rgb32f;
}

int layout_channels(RasterLayout layout) {
  switch (layout) {
    case RasterLayout::Grey8: case RasterLayout::Grey16: return 1;
    case RasterLayout::GreyAlpha8: case RasterLayout::GreyAlpha16: return 2;
    case RasterLayout::Rgb8: case RasterLayout::Rgb16: case RasterLayout::Rgb32f: return 3;
    default: return 4;
  }
}

// Bytes for one channel of one pixel; multiplied by layout_channels it gives the pixel size, so
// Rgba16 takes 4 * 2 = 8 bytes.
int layout_bytes(RasterLayout layout) {
  switch (layout) {
    case RasterLayout::Grey8: case RasterLayout::GreyAlpha8: case RasterLayout::Rgb8: case RasterLayout::Rgba8: return 1;
    case RasterLayout::Rgb32f: case RasterLayout::Rgba32f: return 4;
    default: return 2;
  }
}

const std::array<float, 256>& srgb_decode_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      float v = float(i) / 255.0f;
      t[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

float srgb_decode(float v) {
  // Values outside 0 to 1 are cut off before the curve, so float samples above white end at 1.
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

// Fractions of a millisecond are kept to three places: 1,500 microseconds gives "1.500".
std::string trace_milliseconds(std::chrono::steady_clock::duration elapsed) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double, std::milli>(elapsed).count());
  return buffer;
}

// Presence of the variable is what counts; its value is not looked at.
bool preview_trace_enabled() { return std::getenv("AMBRISA_PREVIEW_TRACE_TIMINGS") != nullptr; }

void preview_trace(const std::string& line) {
  if (!preview_trace_enabled()) return;
  // The newline is joined on first so that line and ending go out in a single write.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Order of preference: a matching smart preview at Interactive quality, a matching alternate, the
// original, and last a matching smart preview at any quality. Previews and alternates must match
// their recorded hash, while the original just has to exist.
std::expected<ChosenSourceFile, RapidError> choose_source_file(const RenderSource& source,
                                                               ZevirPreviewQuality quality) {
  auto candidate_matches = [](const std::optional<std::filesystem::path>& path,
                              const std::optional<std::string>& blob) -> std::expected<bool, RapidError> {
    // A missing path, hash or file means "no match" and lets the search go on. A file that exists
    // but cannot be hashed is an error and ends it.
    if (!path || !blob || !is_existing_file(*path)) return false;
    auto hash = cached_file_blob_hash(*path);
    if (!hash) return std::unexpected(RapidError::preview(hash.error()));
    return *hash == *blob;
  };
  // The smart preview stands in at Interactive quality only while its
  // content still is the one the document names.
  if (quality == ZevirPreviewQuality::Interactive && source.proxy_path) {
    auto proxy = candidate_matches(source.proxy_path, source.proxy_blob);
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy) return ChosenSourceFile{*source.proxy_path, true};
  }
  auto alternate = candidate_matches(source.alternate_path, source.alternate_blob);
  if (!alternate) return std::unexpected(alternate.error());
  if (*alternate) return ChosenSourceFile{*source.alternate_path, false};
  if (is_existing_file(source.path)) return ChosenSourceFile{source.path, false};
  // Reached when neither alternate nor original can be used, so a full-quality request may still
  // be answered from the smart preview.
  auto proxy = candidate_matches(source.proxy_path, source.proxy_blob);
  if (!proxy) return std::unexpected(proxy.error());
  // A smart preview is a display-referred JPEG whichever road chose it.
  if (*proxy) return ChosenSourceFile{*source.proxy_path, true};
  return std::unexpected(RapidError::preview("source is missing: " + source.path.string()));
}

// Returns samples in the file's own numeric range, with the ICC profile beside them but not
// applied. libvips works lazily: the calls before vips_image_write_to_memory mostly set up a
// pipeline, so damaged pixel data may show up as an error only there.
std::expected<DecodedRaster, RapidError> decode_raster_source(const std::filesystem::path& path) {
  init_vips();
  VipsHandle handle;
  handle.image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (handle.image == nullptr) return std::unexpected(RapidError::preview(take_vips_error("cannot decode " + path.string())));

  std::optional<std::vector<std::byte>> profile;
  // Asking for the type first keeps an absent profile, which is normal, from leaving an error in
  // the libvips buffer.
  if (vips_image_get_typeof(handle.image, VIPS_META_ICC_NAME) != 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (vips_image_get_blob(handle.image, VIPS_META_ICC_NAME, &data, &length) == 0 && data != nullptr) {
      if (length > max_embedded_icc_bytes) {
        return std::unexpected(RapidError::preview("embedded ICC profile exceeds the 16 MiB safety limit"));
      }
      auto* bytes = static_cast<const std::byte*>(data);
      // The blob belongs to the image, so it is copied before the handle may be reset below.
      profile.emplace(bytes, bytes + length);
    }
  }
  // A second try through libtiff, for TIFF files where libvips handed over no profile.
  if (!profile && has_tiff_extension(path)) {
    auto tagged = tiff_tag_profile(path);
    if (!tagged) return std::unexpected(tagged.error());
    profile = std::move(*tagged);
  }

  int bands = vips_image_get_bands(handle.image);
  VipsBandFormat format = vips_image_get_format(handle.image);
  // Only the first four bands are kept, and the fourth is treated as alpha from here on.
  if (bands > 4) {
    VipsImage* first = nullptr;
    if (vips_extract_band(handle.image, &first, 0, "n", 4, nullptr) != 0) {
      return std::unexpected(RapidError::preview(take_vips_error("cannot read the bands of " + path.string())));
    }
    handle.reset(first);
    bands = 4;
  }
  // Other sample types become float by value, with no rescaling: a sample of 200 turns into 200.0.
  if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT && format != VIPS_FORMAT_FLOAT) {
    VipsImage* cast = nullptr;
    if (vips_cast(handle.image, &cast, VIPS_FORMAT_FLOAT, nullptr) != 0) {
      return std::unexpected(RapidError::preview(take_vips_error("cannot convert the samples of " + path.string())));
    }
    handle.reset(cast);
    format = VIPS_FORMAT_FLOAT;
  }
  DecodedRaster raster;
  raster.width = static_cast<std::uint32_t>(vips_image_get_width(handle.image));
  raster.height = static_cast<std::uint32_t>(vips_image_get_height(handle.image));
  // Chosen from the band count before widening. For grey float images the layout already names the
  // widened form, and the block below brings the pixels into line with it.
  raster.layout = layout_for(bands, format);
  if (format == VIPS_FORMAT_FLOAT && bands != 3 && bands != 4) {
    // Grey float images are widened to RGB(A) here; the other layouts keep their bands.
    VipsImage* joined = nullptr;
    VipsImage* grey = nullptr;
    if (vips_extract_band(handle.image, &grey, 0, nullptr) != 0) {
      return std::unexpected(RapidError::preview(take_vips_error("cannot read " + path.string())));
    }
    VipsImage* parts[3] = {grey, grey, grey};
    int failed = vips_bandjoin(parts, &joined, 3, nullptr);
    if (failed == 0 && bands == 2) {
      VipsImage* alpha = nullptr;
      VipsImage* with_alpha = nullptr;
      // If either step fails, with_alpha stays null and so does joined after the swap; the check
      // on failed returns before the handle could take that null.
      failed = vips_extract_band(handle.image, &alpha, 1, nullptr);
      if (failed == 0) failed = vips_bandjoin2(joined, alpha, &with_alpha, nullptr);
      if (alpha) g_object_unref(alpha);
      g_object_unref(joined);
      joined = with_alpha;
    }
    g_object_unref(grey);
    if (failed != 0) return std::unexpected(RapidError::preview(take_vips_error("cannot read " + path.string())));
    handle.reset(joined);
  }
  // Computed in 64 bits and tested before the pixels are written to memory. At 16,000 x 8,000,
  // Rgb8 needs 384,000,000 bytes and passes, while Rgb16 needs 768,000,000 and is refused.
  const std::uint64_t bytes = std::uint64_t{raster.width} * raster.height * layout_channels(raster.layout) *
                              layout_bytes(raster.layout);
  if (bytes > raster_decode_limit_bytes) {
    return std::unexpected(RapidError::preview("decoding " + path.string() + " needs " + std::to_string(bytes) +
                                               " bytes, more than the 536870912-byte decoding limit"));
  }
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(handle.image, &length);
  if (memory == nullptr) return std::unexpected(RapidError::preview(take_vips_error("cannot decode " + path.string())));
  auto* begin = static_cast<const std::byte*>(memory);
  // libvips allocated this buffer, so it is copied into the raster and released with g_free.
  raster.samples.assign(begin, begin + length);
  g_free(memory);
  raster.icc_profile = std::move(profile);
  return raster;
}

// Covers the case of 8-bit samples in sRGB with no ICC profile, skipping the separate expansion
// pass. Wider samples give nullopt, which tells the caller to use finish_raster_source. The
// samples must fill width x height x channels bytes, as decode_raster_source leaves them; that is
// not tested here.
std::optional<RgbaImage> linearize_rgba8_fused(const DecodedRaster& raster) {
  const int channels = layout_channels(raster.layout);
  if (layout_bytes(raster.layout) != 1) return std::nullopt;
  const auto& table = srgb_decode_table();
  const std::size_t pixels = std::size_t{raster.width} * raster.height;
  RgbaImage out{raster.width, raster.height, std::vector<float>(pixels * 4)};
  const auto* in = reinterpret_cast<const std::uint8_t*>(raster.samples.data());
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* s = in + p * channels;
    float* o = &out.pixels[p * 4];
    if (channels <= 2) {
      o[0] = o[1] = o[2] = table[s[0]];
      // Alpha is coverage, not light, so it is scaled to 0 to 1 without the curve.
      o[3] = channels == 2 ? float(s[1]) / 255.0f : 1.0f;
    } else {
      o[0] = table[s[0]], o[1] = table[s[1]], o[2] = table[s[2]];
      o[3] = channels == 4 ? float(s[3]) / 255.0f : 1.0f;
    }
  }
  return out;
}

// Expands any layout to float RGBA, then makes it linear if normalize is set. Without normalize
// the profile is ignored and the samples keep the encoding of the file.
std::expected<RgbaImage, RapidError> finish_raster_source(const DecodedRaster& raster,
                                                          const std::optional<std::vector<std::byte>>& profile,
                                                          bool normalize, const CancelToken* cancel) {
  auto start = Clock::now();
  const int channels = layout_channels(raster.layout);
  const int bytes = layout_bytes(raster.layout);
  const std::size_t pixels = std::size_t{raster.width} * raster.height;
  // The sample reader below does no bounds check of its own, so the buffer length must be proved
  // here.
  if (raster.samples.size() < pixels * channels * bytes) {
    return std::unexpected(RapidError::preview("decoded raster dimensions are invalid"));
  }
  RgbaImage image{raster.width, raster.height, std::vector<float>(pixels * 4)};
  // Integer samples are scaled to 0 to 1, so 8-bit 128 gives 0.502 and 16-bit 32768 gives 0.500;
  // floats pass unchanged. memcpy is used because the byte buffer cannot be read as wider types
  // directly.
  auto sample = [&](std::size_t index) -> float {
    const std::byte* at = raster.samples.data() + index * bytes;
    if (bytes == 1) return float(std::to_integer<std::uint8_t>(*at)) / 255.0f;
    if (bytes == 2) {
      std::uint16_t v;
      std::memcpy(&v, at, 2);
      return float(v) / 65535.0f;
    }
    float v;
    std::memcpy(&v, at, 4);
    return v;
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    float* o = &image.pixels[p * 4];
    std::size_t base = p * channels;
    if (channels <= 2) {
      o[0] = o[1] = o[2] = sample(base);
      o[3] = channels == 2 ? sample(base + 1) : 1.0f;
    } else {
      o[0] = sample(base), o[1] = sample(base + 1), o[2] = sample(base + 2);
      o[3] = channels == 4 ? sample(base + 3) : 1.0f;
    }
  }
  preview_trace("ambrisa-preview stage=rgba32f-expand width=" + std::to_string(raster.width) +
                " height=" + std::to_string(raster.height) + " ms=" + elapsed_ms(start));
  // The one cancellation point here, between expansion and color conversion; neither loop stops
  // midway.
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (!normalize) return image;
  start = Clock::now();
  if (profile) {
    auto converted = normalize_icc_to_linear_srgb(image.pixels, *profile);
    if (!converted) return std::unexpected(RapidError::preview(converted.error()));
  } else {
    // Without a profile the samples are taken as sRGB. Alpha, at o[3], is left out.
    for (std::size_t p = 0; p < pixels; ++p) {
      float* o = &image.pixels[p * 4];
      o[0] = srgb_decode(o[0]), o[1] = srgb_decode(o[1]), o[2] = srgb_decode(o[2]);
    }
  }
  preview_trace(std::string("ambrisa-preview stage=source-color-normalize icc=") + (profile ? "true" : "false") +
                " ms=" + elapsed_ms(start));
  return image;
}

// Expects the file picked by choose_source_file for the same source. camera_profile may be null
// and matters only for RAW development.
std::expected<RgbaImage, RapidError> decode_render_source(const RenderSource& source, const ChosenSourceFile& chosen,
                                                          const SourceCameraProfile* camera_profile,
                                                          const CancelToken* cancel) {
  auto start = Clock::now();
  // The RAW road needs the original itself. A smart preview or alternate of a RAW source is an
  // ordinary raster and is read as one.
  if (source.input_stage == editing::PixelStage::raw_mosaic && chosen.path == source.path && !chosen.smart_preview) {
    RawDevelopSettings settings;
    // A supplied profile brings its own calibration, so the developer is told to leave its own
    // out.
    settings.skip_calibration = camera_profile != nullptr;
    if (camera_profile) {
      settings.four_channel_matrix = camera_profile->four_channel_matrix;
      settings.matrix_strength = camera_profile->strength;
    }
    settings.cancel = cancel;
    auto developed = develop_raw_source(chosen.path, settings);
    if (!developed) return std::unexpected(developed.error());
    preview_trace("ambrisa-preview stage=raw-decode width=" + std::to_string(developed->width) +
                  " height=" + std::to_string(developed->height) + " ms=" + elapsed_ms(start));
    return developed;
  }
  auto raster = decode_raster_source(chosen.path);
  if (!raster) return std::unexpected(raster.error());
  preview_trace("ambrisa-preview stage=raster-decode ms=" + elapsed_ms(start));
  // Smart previews are display-referred even when the source's stage is RAW, so they are always
  // made linear. An alternate for a RAW source is not, and keeps its values as decoded.
  const bool normalize = chosen.smart_preview || source.input_stage == editing::PixelStage::display_rgb ||
                         source.input_stage == editing::PixelStage::output_rgb;
  // The table holds the sRGB curve, so the fused pass is right only when no ICC profile says
  // otherwise. A 16-bit or float raster gets nullopt from it and takes the general road with the
  // same curve.
  if (normalize && !raster->icc_profile) {
    start = Clock::now();
    if (auto fused = linearize_rgba8_fused(*raster)) {
      preview_trace("ambrisa-preview stage=rgba8-fused-linearize width=" + std::to_string(fused->width) +
                    " height=" + std::to_string(fused->height) + " ms=" + elapsed_ms(start));
      return std::move(*fused);
    }
    return finish_raster_source(*raster, std::nullopt, true, cancel);
  }
  return finish_raster_source(*raster, raster->icc_profile, normalize, cancel);
}

}  // namespace ambrisa::render
