#pragma once

// Pet analysis of one picture: the detector finds cats and dogs on the whole
// image (384 x 384 input), and the identity model embeds each detection's
// crop (224 x 224) into a unit vector by which the library's pets are later
// told apart. Both models run on the CPU from the verified pet runtime.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

enum class PetSpecies { Cat, Dog };

// "cat" or "dog".
std::string_view pet_species_text(PetSpecies species);

// One cat or dog; the box is in fractions of the image's width and height.
struct PetDetection {
  std::uint16_t detection_index = 0;
  PetSpecies species = PetSpecies::Cat;
  float confidence = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::optional<std::vector<float>> embedding;  // 512 values of unit length
};

struct PetAnalysisResult {
  ModelProfileDescriptor detector_profile;
  ModelProfileDescriptor identity_profile;
  std::vector<PetDetection> detections;
};

// The result as the worker reports it: detectorProfile, identityProfile,
// detections ({detectionIndex, species, confidence, left, top, right, bottom,
// embedding}; embedding null when there is none).
nlohmann::json pet_analysis_result_json(const PetAnalysisResult& result);

inline constexpr std::uint32_t kPetDetectorInputSize = 384;
inline constexpr std::uint32_t kPetIdentityInputSize = 224;
inline constexpr std::size_t kPetIdentityDimensions = 512;
inline constexpr std::size_t kMaxPetDetectionsPerImage = 300;
// The detector's class columns are COCO category ids: 17 is cat, 18 is dog.
inline constexpr std::size_t kPetDetectorCatClass = 17;
inline constexpr std::size_t kPetDetectorDogClass = 18;

// 3 x size x size floats, planar RGB, row by row: the image stretched to the
// square with the triangle filter, each channel (v/255 - mean)/deviation with
// the ImageNet means 0.485, 0.456, 0.406 and deviations 0.229, 0.224, 0.225.
std::vector<float> prepare_pet_input_tensor(const RgbImage& image, std::uint32_t size);

// Turns the detector's outputs into detections: `boxes` holds `queries` rows
// of centre x, centre y, width, height (fractions), `logits` `queries` rows of
// `classes` scores. A query's species is the likelier of cat and dog, its
// confidence that class's sigmoid; queries below `min_confidence`, with a
// value that is not finite, or whose box clamped to the image is empty are
// dropped. Best confidence first (ties keep query order), at most 300,
// numbered from 0. Fewer than 19 classes, or sizes that do not match, fail.
std::expected<std::vector<PetDetection>, MlError> decode_pet_detections(std::span<const float> boxes,
                                                                        std::span<const float> logits,
                                                                        std::size_t queries, std::size_t classes,
                                                                        float min_confidence);

// The detection's box in pixels of the image (rounded outwards, at least one
// pixel each way).
RgbImage crop_pet_detection(const RgbImage& image, const PetDetection& detection);

// The two pet models over a verified runtime. Their sessions open on first
// use and stay behind one lock that serialises inference; release_sessions
// drops them and the next analysis opens them again.
class PetAnalyzer {
 public:
  explicit PetAnalyzer(std::shared_ptr<const PetRuntime> runtime);

  const ModelProfileDescriptor& detector_profile() const { return runtime_->detection_profile; }
  const ModelProfileDescriptor& identity_profile() const { return runtime_->identity_profile; }
  const PetRuntime& runtime() const { return *runtime_; }

  // Blocking. An image that cannot be opened or decoded fails with "failed
  // to decode pet image: {}".
  std::expected<PetAnalysisResult, MlError> analyze_pet_image(const std::filesystem::path& path,
                                                              float min_confidence) const;
  std::expected<PetAnalysisResult, MlError> analyze_pet_pixels(const RgbImage& image, float min_confidence) const;

  void release_sessions() const;

 private:
  struct Sessions {
    OnnxSession detector;
    OnnxSession identity;
  };
  std::expected<void, MlError> ensure_sessions() const;

  std::shared_ptr<const PetRuntime> runtime_;
  mutable PoisonableMutex mutex_;
  mutable std::optional<Sessions> sessions_;
};

}  // namespace ambrisa::ml
