#pragma once

// The OCR recognizer: a text detector marks where text is (a probability map
// over the picture), its regions are words, words on one row are a line, the
// recognizer reads each line (CTC over the alphabet) and the result is the
// evidence stored for the asset: the lines' text, one block per word with
// its box and confidence, and a coarse language tag.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/ocr_runtime.hpp"

namespace ambrisa::ml {

// One recognized word; the box is in fractions of the image's width and height.
struct OcrBlock {
  std::string text;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  float confidence = 0;
};

struct OcrEvidence {
  ModelProfileDescriptor profile;
  std::string language;
  std::string text;  // the lines joined by line feeds
  std::vector<OcrBlock> blocks;
  std::int16_t rotation_degrees = 0;
};

// "ja" (any kana), "ko" (any Hangul syllable), "zh-Latn" (ideographs and
// ASCII letters), "zh" (ideographs), "en" (ASCII letters), else "multi".
std::string_view ocr_text_language_tag(std::string_view text);

// A word: text not blank and at most 100,000 characters, confidence 0..1,
// bounds 0..1 with left < right and top < bottom.
bool check_ocr_block(const OcrBlock& block);

// The evidence's profile is an "ocr" one with a version, its language is not
// blank, the rotation is 0, 90, 180 or 270, the text is blank exactly when
// there are no blocks, at most 1,000,000 characters and 20,000 blocks, and
// every block passes. Else "OCR provider output violates its model profile
// contract".
std::expected<void, MlError> check_ocr_evidence(const OcrEvidence& evidence);

// One object per block: text, left, top, right, bottom, confidence.
nlohmann::json ocr_blocks_to_json(const std::vector<OcrBlock>& blocks);

// The loaded OCR recognizer, shared between the job runner and its tasks.
class OcrProvider {
 public:
  virtual ~OcrProvider() = default;
  virtual const ModelProfileDescriptor& profile() const = 0;
  // Blocking: decodes the picture, turns it by `rotation_degrees` (0, 90, 180
  // or 270) and recognizes its text.
  virtual std::expected<OcrEvidence, MlError> recognize(const std::filesystem::path& image,
                                                        std::int16_t rotation_degrees) const = 0;
};

// ---- the steps of the engine, each checkable on its own ----

// The detector's input size: the picture scaled so its longer side is at
// most 960 (never enlarged), each side rounded to a multiple of 32 (at least 32).
std::pair<std::uint32_t, std::uint32_t> ocr_detection_input_size(std::uint32_t width, std::uint32_t height);

// A box in pixels of the picture, [left, right) x [top, bottom).
struct OcrBox {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

// The words of a probability map (`width` x `height`, row by row): each
// 4-connected region above 0.3 whose mean probability is at least 0.6 and
// whose box is at least 2 by 2, its box grown on every side by
// area x 1.5 / perimeter and scaled by (`scale_x`, `scale_y`) to the picture.
std::vector<OcrBox> find_ocr_words(std::span<const float> probabilities, std::uint32_t width, std::uint32_t height,
                                   float scale_x, float scale_y);

// Words grouped into lines, top to bottom: a word joins a line when its
// vertical centre lies inside the line's rows; words in a line left to right.
std::vector<std::vector<OcrBox>> group_ocr_lines(std::vector<OcrBox> words);

// The recognizer's input: the crop scaled to height 48 (width in proportion,
// 8 to 1280), planar RGB in -1..1.
std::vector<float> ocr_recognition_input(const RgbImage& crop, std::uint32_t& width);

// One read character: its text, recognition probability and the time steps it spans.
struct OcrCharacter {
  std::string text;
  float probability = 0;
  std::size_t first_step = 0;
  std::size_t last_step = 0;
};

// Greedy CTC over `steps` rows of `classes` probabilities: class 0 is the
// blank, class i the alphabet's line i, and a class after the alphabet (when
// the model has one) the space. Repeats without a blank between them are
// one character, whose probability is the mean over its steps.
std::expected<std::vector<OcrCharacter>, MlError> decode_ocr_line(std::span<const float> probabilities,
                                                                  std::size_t steps, std::size_t classes,
                                                                  const std::vector<std::string>& alphabet);

// The alphabet file's characters, one a line (a trailing line feed and
// carriage returns are not characters).
std::vector<std::string> ocr_alphabet_lines(std::string_view text);

// The engine over a verified OCR pack: the detection and recognition
// sessions serialised behind one lock.
class OcrEngine : public OcrProvider {
 public:
  explicit OcrEngine(std::shared_ptr<OcrRuntime> runtime);

  const ModelProfileDescriptor& profile() const override { return runtime_->profile; }
  std::expected<OcrEvidence, MlError> recognize(const std::filesystem::path& image,
                                                std::int16_t rotation_degrees) const override;
  std::expected<OcrEvidence, MlError> recognize_pixels(const RgbImage& image, std::int16_t rotation_degrees) const;

 private:
  std::shared_ptr<OcrRuntime> runtime_;
  std::vector<std::string> alphabet_;
  mutable PoisonableMutex mutex_;
};

// The OCR pack under the runtime root, checked and opened: nothing when one
// of its four files is not there; else the receipt's rules ("failed to read
// OCR receipt: {}", "invalid OCR receipt: {}", "OCR receipt.profileVersion is
// required", "OCR receipt.{member} must be a SHA-256 hex digest"), then the
// runtime root's ONNX Runtime library loaded unless one already is, then the
// pack's files against its digests, as a text.
std::expected<std::shared_ptr<OcrEngine>, std::string> read_ocr_model_manifest(const std::filesystem::path& runtime_root);

}  // namespace ambrisa::ml
