/*
 * Rates the sharpness and exposure of a preview image with libvips and packs the scores into a
 * bundle. A measurement shrinks the picture, averages its edge strength, reads three brightness
 * percentiles and feeds those four numbers to the scoring formula. Calls that share a session take
 * turns on its mutex, and the session loads its runtime on first use if it has none. A provider
 * built by the open function gets a session that is already loaded, so a failure to start shows up
 * at opening instead of at the first analysis.
 */
#include "ambrisa/ml/libvips_quality.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

float clamp01(float x) { return std::min(1.0F, std::max(0.0F, x)); }

bool regular_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as false instead of throwing.
  return fs::is_regular_file(path, ec);
}

// libvips's own error text, trimmed, or the fallback; the buffer is cleared either way.
MlError libvips_error(std::string_view fallback) {
  const char* buffer = vips_error_buffer();
  std::string text = buffer ? std::string(platform::trim_unicode_whitespace(platform::utf8_lossy(buffer))) : "";
  // libvips appends to this buffer, so text left in it would turn up inside the next, unrelated
  // error. The text has already been copied out.
  vips_error_clear();
  return MlError::message(text.empty() ? std::string(fallback) : text);
}

// libvips images are reference-counted GObjects, so an owner drops its reference instead of
// deleting the object.
struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

std::expected<float, MlError> vips_percentile(VipsImage* image, double percent) {
  int threshold = 0;
  // The threshold is the pixel level below which the given percentage of pixels lies, and libvips
  // reports it as a whole number.
  if (vips_percent(image, percent, &threshold, nullptr) != 0) return std::unexpected(libvips_error("libvips operation failed"));
  return static_cast<float>(threshold);
}

MlError contract() { return MlError::fixed(MlErrorKind::ProviderOutputContract); }

}  // namespace

std::expected<LibvipsRuntime, MlError> load_libvips_runtime(const fs::path& vips_program) {
  // The path is only checked and stored here. The measurements call the libvips library directly
  // and do not run this program.
  if (!regular_file(vips_program)) {
    return std::unexpected(MlError::message("failed to load libvips: " + vips_program.string() + " is not installed"));
  }
  // A static local is initialised once per process, even when threads race to it. A failed start
  // is therefore remembered, and later calls fail too.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  if (!ready) return std::unexpected(MlError::message("failed to load libvips: libvips could not start"));
  return LibvipsRuntime{vips_program};
}

// With an edge mean of 20, sharpness is 0.5. With p50 at 127.5, p01 at 16 and p99 at 247, midtone,
// shadow and highlight are each 1, so exposure is 1 and overall is 0.2 + 0.4 = 0.6.
QualityScores score_preview_quality(float sobel_mean, float p01, float p50, float p99) {
  const float sharpness = clamp01(sobel_mean / 40.0F);
  const float midtone = clamp01(1.0F - std::fabs(p50 - 127.5F) / 127.5F);
  // The shadow term grows from 0 at p01 = 0 to 1 at p01 = 16. The highlight term mirrors it, from
  // 0 at p99 = 255 to 1 at p99 = 247.
  const float shadow = clamp01(p01 * 0.0625F);
  const float highlight = clamp01((255.0F - p99) * 0.125F);
  const float exposure = clamp01((0.7F * midtone + 0.15F * shadow) + 0.15F * highlight);
  return {clamp01(0.2F * exposure + 0.8F * sharpness), sharpness, exposure};
}

std::expected<VipsQualityMeasures, MlError> measure_preview_quality(const LibvipsRuntime&, const fs::path& preview) {
  if (!regular_file(preview)) return std::unexpected(MlError::preview_missing(preview));
  const std::string name = preview.string();
  // The name is passed on as a C string, which would end at the first null byte and so name a
  // different file.
  if (name.find('\0') != std::string::npos) return std::unexpected(MlError::message("preview path contains a null byte"));
  Image source(vips_image_new_from_file(name.c_str(), nullptr));
  if (!source) return std::unexpected(libvips_error("libvips returned a null image"));
  VipsImage* out = nullptr;
  // Fitting each picture to a 512-pixel box puts edge strength on one scale, so that scores of
  // large and small previews can be compared.
  if (vips_thumbnail_image(source.get(), &out, 512, nullptr) != 0) {
    return std::unexpected(libvips_error("libvips operation failed"));
  }
  if (!out) return std::unexpected(libvips_error("libvips returned a null image"));
  Image thumbnail(out);
  // The thumbnail now owns the image. Clearing the pointer makes the null check after the next
  // operation test that operation's result and not this one.
  out = nullptr;
  if (vips_sobel(thumbnail.get(), &out, nullptr) != 0) return std::unexpected(libvips_error("libvips operation failed"));
  if (!out) return std::unexpected(libvips_error("libvips returned a null image"));
  Image edges(out);
  double mean = 0;
  // libvips computes pixels on demand, so damage in the image data may surface only here or in the
  // percentile calls.
  if (vips_avg(edges.get(), &mean, nullptr) != 0) return std::unexpected(libvips_error("libvips operation failed"));
  VipsQualityMeasures m;
  m.sobel_mean = static_cast<float>(mean);
  // The percentiles come from the thumbnail and not from the edge image, because they describe
  // brightness.
  for (auto [percent, into] : {std::pair{1.0, &m.p01}, std::pair{50.0, &m.p50}, std::pair{99.0, &m.p99}}) {
    auto value = vips_percentile(thumbnail.get(), percent);
    if (!value) return std::unexpected(value.error());
    *into = *value;
  }
  const QualityScores scores = score_preview_quality(m.sobel_mean, m.p01, m.p50, m.p99);
  m.overall = scores.overall;
  m.sharpness = scores.sharpness;
  m.exposure = scores.exposure;
  return m;
}

std::expected<VipsQualityMeasures, MlError> run_vips_quality_measurement(LibvipsSession& session,
                                                                          const fs::path& vips_program,
                                                                          const fs::path& preview) {
  // The lock is kept until the function returns, so it covers both the first load and the whole
  // measurement.
  auto held = session.mutex.lock();
  if (!held) return std::unexpected(MlError::message("libvips session lock is poisoned"));
  if (!session.runtime) {
    auto loaded = load_libvips_runtime(vips_program);
    if (!loaded) return std::unexpected(loaded.error());
    // The runtime is stored only after a successful load. If the program file was absent, the next
    // call tries again.
    session.runtime = std::move(*loaded);
  }
  return measure_preview_quality(*session.runtime, preview);
}

// The manifest repeats in words the constants of score_preview_quality and the thumbnail width.
// Nothing links the two, so a change to the formula must be made here as well.
ModelProfileDescriptor zevir_quality_profile(const platform::Uuid& profile_id) {
  return ModelProfileDescriptor{profile_id,
                                "zevir_quality",
                                "libvips-8.18.6-sobel-percentile-v2",
                                {{"provider", "libvips-cli"},
                                 {"runtimeVersion", "8.18.6"},
                                 {"normalizedWidth", 512U},
                                 {"sharpness", "clamp(sobel-mean/40)"},
                                 {"exposure", "0.7*midtone+0.15*shadow-headroom+0.15*highlight-headroom"},
                                 {"overall", "0.8*sharpness+0.2*exposure"},
                                 {"calibration", "private-real-sequence-20260909"}}};
}

// The session must not be null, because analyze dereferences it without a check.
LibvipsQualityProvider::LibvipsQualityProvider(fs::path vips_program, ModelProfileDescriptor profile,
                                               std::shared_ptr<LibvipsSession> session)
    : vips_program_(std::move(vips_program)), profile_(std::move(profile)), session_(std::move(session)) {}

std::expected<CurationSignalBundle, MlError> LibvipsQualityProvider::analyze(const CurationAnalysisRequest& request) {
  auto measured = run_vips_quality_measurement(*session_, vips_program_, request.preview_path);
  if (!measured) return std::unexpected(measured.error());
  CurationSignalBundle bundle;
  // The raw measurements travel with the scores, so a score can be traced back to its inputs.
  bundle.quality = FeatureOutput<AssetQualitySignals>{
      profile_,
      AssetQualitySignals{measured->overall, measured->sharpness, measured->exposure},
      {{"provider", "libvips"},
       {"sobelMean", measured->sobel_mean},
       {"p01", measured->p01},
       {"p50", measured->p50},
       {"p99", measured->p99},
       {"formula",
        "sharpness=clamp(sobelMean/40); exposure=0.7*midtone+0.15*shadowHeadroom+0.15*highlightHeadroom; "
        "overall=0.8*sharpness+0.2*exposure"}}};
  return bundle;
}

std::expected<std::shared_ptr<LibvipsQualityProvider>, MlError> open_zevir_quality_provider(
    const fs::path& vips_program, ModelProfileDescriptor profile) {
  // Because the file is tested here first, a missing program is reported as a contract error and
  // not with the loader's own message.
  if (!regular_file(vips_program) || profile.capability != "zevir_quality") return std::unexpected(contract());
  if (platform::trim_unicode_whitespace(profile.profile_version).empty()) return std::unexpected(contract());
  auto runtime = load_libvips_runtime(vips_program);
  if (!runtime) return std::unexpected(runtime.error());
  auto session = std::make_shared<LibvipsSession>();
  session->runtime = std::move(*runtime);
  return std::make_shared<LibvipsQualityProvider>(vips_program, std::move(profile), std::move(session));
}

}  // namespace ambrisa::ml
