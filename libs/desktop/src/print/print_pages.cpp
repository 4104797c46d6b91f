/*
 * Turns an image file into a print-ready page and checks pages before they are printed.
 * prepare_print_page validates the request, works out the page in pixels, decodes the source to
 * 16-bit RGBA, places it on white and writes a TIFF with an ICC profile under the cache folder. It
 * returns the path and SHA-256, and resolve_print_page_path accepts a page only from that folder
 * and with a matching hash. write_printer_copy reduces a page to 8 bits. The libvips steps share
 * run and Image, which carry ownership and error text from one operation to the next.
 */
#include "ambrisa/desktop/print_pages.hpp"

#include <lcms2.h>
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxProfileBytes = 16'777'216;

bool vips_ready() {
  // Started once, on first use; a failed start is remembered and not tried again.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  return ready;
}

// libvips adds errors to one buffer until it is cleared, so clearing here keeps this text out of
// the next failure's message.
std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown error" : text;
}

// Owns one image reference.
struct Image {
  VipsImage* image = nullptr;
  Image() = default;
  explicit Image(VipsImage* owned) : image(owned) {}
  Image(Image&& other) noexcept : image(std::exchange(other.image, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    // Swapping hands the old reference to other, whose destructor releases it.
    std::swap(image, other.image);
    return *this;
  }
  ~Image() {
    if (image) g_object_unref(image);
  }
  int width() const { return vips_image_get_width(image); }
  int height() const { return vips_image_get_height(image); }
};

// x rounded half away from zero, a negative result counting as 0.
std::uint32_t nearest(float x) {
  const float rounded = std::round(x);
  // Written as a negation so that NaN also gives 0.
  if (!(rounded > 0)) return 0;
  // As a float the limit is 4294967296, one past the largest value, so everything at or above it
  // is capped before a cast that would be undefined.
  if (rounded >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t millimetres_to_pixels(float mm, std::uint32_t dpi) {
  // Inches times dots per inch: 210 mm at 300 dpi is 210 / 25.4 * 300 = 2480.3, so 2480 pixels.
  return nearest(mm / 25.4f * static_cast<float>(dpi));
}

using Step = std::expected<Image, std::string>;

// Runs one libvips operation that writes its output image.
template <class F>
Step run(F&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) return std::unexpected(vips_failure());
  return Image(out);
}

std::expected<std::string, std::string> srgb_profile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (!profile) return std::unexpected("cannot create fallback sRGB print profile: lcms2 refused");
  // The first call, with no buffer, only reports the size; the second fills the string.
  cmsUInt32Number size = 0;
  std::string bytes;
  bool saved = cmsSaveProfileToMem(profile, nullptr, &size) != 0;
  if (saved) {
    bytes.resize(size);
    saved = cmsSaveProfileToMem(profile, bytes.data(), &size) != 0;
  }
  cmsCloseProfile(profile);
  if (!saved) return std::unexpected("cannot create fallback sRGB print profile: lcms2 could not save it");
  return bytes;
}

// The embedded ICC profile (the decoder reads TIFF tag 34675 too), else sRGB.
std::expected<std::string, std::string> read_print_source_profile(const Image& source) {
  if (vips_image_get_typeof(source.image, VIPS_META_ICC_NAME) == 0) return srgb_profile();
  const void* data = nullptr;
  std::size_t length = 0;
  if (vips_image_get_blob(source.image, VIPS_META_ICC_NAME, &data, &length) != 0) {
    return std::unexpected("cannot read print source ICC profile: " + vips_failure());
  }
  if (length > kMaxProfileBytes) return std::unexpected("print source ICC profile exceeds the 16 MiB limit");
  // Copied because the blob belongs to the image, which prepare_print_page gives up before the
  // profile is written.
  return std::string(static_cast<const char*>(data), length);
}

// 16-bit RGBA with the samples' full range kept.
Step to_rgba16(Image in) {
  // Formats other than 8-bit and 16-bit unsigned, such as float, are brought to 16-bit RGB first;
  // those two skip this conversion.
  if (vips_image_get_format(in.image) != VIPS_FORMAT_UCHAR && vips_image_get_format(in.image) != VIPS_FORMAT_USHORT) {
    auto converted = run([&](VipsImage** out) {
      return vips_colourspace(in.image, out, VIPS_INTERPRETATION_RGB16, nullptr);
    });
    if (!converted) return converted;
    in = std::move(*converted);
  }
  if (vips_image_get_format(in.image) == VIPS_FORMAT_UCHAR) {
    auto wide = run([&](VipsImage** out) {
      // 257 maps 255 to 65535 exactly and 128 to 32896, so white stays white. The result is
      // floating point, hence the cast that follows.
      return vips_linear1(in.image, out, 257.0, 0.0, "uchar", FALSE, nullptr);
    });
    if (!wide) return wide;
    auto cast = run([&](VipsImage** out) { return vips_cast(wide->image, out, VIPS_FORMAT_USHORT, nullptr); });
    if (!cast) return cast;
    in = std::move(*cast);
  }
  const int bands = vips_image_get_bands(in.image);
  auto band = [&](int index) {
    return run([&](VipsImage** out) { return vips_extract_band(in.image, out, index, nullptr); });
  };
  std::vector<Image> parts;
  // One or two bands mean grey, without or with alpha; the grey band is repeated for red, green
  // and blue.
  if (bands <= 2) {
    for (int i = 0; i < 3; ++i) {
      auto grey = band(0);
      if (!grey) return grey;
      parts.push_back(std::move(*grey));
    }
  } else {
    for (int i = 0; i < 3; ++i) {
      auto colour = band(i);
      if (!colour) return colour;
      parts.push_back(std::move(*colour));
    }
  }
  // Alpha is the second band of two or the fourth of four or more; -1 means none, for one or three
  // bands.
  const int alpha_band = bands == 2 ? 1 : bands >= 4 ? 3 : -1;
  if (alpha_band >= 0) {
    auto alpha = band(alpha_band);
    if (!alpha) return alpha;
    parts.push_back(std::move(*alpha));
  }
  std::vector<VipsImage*> raw;
  for (const Image& part : parts) raw.push_back(part.image);
  auto joined = run([&](VipsImage** out) { return vips_bandjoin(raw.data(), out, static_cast<int>(raw.size()), nullptr); });
  if (!joined) return joined;
  if (alpha_band >= 0) return joined;
  return run([&](VipsImage** out) { return vips_bandjoin_const1(joined->image, out, 65535.0, nullptr); });
}

// Lanczos-3 resampling to exactly `width` x `height`.
Step resample(const Image& in, std::uint32_t width, std::uint32_t height) {
  const double hscale = static_cast<double>(width) / in.width();
  const double vscale = static_cast<double>(height) / in.height();
  auto resized = run([&](VipsImage** out) {
    return vips_resize(in.image, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
  });
  if (!resized) return resized;
  // The scaled size is rounded by libvips and can miss the target by a pixel; embedding at the top
  // left then crops, or repeats the edge pixels, to make it exact.
  if (resized->width() == static_cast<int>(width) && resized->height() == static_cast<int>(height)) return resized;
  return run([&](VipsImage** out) {
    return vips_embed(resized->image, out, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
                      VIPS_EXTEND_COPY, nullptr);
  });
}

// Unsharp mask: where a sample differs from its Gaussian blur by more than
// the threshold, the difference is added once more.
Step unsharp(const Image& in, float sigma, double threshold) {
  auto blurred = run([&](VipsImage** out) { return vips_gaussblur(in.image, out, sigma, "precision", VIPS_PRECISION_FLOAT, nullptr); });
  if (!blurred) return blurred;
  auto difference = run([&](VipsImage** out) { return vips_subtract(in.image, blurred->image, out, nullptr); });
  if (!difference) return difference;
  auto magnitude = run([&](VipsImage** out) { return vips_abs(difference->image, out, nullptr); });
  if (!magnitude) return magnitude;
  auto mask = run([&](VipsImage** out) { return vips_more_const1(magnitude->image, out, threshold, nullptr); });
  if (!mask) return mask;
  // The difference is signed: a sample of 30000 with a blur of 29000 becomes 31000, and one of
  // 29000 with a blur of 30000 becomes 28000.
  auto boosted = run([&](VipsImage** out) { return vips_add(in.image, difference->image, out, nullptr); });
  if (!boosted) return boosted;
  auto chosen = run([&](VipsImage** out) { return vips_ifthenelse(mask->image, boosted->image, in.image, out, nullptr); });
  if (!chosen) return chosen;
  // The sum can leave the 16-bit range; the cast clips it to 0 and 65535.
  return run([&](VipsImage** out) { return vips_cast(chosen->image, out, VIPS_FORMAT_USHORT, nullptr); });
}

// How a page is composed; fill_x and fill_y run from 0 for the left or top edge to 1 for the right
// or bottom and matter only when filling.
struct PageLayout {
  PrintPageGeometry geometry;
  PrintFit fit = PrintFit::fit;
  float fill_x = 0.5f;
  float fill_y = 0.5f;
  float sharpen_percent = 0;
};

// The source fitted or cropped into the content box, sharpened, blended over
// the white page by its alpha.
Step compose_print_page(Image source, const PageLayout& layout) {
  const std::uint32_t m = layout.geometry.margin;
  // Rounding can use up the last pixel: 50 mm at 72 dpi is 142 pixels and a margin of 24.9 mm is
  // 71, so 142 - 2 * 71 leaves 0, raised to 1. Signed 64-bit arithmetic keeps a negative result
  // from wrapping.
  const std::uint32_t cw = std::max<std::int64_t>(std::int64_t{layout.geometry.width} - 2 * std::int64_t{m}, 1);
  const std::uint32_t ch = std::max<std::int64_t>(std::int64_t{layout.geometry.height} - 2 * std::int64_t{m}, 1);
  const auto sw = static_cast<std::uint32_t>(source.width());
  const auto sh = static_cast<std::uint32_t>(source.height());
  Step placed = std::unexpected(std::string());
  std::uint32_t x = m;
  std::uint32_t y = m;
  if (layout.fit == PrintFit::fit) {
    // The smaller scale keeps the whole image inside. A 6000 x 4000 source in a 2000 x 2000 box
    // scales by 1/3 to 2000 x 1333, and y moves down by (2000 - 1333) / 2 = 333.
    const float scale = std::min(static_cast<float>(cw) / static_cast<float>(sw), static_cast<float>(ch) / static_cast<float>(sh));
    const std::uint32_t tw = std::max<std::uint32_t>(nearest(static_cast<float>(sw) * scale), 1);
    const std::uint32_t th = std::max<std::uint32_t>(nearest(static_cast<float>(sh) * scale), 1);
    placed = resample(source, tw, th);
    x = m + (cw > tw ? (cw - tw) / 2 : 0);
    y = m + (ch > th ? (ch - th) / 2 : 0);
  } else {
    const float source_aspect = static_cast<float>(sw) / static_cast<float>(sh);
    const float content_aspect = static_cast<float>(cw) / static_cast<float>(ch);
    std::uint32_t left = 0, top = 0, crop_w = sw, crop_h = sh;
    // A source wider than the box loses columns: 6000 x 4000 into a square box keeps k = 4000 of
    // them, and fill_x 0.5 starts them at 0.5 * 2000 = 1000, while 0 starts them at the left edge.
    if (source_aspect > content_aspect) {
      const std::uint32_t k = std::clamp<std::uint32_t>(nearest(content_aspect * static_cast<float>(sh)), 1, sw);
      left = std::min(nearest(layout.fill_x * static_cast<float>(sw - k)), sw);
      // Never more than what is left after the offset, or the extraction would reach past the edge
      // and fail.
      crop_w = std::min(sw - left, k);
    } else if (source_aspect < content_aspect) {
      // The same for a taller source, with rows: 4000 x 6000 into a square box keeps k = 4000
      // rows, starting at 1000 for fill_y 0.5.
      const std::uint32_t k = std::clamp<std::uint32_t>(nearest(static_cast<float>(sw) / content_aspect), 1, sh);
      top = std::min(nearest(layout.fill_y * static_cast<float>(sh - k)), sh);
      crop_h = std::min(sh - top, k);
    }
    auto cropped = run([&](VipsImage** out) {
      return vips_extract_area(source.image, out, static_cast<int>(left), static_cast<int>(top), static_cast<int>(crop_w),
                               static_cast<int>(crop_h), nullptr);
    });
    if (!cropped) return cropped;
    placed = resample(*cropped, cw, ch);
  }
  if (!placed) return placed;
  if (layout.sharpen_percent > 0) {
    // The percentage sets the blur's width, not the amount added: 50 percent gives 0.75 and 100
    // percent gives 1.5.
    const float sigma = std::max(layout.sharpen_percent / 100.0f, 0.1f) * 1.5f;
    placed = unsharp(*placed, sigma, 1.0);
    if (!placed) return placed;
  }
  // Alpha is flattened away before the insert, so both images there have three bands.
  VipsArrayDouble* white = vips_array_double_newv(3, 65535.0, 65535.0, 65535.0);
  auto flat = run([&](VipsImage** out) {
    return vips_flatten(placed->image, out, "background", white, "max_alpha", 65535.0, nullptr);
  });
  vips_area_unref(VIPS_AREA(white));
  if (!flat) return flat;
  auto page = run([&](VipsImage** out) {
    return vips_black(out, static_cast<int>(layout.geometry.width), static_cast<int>(layout.geometry.height), "bands", 3,
                      nullptr);
  });
  if (!page) return page;
  // The black page has zero samples, so 1 * 0 + 65535 makes them white; the cast brings the float
  // result back to 16 bits.
  auto white_page = run([&](VipsImage** out) { return vips_linear1(page->image, out, 1.0, 65535.0, nullptr); });
  if (!white_page) return white_page;
  auto white16 = run([&](VipsImage** out) { return vips_cast(white_page->image, out, VIPS_FORMAT_USHORT, nullptr); });
  if (!white16) return white16;
  auto flat16 = run([&](VipsImage** out) { return vips_cast(flat->image, out, VIPS_FORMAT_USHORT, nullptr); });
  if (!flat16) return flat16;
  auto inserted = run([&](VipsImage** out) {
    return vips_insert(white16->image, flat16->image, out, static_cast<int>(x), static_cast<int>(y), nullptr);
  });
  if (!inserted) return inserted;
  // The page leaves here opaque, with the fourth band that write_print_tiff expects.
  return run([&](VipsImage** out) { return vips_bandjoin_const1(inserted->image, out, 65535.0, nullptr); });
}

// A little-endian TIFF: 16 bits a sample, RGB and an unassociated alpha, the
// profile in tag 34675.
std::expected<void, std::string> write_print_tiff(const fs::path& path, const Image& page, const std::string& profile) {
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(page.image, &size);
  if (!memory) return std::unexpected(vips_failure());
  // The buffer comes from glib's allocator, so g_free releases it on every return.
  std::unique_ptr<void, decltype(&g_free)> pixels(memory, &g_free);
  const auto width = static_cast<std::uint32_t>(page.width());
  const auto height = static_cast<std::uint32_t>(page.height());
  TIFF* tiff = TIFFOpen(path.c_str(), "wxl");
  if (!tiff) return std::unexpected("cannot create print page " + path.string());
  const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Strips of about 8 KiB: 100 pixels wide is 800 bytes a row, so 10 rows a strip; a 2480 pixel
  // row is larger than that, so each gets its own strip.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 8192 / (width * 8)));
  TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
  // Four samples of two bytes each per pixel; the memory has no padding between rows.
  const std::size_t row_bytes = std::size_t{width} * 8;
  auto* bytes = static_cast<unsigned char*>(pixels.get());
  for (std::uint32_t row = 0; row < height; ++row) {
    if (TIFFWriteScanline(tiff, bytes + row * row_bytes, row, 0) < 0) {
      TIFFClose(tiff);
      return std::unexpected("cannot write print page " + path.string());
    }
  }
  TIFFClose(tiff);
  return {};
}

// An absent position counts as the centre and passes; NaN and infinities do not.
bool within_unit(const std::optional<float>& value) {
  const float v = value.value_or(0.5f);
  return std::isfinite(v) && v >= 0 && v <= 1;
}

}  // namespace

std::expected<PrintPageGeometry, std::string> print_page_geometry(float width_mm, float height_mm, float margin_mm,
                                                                  std::uint32_t dpi) {
  // NaN would slip through the range tests, since its comparisons are all false.
  const bool finite = std::isfinite(width_mm) && std::isfinite(height_mm) && std::isfinite(margin_mm);
  if (!finite || width_mm < 50 || width_mm > 1000 || height_mm < 50 || height_mm > 1000 || margin_mm < 0 ||
      margin_mm > 100 || dpi < 72 || dpi > 1200) {
    return std::unexpected("print paper, margin, or DPI is outside the supported range");
  }
  if (margin_mm * 2 >= width_mm || margin_mm * 2 >= height_mm) {
    return std::unexpected("print margins leave no usable page area");
  }
  PrintPageGeometry geometry{millimetres_to_pixels(width_mm, dpi), millimetres_to_pixels(height_mm, dpi),
                             millimetres_to_pixels(margin_mm, dpi)};
  // Both limits apply: 210 x 297 mm at 300 dpi is 2480 x 3508, about 8.7 million pixels, and is
  // accepted, while 1200 dpi gives 9921 x 14031, about 139 million, and is refused.
  if (std::max(geometry.width, geometry.height) > 32768 ||
      std::uint64_t{geometry.width} * geometry.height > 64'000'000) {
    return std::unexpected("print page exceeds the 64-megapixel working budget; reduce paper size or DPI");
  }
  return geometry;
}

fs::path print_pages_folder(const fs::path& cache_root) { return cache_root / "edit-assets" / "print-pages"; }

std::expected<PreparedPrintPage, std::string> prepare_print_page(const fs::path& cache_root,
                                                                 const PrintPageRequest& request) {
  std::error_code error;
  if (!request.source.is_absolute() || !fs::is_regular_file(request.source, error)) {
    return std::unexpected("print source must be an existing absolute file");
  }
  if (!std::isfinite(request.sharpen_percent) || request.sharpen_percent < 0 || request.sharpen_percent > 100) {
    return std::unexpected("print sharpening is outside the supported range");
  }
  const std::string mode = request.fit_mode.value_or("fit");
  if (mode != "fit" && mode != "fill") return std::unexpected("print image placement must be fit or fill");
  if (!within_unit(request.fill_x) || !within_unit(request.fill_y)) {
    return std::unexpected("print crop position is outside the supported range");
  }
  auto geometry = print_page_geometry(request.paper_width_mm, request.paper_height_mm, request.margin_mm, request.dpi);
  if (!geometry) return std::unexpected(geometry.error());
  // The request is checked in full before the image is opened, so a bad setting costs no decoding.
  if (!vips_ready()) return std::unexpected("cannot decode print source: the image library did not start");

  Image source(vips_image_new_from_file(request.source.c_str(), nullptr));
  if (!source.image) return std::unexpected("cannot decode print source: " + vips_failure());
  // Read before source is moved into to_rgba16, which leaves it empty.
  auto profile = read_print_source_profile(source);
  if (!profile) return std::unexpected(profile.error());
  if (source.width() == 0 || source.height() == 0) return std::unexpected("print source dimensions are empty");
  auto rgba = to_rgba16(std::move(source));
  if (!rgba) return std::unexpected("cannot decode print source: " + rgba.error());
  const PageLayout layout{*geometry, mode == "fill" ? PrintFit::fill : PrintFit::fit, request.fill_x.value_or(0.5f),
                          request.fill_y.value_or(0.5f), request.sharpen_percent};
  auto page = compose_print_page(std::move(*rgba), layout);
  if (!page) return std::unexpected("cannot decode print source: " + page.error());

  const fs::path folder = print_pages_folder(cache_root);
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  const fs::path output = folder / (platform::Uuid::random_v4().to_string() + ".tif");
  if (auto written = write_print_tiff(output, *page, *profile); !written) return std::unexpected(written.error());
  // Hashed from the file as written, so resolve_print_page_path can later tell whether it still
  // holds the same bytes.
  auto digest = platform::sha256_file(output);
  if (!digest) return std::unexpected(digest.error().message());
  return PreparedPrintPage{output, digest->sha256, geometry->width, geometry->height};
}

std::expected<fs::path, std::string> resolve_print_page_path(const fs::path& cache_root, const std::string& path,
                                                             const std::string& expected_blob) {
  std::error_code error;
  const fs::path page(path);
  if (!page.is_absolute() || !fs::is_regular_file(page, error)) {
    return std::unexpected("print page must be an existing absolute file");
  }
  auto expected = db::catalog::parse_blob_hash(expected_blob);
  if (!expected) return std::unexpected(db::format_db_error(expected.error()));
  // Resolving links and dot segments on both sides makes the comparison below one of real
  // locations; canonical also fails if the path does not exist.
  const fs::path folder = fs::canonical(print_pages_folder(cache_root), error);
  if (error) return std::unexpected("managed print pages are unavailable: " + error.message());
  const fs::path canonical = fs::canonical(page, error);
  if (error) return std::unexpected("cannot resolve print page path: " + error.message());
  // Compared component by component, so a sibling such as print-pages-old does not match as a text
  // prefix would. All of the folder's parts must match and at least one must follow.
  auto [folder_end, inside] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
  std::string extension = canonical.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (folder_end != folder.end() || inside == canonical.end() || (extension != ".tif" && extension != ".tiff")) {
    return std::unexpected("only Ambrisa-managed print-page TIFF files can be submitted");
  }
  auto digest = platform::sha256_file(canonical);
  if (!digest) return std::unexpected(digest.error().message());
  if (digest->sha256 != expected->hex) {
    return std::unexpected("print page changed after its preview was prepared; prepare it again");
  }
  // The caller gets the resolved path that was checked, not the one it passed in.
  return canonical;
}

std::expected<void, std::string> write_printer_copy(const fs::path& page, const fs::path& copy) {
  if (!vips_ready()) return std::unexpected("the image library cannot start: " + vips_failure());
  auto loaded = run([&](VipsImage** out) {
    *out = vips_image_new_from_file(page.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    return *out ? 0 : -1;
  });
  if (!loaded) return std::unexpected("cannot read the print page: " + loaded.error());
  Step flat = std::move(loaded);
  if (vips_image_hasalpha(flat->image)) {
    const double white = vips_image_get_format(flat->image) == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VipsArrayDouble* background = vips_array_double_newv(3, white, white, white);
    flat = run([&](VipsImage** out) {
      return vips_flatten(flat->image, out, "background", background, "max_alpha", white, nullptr);
    });
    vips_area_unref(VIPS_AREA(background));
    if (!flat) return std::unexpected("cannot flatten the print page: " + flat.error());
  }
  // The profile travels with the pixels; only the sample depth changes.
  auto narrow = run([&](VipsImage** out) {
    // An 8-bit page needs no narrowing, and shifting it would leave only zeros.
    if (vips_image_get_format(flat->image) == VIPS_FORMAT_UCHAR) return vips_copy(flat->image, out, nullptr);
    // Dropping the low byte takes 65535 to 255 and 32896 to 128, undoing the factor of 257 used
    // for 8-bit sources.
    return vips_rshift_const1(flat->image, out, 8, nullptr);
  });
  if (!narrow) return std::unexpected("cannot convert the print page: " + narrow.error());
  auto bytes = run([&](VipsImage** out) { return vips_cast(narrow->image, out, VIPS_FORMAT_UCHAR, nullptr); });
  if (!bytes) return std::unexpected("cannot convert the print page: " + bytes.error());
  // libvips works lazily, so the page is read and converted as this call writes it, and a read
  // failure can first show up here.
  if (vips_tiffsave(bytes->image, copy.c_str(), nullptr) != 0) {
    return std::unexpected("cannot write the printer's copy of the page: " + vips_failure());
  }
  return {};
}

}  // namespace ambrisa::desktop
