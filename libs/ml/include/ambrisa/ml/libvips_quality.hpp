#pragma once

// The zevir quality provider: an asset's preview scored with libvips for
// sharpness (Sobel edges), exposure (percentiles) and an overall score, each
// in 0..1, under the built-in zevir_quality profile.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::ml {

// The bound libvips library. Here libvips is linked into the program; the
// binding is checked against the libvips program the runtime folder ships.
struct LibvipsRuntime {
  std::filesystem::path program;
};

// Requires the libvips program to be a regular file and libvips to start;
// else "failed to load libvips: {}".
std::expected<LibvipsRuntime, MlError> load_libvips_runtime(const std::filesystem::path& vips_program);

// A lock around the loaded binding, shared by the provider and its measurements.
struct LibvipsSession {
  PoisonableMutex mutex;
  std::optional<LibvipsRuntime> runtime;
};

struct VipsQualityMeasures {
  float overall = 0;
  float sharpness = 0;
  float exposure = 0;
  float sobel_mean = 0;
  float p01 = 0;
  float p50 = 0;
  float p99 = 0;
};

struct QualityScores {
  float overall = 0;
  float sharpness = 0;
  float exposure = 0;
};

// sharpness = clamp(sobelMean/40); exposure = clamp(0.7 midtone + 0.15
// shadow headroom + 0.15 highlight headroom); overall = clamp(0.2 exposure +
// 0.8 sharpness), all in 32-bit floats.
QualityScores score_preview_quality(float sobel_mean, float p01, float p50, float p99);

// The preview fitted within 512 x 512, its Sobel mean and its 1st, 50th and
// 99th percentiles, then the scores.
std::expected<VipsQualityMeasures, MlError> measure_preview_quality(const LibvipsRuntime& runtime,
                                                                     const std::filesystem::path& preview);

// Under the session's lock, loading the binding first when the session has none.
std::expected<VipsQualityMeasures, MlError> run_vips_quality_measurement(LibvipsSession& session,
                                                                          const std::filesystem::path& vips_program,
                                                                          const std::filesystem::path& preview);

inline constexpr std::string_view kZevirQualityProfileId = "13000ff7-e66b-441f-ab49-b66375df7ebe";

// The built-in zevir_quality profile (version "libvips-8.18.6-sobel-percentile-v2").
ModelProfileDescriptor zevir_quality_profile(const platform::Uuid& profile_id);

class LibvipsQualityProvider final : public CurationProvider {
 public:
  LibvipsQualityProvider(std::filesystem::path vips_program, ModelProfileDescriptor profile,
                         std::shared_ptr<LibvipsSession> session);

  std::string name() const override { return "libvips-quality"; }
  std::string version() const override { return profile_.profile_version; }
  std::vector<ModelProfileDescriptor> profiles() const override { return {profile_}; }
  // The bundle's quality part: the three scores, with the measures and the
  // rule as evidence.
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request) override;
  // The binding stays loaded for the provider's life.
  void release() override {}

 private:
  std::filesystem::path vips_program_;
  ModelProfileDescriptor profile_;
  std::shared_ptr<LibvipsSession> session_;
};

// The program must be a regular file and the profile a zevir_quality one
// with a version; else "curation provider output violates its model profile
// contract". Then libvips is loaded.
std::expected<std::shared_ptr<LibvipsQualityProvider>, MlError> open_zevir_quality_provider(
    const std::filesystem::path& vips_program, ModelProfileDescriptor profile);

}  // namespace ambrisa::ml
