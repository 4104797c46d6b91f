/*
 * Finds cats and dogs in an image and gives each one a unit-length identity vector.
 * analyze_pet_image decodes a file and hands the pixels to analyze_pet_pixels, which runs the
 * detector, decodes its boxes and scores, then crops each detection and runs the identity model on
 * the crop. Both models share the same input preparation. The two sessions are opened on first
 * use, kept for later calls and guarded by one mutex, which is held through inference;
 * release_sessions drops them and the next analysis opens them again.
 */
#include "ambrisa/ml/pet_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>

#include "../face/triangle_resize.hpp"
#include "../pixel/imagenet_planes.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"

namespace ambrisa::ml {
namespace {

// Maps a raw score to the range 0 to 1; a score of 0 gives 0.5.
float sigmoid(float x) { return 1.0F / (1.0F + std::exp(-x)); }

// Both pet models run on the CPU with two intra-op threads.
std::expected<OnnxSession, MlError> open_pet_session(const std::filesystem::path& path, std::string_view what) {
  const std::string name(what);
  return create_onnx_session(path, SessionSettings{2, std::nullopt, false},
                             SessionTexts{"failed to create " + name + " session: {}",
                                          "failed to configure " + name + " session: {}", "", "",
                                          "failed to load " + name + ": {}"});
}

// Formats a shape for error messages, such as "[1, 300, 4]"; an empty shape gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Rows of a [1, rows, width] (or [rows, width]) float output.
std::expected<std::size_t, MlError> rows_of(const Tensor& out, std::string_view what) {
  // The row count is the second dimension from the end, so [1, 300, 4] and [300, 4] both give 300,
  // while [2, 300, 4] is refused. Success also means the tensor holds floats, which lets
  // analyze_pet_pixels dereference floats() without another test.
  const auto& s = out.shape;
  const bool batched = s.size() == 3 && s[0] == 1;
  if ((!batched && s.size() != 2) || !out.floats()) {
    return std::unexpected(MlError::message(std::string(what) + " has an unexpected shape " + shape_text(s)));
  }
  const std::int64_t rows = s[s.size() - 2];
  // Negative dimensions are refused before the cast to an unsigned size, where -1 would become a
  // huge count. The last dimension is tested too because the caller casts it the same way.
  if (rows < 0 || s.back() < 0) {
    return std::unexpected(MlError::message(std::string(what) + " has an unexpected shape " + shape_text(s)));
  }
  return static_cast<std::size_t>(rows);
}

}  // namespace

// Every value other than Cat reads as "dog", so another species would need its own branch.
std::string_view pet_species_text(PetSpecies species) { return species == PetSpecies::Cat ? "cat" : "dog"; }

nlohmann::json pet_analysis_result_json(const PetAnalysisResult& result) {
  const auto profile = [](const ModelProfileDescriptor& d) {
    return nlohmann::json{{"modelProfileId", d.model_profile_id.to_string()},
                          {"capability", d.capability},
                          {"profileVersion", d.profile_version},
                          {"manifest", d.manifest}};
  };
  // Starting from an explicit array makes an image without pets serialize as [] instead of null.
  nlohmann::json detections = nlohmann::json::array();
  for (const auto& d : result.detections) {
    nlohmann::json item{{"detectionIndex", d.detection_index},
                        {"species", pet_species_text(d.species)},
                        {"confidence", d.confidence},
                        {"left", d.left},
                        {"top", d.top},
                        {"right", d.right},
                        {"bottom", d.bottom}};
    // The key is present in every detection; null marks one for which no usable vector was found.
    item["embedding"] = d.embedding ? nlohmann::json(*d.embedding) : nlohmann::json(nullptr);
    detections.push_back(std::move(item));
  }
  return nlohmann::json{{"detectorProfile", profile(result.detector_profile)},
                        {"identityProfile", profile(result.identity_profile)},
                        {"detections", std::move(detections)}};
}

// Both sides are resized to the same length whatever the image's proportions. The caller's tensor
// shape {1, 3, size, size} must use the same size.
std::vector<float> prepare_pet_input_tensor(const RgbImage& image, std::uint32_t size) {
  return imagenet_planes(face::resize_triangle(image, size, size));
}

// Turns raw detector rows into at most kMaxPetDetectionsPerImage detections, strongest first.
// Overlapping boxes are not merged, so two queries on one animal can both survive.
std::expected<std::vector<PetDetection>, MlError> decode_pet_detections(std::span<const float> boxes,
                                                                        std::span<const float> logits,
                                                                        std::size_t queries, std::size_t classes,
                                                                        float min_confidence) {
  // Guards the dog column read below. The cat column has no test of its own and relies on having
  // the lower index.
  if (classes <= kPetDetectorDogClass) {
    return std::unexpected(MlError::message("pet detector returned " + std::to_string(classes) +
                                            " classes; cat and dog need at least " +
                                            std::to_string(kPetDetectorDogClass + 1)));
  }
  // These sizes bound the pointer arithmetic in the loop. With 91 classes, query 2 reads its
  // scores from index 182 and its box from index 8.
  if (boxes.size() != queries * 4 || logits.size() != queries * classes) {
    return std::unexpected(MlError::message("pet detector boxes and class scores do not match"));
  }
  // Plain values while sorting; the detections are built once the order is known.
  struct Candidate {
    PetSpecies species;
    float confidence, left, top, right, bottom;
  };
  std::vector<Candidate> found;
  for (std::size_t q = 0; q < queries; ++q) {
    const float cat = logits[q * classes + kPetDetectorCatClass];
    const float dog = logits[q * classes + kPetDetectorDogClass];
    const float* box = &boxes[q * 4];
    // A row with a NaN or an infinity is skipped on its own and the rest of the image still
    // counts. Left in, a NaN score would lose or win the comparison below without meaning.
    if (!std::isfinite(cat) || !std::isfinite(dog) ||
        !std::all_of(box, box + 4, [](float v) { return std::isfinite(v); })) {
      continue;
    }
    // Each query yields one species at most, and a tie goes to cat. Raw scores can be compared
    // directly because the sigmoid keeps their order.
    const bool is_dog = dog > cat;
    const float confidence = sigmoid(is_dog ? dog : cat);
    // Written as a negated comparison so that a NaN threshold rejects everything instead of
    // letting everything through.
    if (!(confidence >= min_confidence)) continue;
    const auto clamp01 = [](float v) { return std::clamp(v, 0.0F, 1.0F) + 0.0F; };  // + 0 turns -0 into 0
    // The box arrives as centre and size, in fractions of the image. A box of 0.5, 0.5, 0.2, 0.4
    // becomes left 0.4, top 0.3, right 0.6, bottom 0.7. Parts outside the image are cut off by the
    // clamp.
    const Candidate c{is_dog ? PetSpecies::Dog : PetSpecies::Cat, std::clamp(confidence, 0.0F, 1.0F),
                      clamp01(box[0] - box[2] / 2), clamp01(box[1] - box[3] / 2), clamp01(box[0] + box[2] / 2),
                      clamp01(box[1] + box[3] / 2)};
    // Drops boxes with no area left, such as one wholly beyond the right edge, whose left and
    // right both clamp to 1.
    if (!(c.left < c.right) || !(c.top < c.bottom)) continue;
    found.push_back(c);
  }
  // The stable sort keeps query order among equal confidences, so the result is repeatable.
  // Sorting must come before the cut, or strong detections late in the list could be lost.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });
  if (found.size() > kMaxPetDetectionsPerImage) found.resize(kMaxPetDetectionsPerImage);
  std::vector<PetDetection> detections;
  detections.reserve(found.size());
  for (const Candidate& c : found) {
    PetDetection d;
    // The index is the rank after sorting, with 0 for the most confident, not the detector's query
    // number.
    d.detection_index = static_cast<std::uint16_t>(detections.size());
    d.species = c.species;
    d.confidence = c.confidence;
    d.left = c.left;
    d.top = c.top;
    d.right = c.right;
    d.bottom = c.bottom;
    detections.push_back(std::move(d));
  }
  return detections;
}

// Cuts the detection out of the full image. The image must not be empty, since extent - 1 would
// wrap around for a zero side; analyze_pet_pixels refuses such images beforehand.
RgbImage crop_pet_detection(const RgbImage& image, const PetDetection& detection) {
  const auto span_of = [](float from, float to, std::uint32_t extent) {
    // Rounds outward so that partly covered pixels are kept: with an extent of 10, 0.25 to 0.75
    // becomes 2.5 to 7.5 and then pixels 2 up to but not including 8.
    auto start = static_cast<std::uint32_t>(std::clamp(std::floor(from * static_cast<float>(extent)), 0.0F,
                                                       static_cast<float>(extent - 1)));
    auto end = static_cast<std::uint32_t>(
        std::clamp(std::ceil(to * static_cast<float>(extent)), 0.0F, static_cast<float>(extent)));
    // Keeps the crop at least one pixel wide: 0.5 to 0.5 on an extent of 10 gives 5 and 5, widened
    // to 5 and 6. As start is at most extent - 1, the end stays inside the image.
    if (end <= start) end = start + 1;
    return std::pair{start, end};
  };
  const auto [x0, x1] = span_of(detection.left, detection.right, image.width);
  const auto [y0, y1] = span_of(detection.top, detection.bottom, image.height);
  RgbImage crop{x1 - x0, y1 - y0, {}};
  crop.pixels.reserve(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (std::uint32_t y = y0; y < y1; ++y) {
    // Pixels are three interleaved bytes, row after row. In an image 640 wide, x 5 on row 10
    // starts at byte (6400 + 5) * 3 = 19215.
    const auto* row = &image.pixels[(static_cast<std::size_t>(y) * image.width + x0) * 3];
    crop.pixels.insert(crop.pixels.end(), row, row + static_cast<std::size_t>(crop.width) * 3);
  }
  return crop;
}

// Loads nothing yet, so a missing model file shows up at the first analysis. The runtime pointer
// is used without a null test and must be set.
PetAnalyzer::PetAnalyzer(std::shared_ptr<const PetRuntime> runtime) : runtime_(std::move(runtime)) {}

// Must be called with mutex_ held, as it tests and fills sessions_ without locking.
std::expected<void, MlError> PetAnalyzer::ensure_sessions() const {
  if (sessions_) return {};
  // The runtime library is resolved before either session is opened.
  if (auto loaded = resolve_onnx_execution_provider(runtime_->paths.onnx_runtime_library); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto detector = open_pet_session(runtime_->paths.detector_model, "pet detector");
  if (!detector) return std::unexpected(detector.error());
  auto identity = open_pet_session(runtime_->paths.identity_model, "pet identity model");
  if (!identity) return std::unexpected(identity.error());
  // The detector's outputs are requested by these names later, so a model lacking them is refused
  // at loading and not in the middle of an analysis.
  const GraphNameCheck outputs[] = {
      {GraphSide::Output, "dets", "pet detector model has no output {}"},
      {GraphSide::Output, "labels", "pet detector model has no output {}"},
  };
  if (auto named = check_graph_names(*detector, outputs); !named) return std::unexpected(named.error());
  // Later code takes the first input and output name with front(), which is undefined on an empty
  // list.
  if (detector->input_names().empty() || identity->input_names().empty() || identity->output_names().empty()) {
    return std::unexpected(MlError::message("pet models must declare an input and an output"));
  }
  // Stored only after every check has passed, as a pair. A failure above leaves sessions_ empty,
  // so the next call tries again from the start.
  sessions_.emplace(Sessions{std::move(*detector), std::move(*identity)});
  return {};
}

// Waits for a running analysis, because that holds the same mutex until it returns. If the lock
// cannot be had, the sessions stay loaded.
void PetAnalyzer::release_sessions() const {
  auto held = mutex_.lock();
  if (held) sessions_.reset();
}

std::expected<PetAnalysisResult, MlError> PetAnalyzer::analyze_pet_image(const std::filesystem::path& path,
                                                                         float min_confidence) const {
  // The format is read from the bytes: previews may be WebP or JPEG whatever their names say.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(MlError::message("failed to decode pet image: " + path.string() + " cannot be opened"));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(MlError::message("failed to decode pet image: " + path.string() + " cannot be read"));
  auto image = decode_image_bytes(bytes);
  if (!image) return std::unexpected(MlError::message("failed to decode pet image: " + image.error()));
  return analyze_pet_pixels(*image, min_confidence);
}

std::expected<PetAnalysisResult, MlError> PetAnalyzer::analyze_pet_pixels(const RgbImage& image,
                                                                          float min_confidence) const {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(MlError::message("failed to decode pet image: the image is empty"));
  }
  const std::int64_t side = kPetDetectorInputSize;
  // Prepared before the lock is taken, so other callers are not held up by the resizing.
  const std::vector<float> tensor = prepare_pet_input_tensor(image, kPetDetectorInputSize);

  auto held = mutex_.lock();
  if (!held) return std::unexpected(MlError::message("pet session lock is poisoned"));
  if (auto ready = ensure_sessions(); !ready) return std::unexpected(ready.error());

  const TensorInput input = TensorInput::floats(sessions_->detector.input_names().front(), {1, 3, side, side}, tensor);
  // The order matters: below, output 0 is read as the boxes and output 1 as the class scores.
  const std::vector<std::string> names{"dets", "labels"};
  auto outputs = sessions_->detector.run(std::span(&input, 1), names,
                                         RunTexts{"failed to create pet detector tensor: {}",
                                                  "pet detector inference failed: {}",
                                                  "pet detector returned no output {}",
                                                  "failed to read pet detector output: {}"});
  if (!outputs) return std::unexpected(outputs.error());
  auto box_rows = rows_of((*outputs)[0], "pet detector boxes");
  if (!box_rows) return std::unexpected(box_rows.error());
  auto label_rows = rows_of((*outputs)[1], "pet detector class scores");
  if (!label_rows) return std::unexpected(label_rows.error());
  // Row n of the scores must describe row n of the boxes, and each box needs exactly four values.
  if (*box_rows != *label_rows || (*outputs)[0].shape.back() != 4) {
    return std::unexpected(MlError::message("pet detector boxes and class scores do not match"));
  }
  auto detections = decode_pet_detections(*(*outputs)[0].floats(), *(*outputs)[1].floats(), *box_rows,
                                          static_cast<std::size_t>((*outputs)[1].shape.back()), min_confidence);
  if (!detections) return std::unexpected(detections.error());

  // The identity model runs once per detection with a batch of one, so the detection cap also
  // bounds the number of runs. An image without pets skips the loop and succeeds with an empty
  // list.
  const std::int64_t crop_side = kPetIdentityInputSize;
  const std::string identity_output = sessions_->identity.output_names().front();
  for (PetDetection& detection : *detections) {
    const std::vector<float> crop = prepare_pet_input_tensor(crop_pet_detection(image, detection),
                                                             kPetIdentityInputSize);
    const TensorInput crop_input =
        TensorInput::floats(sessions_->identity.input_names().front(), {1, 3, crop_side, crop_side}, crop);
    auto embedded = sessions_->identity.run(std::span(&crop_input, 1), std::span(&identity_output, 1),
                                            RunTexts{"failed to create pet identity tensor: {}",
                                                     "pet identity inference failed: {}",
                                                     "pet identity model returned no output {}",
                                                     "failed to read pet identity output: {}"});
    // A failed run gives up the whole image, including detections already embedded.
    if (!embedded) return std::unexpected(embedded.error());
    const std::vector<float>* values = embedded->front().floats();
    // Counts elements and ignores the shape, so an output with or without a batch dimension of 1
    // is accepted.
    if (!values || values->size() != kPetIdentityDimensions) {
      return std::unexpected(MlError::message("pet identity model returned " +
                                              std::to_string(values ? values->size() : 0) + " values; expected " +
                                              std::to_string(kPetIdentityDimensions)));
    }
    // Summed in double because the square of a large float can exceed the float range.
    double sum = 0;
    for (const float v : *values) sum += static_cast<double>(v) * v;
    const double norm = std::sqrt(sum);
    // A vector without direction (or with a value that is not finite) names no pet: the detection stays unembedded.
    if (!std::isfinite(norm) || !(norm > 1e-12)) continue;
    // Dividing by the norm gives length 1: the values 3 and 4 have norm 5 and become 0.6 and 0.8.
    // The dot product of two such vectors is then their cosine similarity.
    std::vector<float> unit(values->size());
    std::transform(values->begin(), values->end(), unit.begin(),
                   [norm](float v) { return static_cast<float>(static_cast<double>(v) / norm); });
    detection.embedding = std::move(unit);
  }
  return PetAnalysisResult{runtime_->detection_profile, runtime_->identity_profile, std::move(*detections)};
}

}  // namespace ambrisa::ml
