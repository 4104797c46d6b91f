// The OCR engine: language tags, the evidence rules, the detector's regions,
// line grouping and CTC decoding against hand-computed values, the pack's
// receipt rules, and whole recognitions through stand-in detection and
// recognition graphs (dark pixels are text; mid grey reads as a space).
#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/ml/ocr_engine.hpp"
#include "support/ocr_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// The classes are tried in order: kana gives ja, then Hangul gives ko, then an ideograph gives zh,
// or zh-Latn if ASCII letters occur too, then ASCII letters alone give en. Text with none of these
// is multi. Hangul next to hiragana is therefore ja, and one accented letter does not keep "café"
// from being en.
TEST(OcrLanguage, ScriptsDecideTheTag) {
  // The texts are UTF-8 bytes in hex escapes. Such an escape takes in all hex digits that follow,
  // so a letter from a to f directly after one would change the byte; the spaces before abc and
  // ABC end it.
  const std::pair<const char*, const char*> cases[] = {
      {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x82\xbf\xe3\x83\xaf\xe3\x83\xbc", "ja"},  // ideographs and katakana
      {"\xed\x95\x9c\xea\xb8\x80 abc", "ko"},
      {"\xe4\xb8\xad\xe6\x96\x87 ABC", "zh-Latn"},
      {"\xe4\xb8\xad\xe6\x96\x87", "zh"},
      {"caf\xc3\xa9", "en"},
      {"2024-05-01", "multi"},
      {"", "multi"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "multi"},  // Cyrillic
      {"\xf0\xa0\x80\x80", "multi"},                                  // U+20000
      // The edges of each class, and their neighbours outside it.
      {"\xe3\x81\x80", "ja"},              // U+3040
      {"\xe3\x83\xbf", "ja"},              // U+30FF
      {"\xe3\x80\xbf", "multi"},           // U+303F
      {"\xe3\x84\x80", "multi"},           // U+3100
      {"\xea\xb0\x80", "ko"},              // U+AC00
      {"\xed\x9e\xaf", "ko"},              // U+D7AF
      {"\xed\x9e\xb0", "multi"},           // U+D7B0
      {"\xe3\x90\x80", "zh"},              // U+3400
      {"\xe9\xbf\xbf", "zh"},              // U+9FFF
      {"\xe3\x8f\xbf", "multi"},           // U+33FF
      {"\xea\x80\x80", "multi"},           // U+A000
      {"\xef\xbc\xa1", "multi"},           // fullwidth A is no ASCII letter
      {"\xed\x95\x9c\xe3\x81\x82", "ja"},  // Hangul and hiragana: kana decides
      {"\xed\x95\x9c\xe4\xb8\xad", "ko"},  // Hangul and an ideograph
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(ocr_text_language_tag(text), tag) << text;
}

// Fills in a valid profile, language and rotation, so that the text and blocks passed in decide
// whether the evidence is accepted.
OcrEvidence evidence_with(std::vector<OcrBlock> blocks, std::string text) {
  return OcrEvidence{ModelProfileDescriptor{platform::Uuid::random_v4(), "ocr", "v1", {}}, "en", std::move(text),
                     std::move(blocks), 0};
}

TEST(OcrEvidenceRules, BlankTextGoesWithNoBlocksAndBoxesStayInside) {
  // Text and blocks must agree: either both say something or neither does. A text of one space
  // counts as blank and is accepted without blocks.
  const OcrBlock word{"hi", 0.1F, 0.1F, 0.2F, 0.2F, 0.9F};
  EXPECT_TRUE(check_ocr_evidence(evidence_with({word}, "hi")));
  EXPECT_TRUE(check_ocr_evidence(evidence_with({}, " ")));
  EXPECT_FALSE(check_ocr_evidence(evidence_with({}, "hi")));
  EXPECT_FALSE(check_ocr_evidence(evidence_with({word}, "")));
  auto rotated = evidence_with({word}, "hi");
  rotated.rotation_degrees = 45;
  EXPECT_EQ(check_ocr_evidence(rotated).error().message(), "OCR provider output violates its model profile contract");
  // Four ways for a block to fail: blank text, a box with no extent along one axis (0.2 to 0.2),
  // an edge past 1, and a confidence that is not a number. NaN compares false with everything, so
  // a range check has to be written to fail on it.
  for (OcrBlock bad : {OcrBlock{" ", 0.1F, 0.1F, 0.2F, 0.2F, 0.5F}, OcrBlock{"x", 0.2F, 0.1F, 0.2F, 0.2F, 0.5F},
                       OcrBlock{"x", 0.1F, 0.1F, 1.01F, 0.2F, 0.5F}, OcrBlock{"x", 0.1F, 0.1F, 0.2F, 0.2F, NAN}}) {
    EXPECT_FALSE(check_ocr_block(bad)) << bad.text;
  }
  // The floats are widened to double before printing, so 0.2F appears as 0.20000000298023224. The
  // keys come out in alphabetical order, which is how nlohmann::json stores them.
  EXPECT_EQ(ocr_blocks_to_json({word}).dump(),
            R"([{"bottom":0.20000000298023224,"confidence":0.8999999761581421,"left":0.10000000149011612,"right":0.20000000298023224,"text":"hi","top":0.10000000149011612}])");
}

TEST(OcrDetection, InputSizeAndRegions) {
  // The longer side is limited to 960 and both sides become multiples of 32. For 4000 x 3000 the
  // height scales to 720, which is 22.5 x 32 and becomes 23 x 32 = 736. A size that already fits
  // is kept, and a tiny one is raised to 32.
  EXPECT_EQ(ocr_detection_input_size(4000, 3000), (std::pair<std::uint32_t, std::uint32_t>{960, 736}));
  EXPECT_EQ(ocr_detection_input_size(160, 96), (std::pair<std::uint32_t, std::uint32_t>{160, 96}));
  EXPECT_EQ(ocr_detection_input_size(10, 10), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));

  // An 8 x 4 map: a 4 x 2 region of 0.9, a lone 0.9 pixel, and a 2 x 2 region averaging 0.5.
  std::vector<float> map(32, 0.0F);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) map[y * 8 + x] = 0.9F;
  map[3 * 8 + 0] = 0.9F;
  for (int y = 2; y < 4; ++y)
    for (int x = 6; x < 8; ++x) map[y * 8 + x] = 0.5F;
  // Only the first region survives: the single pixel is too small despite its 0.9, and the 2 x 2
  // region has too low an average. The last two arguments scale map columns and rows to page
  // pixels.
  const auto words = find_ocr_words(map, 8, 4, 2.0F, 1.0F);
  ASSERT_EQ(words.size(), 1U);
  // Grown by 4 x 2 x 1.5 / 12 = 1 on each side, clamped to the map, then scaled by 2 across.
  EXPECT_FLOAT_EQ(words[0].left, 0.0F);
  // The region ends at column 4, grows to 5 and is doubled to 10. The bottom goes from 2 to 3 and
  // is scaled by 1.
  EXPECT_FLOAT_EQ(words[0].right, 10.0F);
  EXPECT_FLOAT_EQ(words[0].top, 0.0F);
  EXPECT_FLOAT_EQ(words[0].bottom, 3.0F);

  // The first and third boxes overlap in height (0 to 10 and 1 to 11) and form one line, ordered
  // by their left edge and not by input order. The second starts at 20, so it becomes the next
  // line.
  const auto lines = group_ocr_lines({{50, 0, 60, 10}, {0, 20, 10, 30}, {0, 1, 10, 11}});
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].size(), 2U);
  EXPECT_FLOAT_EQ(lines[0][0].left, 0.0F);
  EXPECT_FLOAT_EQ(lines[1][0].top, 20.0F);
}

TEST(OcrRecognition, CtcCollapsesRepeatsAndReadsTheSpaceClass) {
  // A carriage return before the newline is dropped, and the final newline adds no empty entry. An
  // extra entry would alter the number of classes the alphabet calls for.
  const std::vector<std::string> alphabet = ocr_alphabet_lines("a\r\n\xe6\x96\x87\n");
  ASSERT_EQ(alphabet, (std::vector<std::string>{"a", "\xe6\x96\x87"}));
  // Classes: blank, "a", the ideograph, space. Steps: a a blank a space ideograph.
  const std::vector<float> probabilities = {0.1F, 0.8F, 0.05F, 0.05F,  //
                                            0.1F, 0.6F, 0.2F,  0.1F,   //
                                            0.9F, 0.1F, 0.0F,  0.0F,   //
                                            0.2F, 0.7F, 0.1F,  0.0F,   //
                                            0.1F, 0.0F, 0.1F,  0.8F,   //
                                            0.0F, 0.0F, 1.0F,  0.0F};
  // At each of the 6 steps the class with the highest value wins. Equal neighbours merge into one
  // character, and a blank is dropped but separates, so the "a" at step 3 is a new character and
  // not part of the one at steps 0 and 1.
  auto read = decode_ocr_line(probabilities, 6, 4, alphabet);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 4U);
  EXPECT_EQ((*read)[0].text, "a");
  // The probability of a merged character is the mean over its steps: (0.8 + 0.6) / 2 = 0.7.
  EXPECT_FLOAT_EQ((*read)[0].probability, 0.7F);
  EXPECT_EQ((*read)[0].last_step, 1U);
  EXPECT_EQ((*read)[1].first_step, 3U);
  EXPECT_EQ((*read)[2].text, " ");
  EXPECT_EQ((*read)[3].text, "\xe6\x96\x87");
  // The same 24 values read as 4 steps of 6 classes still fit in length, so it is the class count
  // that is refused: two characters plus blank and space make 4, not 6.
  EXPECT_EQ(decode_ocr_line(probabilities, 4, 6, alphabet).error().message(),
            "curation provider failed: OCR recognition: the model reads 6 classes for an alphabet of 2 characters");
}

// Each test gets its own fixture and so its own folder, which lets a test overwrite or delete the
// receipt without affecting another.
class OcrEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    auto made = testing::make_ocr_standin_root(dir_.path());
    ASSERT_TRUE(made) << made.error();
    paths_ = made->paths;
    receipt_ = made->receipt;
  }

  // Returns a copy, so each case can damage one field and start again from the valid receipt.
  nlohmann::json receipt() const { return receipt_; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // engine reads it. Binary mode keeps the bytes as given.
  void write_receipt(const std::string& text) const { std::ofstream(paths_.receipt, std::ios::binary) << text; }

  testing::TempFolder dir_{"ocr-engine"};
  OcrPackPaths paths_;
  nlohmann::json receipt_;
};

TEST_F(OcrEngineTest, ReceiptRulesGiveTheirTexts) {
  auto engine = read_ocr_model_manifest(dir_.path());
  // Opening has three outcomes: an error text, success with nothing installed, and an engine. Both
  // levels are tested before the engine is used.
  ASSERT_TRUE(engine && *engine) << (engine ? "nothing" : engine.error());
  // The version is kept with its surrounding spaces, although one made only of white space is
  // refused below. Unknown keys survive in the manifest.
  EXPECT_EQ((*engine)->profile().profile_version, " paddle-v4 ");
  EXPECT_EQ((*engine)->profile().model_profile_id.to_string(), kOcrProfileId);
  EXPECT_EQ((*engine)->profile().manifest["extra"]["kept"], true);

  const auto failure = [&](const std::string& text) {
    write_receipt(text);
    auto opened = read_ocr_model_manifest(dir_.path());
    return opened ? std::string("opened") : opened.error();
  };
  EXPECT_EQ(failure("[]"), "OCR receipt.profileVersion is required");
  auto blank = receipt();
  blank["profileVersion"] = " \t";
  EXPECT_EQ(failure(blank.dump()), "OCR receipt.profileVersion is required");
  auto short_digest = receipt();
  // Two digests are bad at once, but only the recognition model's is reported, so the order in
  // which the fields are checked is fixed here too.
  short_digest["recognitionModelSha256"] = std::string(63, 'a');
  short_digest["alphabetSha256"] = "g";
  EXPECT_EQ(failure(short_digest.dump()), "OCR receipt.recognitionModelSha256 must be a SHA-256 hex digest");
  auto upper = receipt();
  std::string digest = upper["detectionModelSha256"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["detectionModelSha256"] = digest;
  // Upper-case digits pass the format check and then fail the comparison with the file's digest,
  // so the message is a mismatch and not a format error.
  EXPECT_EQ(failure(upper.dump()), "curation provider failed: OCR artifact hash mismatch: detectionModelSha256");
  // Were the trailing object or the byte order mark ignored, what remained would be a plain {} and
  // the complaint would be about profileVersion. The prefix shows that the text itself is refused.
  EXPECT_TRUE(failure("{} {}").starts_with("invalid OCR receipt: ")) << failure("{} {}");
  EXPECT_TRUE(failure("\xef\xbb\xbf{}").starts_with("invalid OCR receipt: "));

  fs::remove(paths_.receipt);
  fs::create_directory(paths_.receipt);  // a folder in its place: not installed
  auto nothing = read_ocr_model_manifest(dir_.path());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(OcrEngineTest, RecognitionReadsLinesAndWords) {
  auto engine = read_ocr_model_manifest(dir_.path());
  ASSERT_TRUE(engine && *engine);
  // White page: on the first row two black words with grey between them, one black word below.
  RgbImage page{160, 96, std::vector<std::uint8_t>(160 * 96 * 3, 255)};
  // Fills the half-open rectangle from x0 to x1 and y0 to y1 in all three channels, so
  // neighbouring calls can share an edge without overlapping.
  const auto fill = [&](int x0, int x1, int y0, int y1, std::uint8_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) page.pixels[(y * 160 + x) * 3 + c] = v;
  };
  fill(10, 50, 10, 30, 0);
  fill(50, 70, 10, 30, 128);
  fill(70, 110, 10, 30, 0);
  fill(10, 40, 60, 80, 0);
  auto evidence = (*engine)->recognize_pixels(page, 0);
  ASSERT_TRUE(evidence) << evidence.error().message();
  // Words on a line are joined by a space and lines by a newline, while each of the three words
  // keeps its own block.
  EXPECT_EQ(evidence->text, "a a\na");
  EXPECT_EQ(evidence->language, "en");
  ASSERT_EQ(evidence->blocks.size(), 3U);
  // Coordinates are fractions of the page, so 0.05 allows an overlap of 8 of the 160 pixels, and
  // 0.01 below allows about one of the 96 rows. Word boxes may spread a little beyond the ink.
  EXPECT_LT(evidence->blocks[0].right, evidence->blocks[1].left + 0.05F);
  EXPECT_GT(evidence->blocks[2].top, evidence->blocks[0].bottom - 0.01F);
  for (const auto& block : evidence->blocks) EXPECT_GT(block.confidence, 0.5F);

  // The same page turned a quarter: rotating it back reads the same text.
  RgbImage turned{96, 160, std::vector<std::uint8_t>(page.pixels.size())};
  // The pixel at (x, y) moves to column y and row 159 - x, which is a quarter turn
  // counterclockwise: the top right corner lands at the top left. The 90 passed below is thus the
  // clockwise turn that sets the page upright.
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t x = 0; x < 160; ++x)
      for (int c = 0; c < 3; ++c) turned.pixels[((159 - x) * 96 + y) * 3 + c] = page.pixels[(y * 160 + x) * 3 + c];
  auto back = (*engine)->recognize_pixels(turned, 90);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->text, "a a\na");
  EXPECT_EQ(back->rotation_degrees, 90);

  // A page without text is a success with empty text and no blocks, not an error, and its language
  // falls back to multi.
  auto empty = (*engine)->recognize_pixels(RgbImage{64, 64, std::vector<std::uint8_t>(64 * 64 * 3, 255)}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_TRUE(empty->blocks.empty());
  EXPECT_EQ(empty->language, "multi");
  EXPECT_FALSE((*engine)->recognize_pixels(page, 45));
  // A file that cannot be read comes back as an error with the decode prefix. Only the prefix is
  // compared, because the rest depends on the decoder.
  EXPECT_TRUE((*engine)->recognize(dir_ / "absent.png", 0).error().message().starts_with(
      "curation provider failed: OCR preview decode: "));
}

}  // namespace
}  // namespace ambrisa::ml
