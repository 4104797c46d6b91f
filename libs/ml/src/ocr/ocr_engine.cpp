/*
 * Finds text in an image and returns it with word boxes, confidences and a language tag. Pixels
 * are rotated, resized for the detection model, and its probability map becomes word boxes, then
 * lines; each line is cropped, read by the recognition model, decoded and split into words again
 * at spaces. The finished evidence must pass check_ocr_evidence before it is returned. Both model
 * sessions sit in a shared runtime and run under the engine's mutex. The last function builds an
 * engine from an installed model pack, and must load the ONNX Runtime library before it opens the
 * sessions.
 */
#include "ambrisa/ml/ocr_engine.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "../face/triangle_resize.hpp"
#include "../pixel/imagenet_planes.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr float kTextThreshold = 0.3F;
constexpr float kWordScore = 0.6F;
constexpr float kUnclipRatio = 1.5F;
constexpr std::uint32_t kLineHeight = 48;

// Serves both a rotation argument that is refused and evidence that fails its checks, so callers
// see the same error kind for either.
MlError contract() { return MlError::fixed(MlErrorKind::OcrOutputContract); }

MlError step_failure(std::string_view step, std::string_view detail) {
  return MlError::message(std::string(step) + std::string(detail));
}

// Characters (Unicode scalar values) of valid UTF-8 text.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have 10 as their top bits and are skipped, so a three-byte kana counts
  // once, by its lead byte.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

bool unit(float v) { return v >= 0.0F && v <= 1.0F; }  // false for NaN

// Copies each source pixel to its turned position; quarter turns swap width and height. With 90
// degrees, a 4 by 2 image becomes 2 by 4 and pixel (0,0) lands at (1,0), the top right. Any value
// other than 0, 90 or 180 takes the 270 branch, so callers must check the angle first.
RgbImage rotate(const RgbImage& image, std::int16_t degrees) {
  if (degrees == 0) return image;
  const bool quarter = degrees != 180;
  RgbImage out{quarter ? image.height : image.width, quarter ? image.width : image.height, {}};
  out.pixels.resize(image.pixels.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint32_t nx = 0, ny = 0;
      if (degrees == 90) {  // clockwise
        nx = image.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = image.width - 1 - x;
        ny = image.height - 1 - y;
      } else {
        nx = y;
        ny = image.width - 1 - x;
      }
      std::copy_n(&image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3], 3,
                  &out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 3]);
    }
  }
  return out;
}

// Takes a null pointer for a missing key, so the receipt check needs no separate presence test.
// Only the form is tested: 64 hex digits, the length of a SHA-256 digest.
bool is_hex_digest(const nlohmann::json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

// The order of the tests decides mixed text. Kana comes first because Japanese also uses
// ideographs: 東京タワー gives "ja", while 東京 alone gives "zh" and 東京 Tower gives "zh-Latn". Text with
// none of the four scripts, such as digits or an empty string, gives "multi".
std::string_view ocr_text_language_tag(std::string_view text) {
  bool kana = false, hangul = false, ideograph = false, latin = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) {
      // Stepping over one undecodable byte keeps the loop moving and lets it pick up again at the
      // next valid character.
      ++at;
      continue;
    }
    const char32_t c = point->value;
    kana |= c >= 0x3040 && c <= 0x30FF;
    hangul |= c >= 0xAC00 && c <= 0xD7AF;
    ideograph |= c >= 0x3400 && c <= 0x9FFF;
    latin |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    at += point->length;
  }
  if (kana) return "ja";
  if (hangul) return "ko";
  if (ideograph) return latin ? "zh-Latn" : "zh";
  return latin ? "en" : "multi";
}

// Edges are fractions of the image, and the strict comparisons refuse boxes without area. A NaN
// edge fails too, because unit is false for it.
bool check_ocr_block(const OcrBlock& block) {
  return !blank(block.text) && characters(block.text) <= 100'000 && std::isfinite(block.confidence) &&
         unit(block.confidence) && unit(block.left) && unit(block.top) && unit(block.right) && unit(block.bottom) &&
         block.left < block.right && block.top < block.bottom;
}

std::expected<void, MlError> check_ocr_evidence(const OcrEvidence& evidence) {
  const bool rotation = evidence.rotation_degrees == 0 || evidence.rotation_degrees == 90 ||
                        evidence.rotation_degrees == 180 || evidence.rotation_degrees == 270;
  // Text and blocks must be both present or both absent. An image without text therefore passes,
  // with empty text, no blocks and the language "multi".
  if (evidence.profile.capability != "ocr" || blank(evidence.profile.profile_version) || blank(evidence.language) ||
      !rotation || blank(evidence.text) != evidence.blocks.empty() || characters(evidence.text) > 1'000'000 ||
      evidence.blocks.size() > 20'000 || !std::all_of(evidence.blocks.begin(), evidence.blocks.end(), check_ocr_block)) {
    return std::unexpected(contract());
  }
  return {};
}

nlohmann::json ocr_blocks_to_json(const std::vector<OcrBlock>& blocks) {
  // Starting from an explicit array makes an empty block list serialize as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : blocks) {
    out.push_back({{"text", b.text},
                   {"left", b.left},
                   {"top", b.top},
                   {"right", b.right},
                   {"bottom", b.bottom},
                   {"confidence", b.confidence}});
  }
  return out;
}

// Limits the longer side to 960 and rounds each side to a multiple of 32, at least 32. For 1920 by
// 1080 the scale is 0.5, so the result is 960 by 544, since 540 / 32 rounds to 17. The scale never
// exceeds 1, but rounding can still enlarge: 50 becomes 64.
std::pair<std::uint32_t, std::uint32_t> ocr_detection_input_size(std::uint32_t width, std::uint32_t height) {
  const float scale = std::min(1.0F, 960.0F / static_cast<float>(std::max(width, height)));
  const auto side = [scale](std::uint32_t v) {
    const auto scaled = static_cast<std::uint32_t>(std::lround(static_cast<float>(v) * scale / 32.0F)) * 32;
    return std::max<std::uint32_t>(scaled, 32);
  };
  return {side(width), side(height)};
}

// Expects one probability per pixel, row by row, exactly width times height of them;
// recognize_pixels checks this before calling. The scales turn map pixels into image pixels, and
// there are two because the detection size rounds each side on its own.
std::vector<OcrBox> find_ocr_words(std::span<const float> probabilities, std::uint32_t width, std::uint32_t height,
                                   float scale_x, float scale_y) {
  std::vector<OcrBox> words;
  std::vector<std::uint8_t> seen(probabilities.size(), 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < probabilities.size(); ++start) {
    // Written as a negated "greater than" so that a NaN probability is skipped as well.
    if (seen[start] || !(probabilities[start] > kTextThreshold)) continue;
    // One region: flood fill over the 4-neighbours above the threshold.
    std::uint32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
    double sum = 0;
    std::size_t count = 0;
    stack.assign(1, start);
    // Pixels are marked when pushed, here and in visit, not when popped. Otherwise two neighbours
    // could push the same pixel and it would count twice in the mean.
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const auto x = static_cast<std::uint32_t>(at % width);
      const auto y = static_cast<std::uint32_t>(at / width);
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      sum += probabilities[at];
      ++count;
      const auto visit = [&](std::size_t next) {
        if (!seen[next] && probabilities[next] > kTextThreshold) {
          seen[next] = 1;
          stack.push_back(next);
        }
      };
      // The edge tests stop the fill from wrapping between rows: at x = 0, at - 1 is the last
      // pixel of the row above.
      if (x > 0) visit(at - 1);
      if (x + 1 < width) visit(at + 1);
      if (y > 0) visit(at - width);
      if (y + 1 < height) visit(at + width);
    }
    const float w = static_cast<float>(x1 - x0 + 1);
    const float h = static_cast<float>(y1 - y0 + 1);
    // Drops specks under two pixels in either direction and regions whose mean probability is
    // below kWordScore, even though every pixel in them passed the lower threshold.
    if (w < 2 || h < 2 || sum / static_cast<double>(count) < kWordScore) continue;
    // The margin is area times ratio divided by perimeter, so it follows the region's size. A 40
    // by 10 region gives 400 * 1.5 / 100 = 6 and grows to 52 by 22.
    const float grow = w * h * kUnclipRatio / (2 * (w + h));
    // The box is clamped to the map before scaling. Right and bottom are exclusive, hence the + 1
    // on the last pixel inside.
    words.push_back(OcrBox{std::max(0.0F, static_cast<float>(x0) - grow) * scale_x,
                           std::max(0.0F, static_cast<float>(y0) - grow) * scale_y,
                           std::min(static_cast<float>(width), static_cast<float>(x1 + 1) + grow) * scale_x,
                           std::min(static_cast<float>(height), static_cast<float>(y1 + 1) + grow) * scale_y});
  }
  return words;
}

// Puts a word in the first line whose vertical span contains the word's centre, or starts a new
// line. Sorting by top first makes lines come out roughly from top to bottom. With a span of 10 to
// 30, a word from 15 to 33 has its centre at 24, joins, and stretches the span to 33. Every
// returned line holds at least one word, which recognize_pixels relies on.
std::vector<std::vector<OcrBox>> group_ocr_lines(std::vector<OcrBox> words) {
  std::stable_sort(words.begin(), words.end(), [](const OcrBox& a, const OcrBox& b) { return a.top < b.top; });
  std::vector<std::vector<OcrBox>> lines;
  std::vector<OcrBox> spans;  // each line's rows
  for (const OcrBox& word : words) {
    const float centre = (word.top + word.bottom) / 2;
    std::size_t i = 0;
    while (i < lines.size() && !(centre >= spans[i].top && centre <= spans[i].bottom)) ++i;
    // Both vectors grow together, so spans[i] keeps describing lines[i], and i now points at the
    // new line.
    if (i == lines.size()) {
      lines.emplace_back();
      spans.push_back(word);
    }
    lines[i].push_back(word);
    spans[i].top = std::min(spans[i].top, word.top);
    spans[i].bottom = std::max(spans[i].bottom, word.bottom);
  }
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(), [](const OcrBox& a, const OcrBox& b) { return a.left < b.left; });
  }
  return lines;
}

// Scales a line crop to 48 pixels high, keeping its proportions unless the width hits the limits
// of 8 and 1280; longer lines are squeezed. A 200 by 40 crop becomes 240 by 48. The chosen width
// goes back through the reference because the caller needs it for the tensor shape.
std::vector<float> ocr_recognition_input(const RgbImage& line, std::uint32_t& width) {
  const double ratio = static_cast<double>(line.width) / static_cast<double>(line.height);
  width = static_cast<std::uint32_t>(std::clamp<double>(std::ceil(kLineHeight * ratio), 8, 1280));
  const RgbImage scaled = face::resize_triangle(line, width, kLineHeight);
  const std::size_t plane = static_cast<std::size_t>(width) * kLineHeight;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    // Interleaved pixels become three whole planes, one per channel, matching the {1, 3, height,
    // width} shape. Bytes map to -1 through 1: 0 gives -1 and 255 gives 1.
    for (unsigned c = 0; c < 3; ++c) values[c * plane + i] = static_cast<float>(scaled.pixels[i * 3 + c]) / 127.5F - 1;
  }
  return values;
}

// A line's position decides its class number, so empty lines are kept and nothing is trimmed
// except carriage returns. "a\n\nb\n" gives "a", "" and "b"; the final newline adds no entry.
std::vector<std::string> ocr_alphabet_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    std::erase(line, '\r');
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Greedy CTC decoding: take the best class at each step, merge repeats, and drop class 0, the
// blank. With the alphabet a, b, the best classes 1 1 0 1 2 read "aab", because the blank
// separates the two a's. Each character keeps its first and last step, from which recognize_pixels
// works out its position.
std::expected<std::vector<OcrCharacter>, MlError> decode_ocr_line(std::span<const float> probabilities,
                                                                  std::size_t steps, std::size_t classes,
                                                                  const std::vector<std::string>& alphabet) {
  // One extra class is the blank; a second is a space that the alphabet file does not list. Any
  // other count would pair classes with the wrong characters.
  if (classes != alphabet.size() + 1 && classes != alphabet.size() + 2) {
    return std::unexpected(step_failure("OCR recognition: ", "the model reads " + std::to_string(classes) +
                                                                 " classes for an alphabet of " +
                                                                 std::to_string(alphabet.size()) + " characters"));
  }
  // The row pointers below index straight into the span, so its size must match first.
  if (probabilities.size() != steps * classes) {
    return std::unexpected(step_failure("OCR recognition: ", "the output does not hold its steps and classes"));
  }
  std::vector<OcrCharacter> out;
  std::size_t previous = 0;
  double run_sum = 0;
  std::size_t run_steps = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = &probabilities[t * classes];
    const auto best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    // A non-finite score counts as 0, which keeps the averages finite for the later confidence
    // check.
    const float p = std::isfinite(row[best]) ? row[best] : 0.0F;
    if (best != 0 && best == previous && !out.empty()) {
      // A repeated class extends the current character, whose probability becomes the mean of its
      // run: 0.9 then 0.7 gives 0.8.
      run_sum += p;
      ++run_steps;
      out.back().last_step = t;
      out.back().probability = static_cast<float>(run_sum / static_cast<double>(run_steps));
    } else if (best != 0) {
      // Class k maps to alphabet entry k - 1. Only the optional last class lies past the end, and
      // it reads as a space.
      out.push_back({best <= alphabet.size() ? alphabet[best - 1] : " ", p, t, t});
      run_sum = p;
      run_steps = 1;
    }
    // Set for blanks too, so the same character after a blank starts a new entry.
    previous = best;
  }
  return out;
}

// The alphabet is read through runtime_ because the parameter has already been moved from. This
// needs runtime_ to be declared before alphabet_, and a runtime that is not null.
OcrEngine::OcrEngine(std::shared_ptr<OcrRuntime> runtime)
    : runtime_(std::move(runtime)), alphabet_(ocr_alphabet_lines(runtime_->alphabet)) {}

std::expected<OcrEvidence, MlError> OcrEngine::recognize(const fs::path& image, std::int16_t rotation_degrees) const {
  std::ifstream in(image, std::ios::binary);
  if (!in) return std::unexpected(step_failure("OCR preview decode: ", image.string() + " cannot be opened"));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = decode_image_bytes(bytes);
  if (!decoded) return std::unexpected(step_failure("OCR preview decode: ", decoded.error()));
  return recognize_pixels(*decoded, rotation_degrees);
}

// Works throughout in the rotated image, so the returned boxes are fractions of that image, not of
// the original. A failure on any line discards the whole result; no partial evidence is returned.
std::expected<OcrEvidence, MlError> OcrEngine::recognize_pixels(const RgbImage& original,
                                                                std::int16_t rotation_degrees) const {
  if (rotation_degrees != 0 && rotation_degrees != 90 && rotation_degrees != 180 && rotation_degrees != 270) {
    return std::unexpected(contract());
  }
  if (original.width == 0 || original.height == 0) {
    return std::unexpected(step_failure("OCR image input: ", "the image is empty"));
  }
  const RgbImage image = rotate(original, rotation_degrees);
  const auto [dw, dh] = ocr_detection_input_size(image.width, image.height);
  const std::vector<float> planes = imagenet_planes(face::resize_triangle(image, dw, dh));

  // Held until the function returns, as both sessions are used below. Rotation and resizing come
  // before it, so concurrent callers wait only for the model runs and the work between them.
  auto held = mutex_.lock();
  if (!held) return std::unexpected(MlError::message("OCR session lock is poisoned"));
  OnnxSession& detector = runtime_->detection;
  OnnxSession& reader = runtime_->recognition;
  // The front() calls below would be undefined on an empty list of names.
  if (detector.input_names().empty() || detector.output_names().empty() || reader.input_names().empty() ||
      reader.output_names().empty()) {
    return std::unexpected(step_failure("OCR preprocessing: ", "the models must declare an input and an output"));
  }
  const TensorInput input =
      TensorInput::floats(detector.input_names().front(), {1, 3, std::int64_t{dh}, std::int64_t{dw}}, planes);
  const std::string map_name = detector.output_names().front();
  auto map = detector.run(std::span(&input, 1), std::span(&map_name, 1),
                          RunTexts{"OCR detection: {}", "OCR detection: {}", "OCR detection: no output {}",
                                   "OCR detection: {}"});
  if (!map) return std::unexpected(map.error());
  const Tensor& probabilities = map->front();
  // find_ocr_words derives rows and neighbours from dw and dh, so a map of another size would be
  // read at wrong positions.
  if (!probabilities.floats() || probabilities.floats()->size() != static_cast<std::size_t>(dw) * dh) {
    return std::unexpected(step_failure("OCR detection: ", "the probability map does not cover the input"));
  }
  const auto lines = group_ocr_lines(find_ocr_words(*probabilities.floats(), dw, dh,
                                                    static_cast<float>(image.width) / static_cast<float>(dw),
                                                    static_cast<float>(image.height) / static_cast<float>(dh)));

  OcrEvidence evidence{runtime_->profile, {}, {}, {}, rotation_degrees};
  const std::string read_name = reader.output_names().front();
  const float iw = static_cast<float>(image.width);
  const float ih = static_cast<float>(image.height);
  for (const auto& words : lines) {
    // The line's box is the union of its word boxes, so the reader runs once per line and also
    // sees the gaps between words.
    OcrBox box = words.front();
    for (const OcrBox& w : words) {
      box.left = std::min(box.left, w.left);
      box.top = std::min(box.top, w.top);
      box.right = std::max(box.right, w.right);
      box.bottom = std::max(box.bottom, w.bottom);
    }
    std::uint32_t width = 0;
    const std::vector<float> line_input = ocr_recognition_input(crop_pixels(image, box.left, box.top, box.right, box.bottom), width);
    const TensorInput line_tensor =
        TensorInput::floats(reader.input_names().front(), {1, 3, std::int64_t{kLineHeight}, std::int64_t{width}},
                            line_input);
    auto read = reader.run(std::span(&line_tensor, 1), std::span(&read_name, 1),
                           RunTexts{"OCR recognition: {}", "OCR recognition: {}", "OCR recognition: no output {}",
                                    "OCR recognition: {}"});
    if (!read) return std::unexpected(read.error());
    const Tensor& out = read->front();
    // The expected shape is one batch, then steps, then classes. Negative sizes are refused before
    // the casts to size_t, which would turn them into huge counts.
    if (!out.floats() || out.shape.size() != 3 || out.shape[0] != 1 || out.shape[1] < 0 || out.shape[2] < 0) {
      return std::unexpected(step_failure("OCR recognition: ", "the output is not one row of class probabilities"));
    }
    const auto steps = static_cast<std::size_t>(out.shape[1]);
    auto characters_read = decode_ocr_line(*out.floats(), steps, static_cast<std::size_t>(out.shape[2]), alphabet_);
    if (!characters_read) return std::unexpected(characters_read.error());

    // Words are the runs between spaces; a character's box is its steps' share of the line.
    std::string line_text;
    // For a line from 100 to 340 with 60 steps, each step is 4 pixels wide, so a character on
    // steps 5 to 6 spans 120 to 128. The maximum avoids dividing by zero when there are no steps.
    const float step_width = (box.right - box.left) / static_cast<float>(std::max<std::size_t>(steps, 1));
    OcrBlock word;
    double confidence = 0;
    std::size_t letters = 0;
    // Finishes the current word and resets the state, whether or not the word is kept. Until here
    // left and right are pixels; they now become fractions. Top and bottom come from the line's
    // box, so words on one line share their height. The confidence is the mean over the word's
    // characters.
    const auto close_word = [&] {
      if (letters > 0 && !blank(word.text)) {
        word.confidence = std::clamp(static_cast<float>(confidence / static_cast<double>(letters)), 0.0F, 1.0F);
        word.left = std::clamp(word.left / iw, 0.0F, 1.0F);
        word.right = std::clamp(word.right / iw, 0.0F, 1.0F);
        word.top = std::clamp(box.top / ih, 0.0F, 1.0F);
        word.bottom = std::clamp(box.bottom / ih, 0.0F, 1.0F);
        // Clamping can leave a box without area. Adding it would make check_ocr_evidence refuse
        // the entire image, so just this block is left out.
        if (word.left < word.right && word.top < word.bottom) evidence.blocks.push_back(word);
      }
      word = OcrBlock{};
      confidence = 0;
      letters = 0;
    };
    for (const OcrCharacter& c : *characters_read) {
      line_text += c.text;
      if (blank(c.text)) {
        close_word();
        continue;
      }
      const float left = box.left + static_cast<float>(c.first_step) * step_width;
      const float right = box.left + static_cast<float>(c.last_step + 1) * step_width;
      if (letters == 0) word.left = left;
      word.right = right;
      word.text += c.text;
      confidence += c.probability;
      ++letters;
    }
    // The last word has no space after it to close it.
    close_word();
    const std::string trimmed(platform::trim_unicode_whitespace(line_text));
    // Lines that read as blank add no empty row to the text.
    if (trimmed.empty()) continue;
    if (!evidence.text.empty()) evidence.text += '\n';
    evidence.text += trimmed;
  }
  // Must come before the check, which refuses a blank language.
  evidence.language = std::string(ocr_text_language_tag(evidence.text));
  if (auto checked = check_ocr_evidence(evidence); !checked) return std::unexpected(checked.error());
  return evidence;
}

// Has three outcomes: a null engine when any of the four pack files is absent, an error when the
// pack is there but unusable, and otherwise a ready engine. Callers must test the pointer even on
// success.
std::expected<std::shared_ptr<OcrEngine>, std::string> read_ocr_model_manifest(const fs::path& runtime_root) {
  const OcrPackPaths paths = ocr_pack_paths(runtime_root);
  for (const fs::path* file : {&paths.detection_model, &paths.recognition_model, &paths.alphabet, &paths.receipt}) {
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) return std::shared_ptr<OcrEngine>();
  }
  std::ifstream in(paths.receipt, std::ios::binary);
  if (!in) return std::unexpected("failed to read OCR receipt: " + std::error_code(errno, std::system_category()).message());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("failed to read OCR receipt: " + std::error_code(errno, std::system_category()).message());
  auto receipt = json::parse(text);
  if (!receipt) return std::unexpected("invalid OCR receipt: " + receipt.error().text());
  // Gives null both for a missing key and for a receipt that is not an object, so the checks below
  // cover both cases.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!receipt->is_object()) return nullptr;
    const auto found = receipt->find(key);
    return found == receipt->end() ? nullptr : &*found;
  };
  const nlohmann::json* version = member("profileVersion");
  if (!version || !version->is_string() || blank(version->get_ref<const std::string&>())) {
    return std::unexpected(std::string("OCR receipt.profileVersion is required"));
  }
  // Only the digests' form is tested here; read_ocr_receipt compares them with the files.
  for (const char* key : {"detectionModelSha256", "recognitionModelSha256", "alphabetSha256"}) {
    if (!is_hex_digest(member(key))) return std::unexpected("OCR receipt." + std::string(key) + " must be a SHA-256 hex digest");
  }
  // The whole receipt travels as the profile's manifest, where read_ocr_receipt looks up the three
  // digests.
  ModelProfileDescriptor profile{*platform::Uuid::parse(kOcrProfileId), "ocr", version->get<std::string>(), *receipt};
  // The pack may be the only model installed: its sessions need the runtime
  // library of the runtime root loaded (a no-op when another model loaded it).
  if (auto loaded = resolve_onnx_execution_provider(cpu_runtime_library(runtime_root)); !loaded) {
    return std::unexpected(loaded.error().message());
  }
  auto runtime = read_ocr_receipt(paths, std::move(profile));
  if (!runtime) return std::unexpected(runtime.error().message());
  return std::make_shared<OcrEngine>(std::move(*runtime));
}

}  // namespace ambrisa::ml

