// The OCR pack's check and opening over a pack made by the test: stand-in
// detection and recognition graphs, an alphabet and a profile naming their
// digests.
#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/ml/ocr_runtime.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

using ambrisa::ml::testing::read_file;
using ambrisa::ml::testing::write_file;

// Gtest builds a new fixture object for each test, so the files a test overwrites or deletes under
// dir are not seen by the next one. SetUp leaves a complete, valid pack, and tests then break one
// part of it at a time.
class OcrRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    paths = ocr_pack_paths(dir.path());
    fs::create_directories(paths.detection_model.parent_path());
    fs::create_directories(paths.recognition_model.parent_path());
    ASSERT_TRUE(testing::make_named_graph(paths.detection_model, {"x:float:1x3xHxW"}, {"sigmoid_0.tmp_0"}));
    ASSERT_TRUE(testing::make_named_graph(paths.recognition_model, {"x:float:1x3x48xW"}, {"softmax_0.tmp_0"}));
    // The alphabet is UTF-8 text with one symbol per line; the third symbol takes three bytes, so
    // the later comparison also shows that multi-byte text comes through unchanged.
    write_file(paths.alphabet, "a\nb\n\xe6\x96\x87\n");
    write_file(paths.receipt, "{}");
  }

  // The digests are taken from the files as they are on disk at the moment of the call. A profile
  // made after a write therefore matches the new content, while one made before it still names the
  // old content.
  ModelProfileDescriptor profile() const {
    return ModelProfileDescriptor{*platform::Uuid::parse(kOcrProfileId), "ocr", "v1",
                                  {{"detectionModelSha256", platform::sha256_hex(read_file(paths.detection_model))},
                                   {"recognitionModelSha256", platform::sha256_hex(read_file(paths.recognition_model))},
                                   {"alphabetSha256", platform::sha256_hex(read_file(paths.alphabet))}}};
  }

  testing::TempFolder dir{"ocr"};
  OcrPackPaths paths;
};

TEST_F(OcrRuntimeTest, OpensAPackWhoseFilesMatchTheProfile) {
  auto runtime = read_ocr_receipt(paths, profile());
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ((*runtime)->alphabet, "a\nb\n\xe6\x96\x87\n");
  EXPECT_TRUE((*runtime)->detection.has_input("x"));
  EXPECT_EQ((*runtime)->profile.capability, "ocr");
}

TEST_F(OcrRuntimeTest, EachRuleGivesItsText) {
  auto other = profile();
  // Only the letter case differs from "ocr", so this fixes the capability comparison as an exact
  // one.
  other.capability = "OCR";
  EXPECT_EQ(read_ocr_receipt(paths, other).error().message(), "OCR model profile is invalid");

  auto upper = profile();
  std::string digest = upper.manifest["detectionModelSha256"];
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.manifest["detectionModelSha256"] = digest;
  EXPECT_EQ(read_ocr_receipt(paths, upper).error().message(),
            "curation provider failed: OCR artifact hash mismatch: detectionModelSha256");

  auto missing_key = profile();
  // A key that is absent from the manifest makes the profile itself invalid; it is not reported as
  // a hash mismatch.
  missing_key.manifest.erase("recognitionModelSha256");
  EXPECT_EQ(read_ocr_receipt(paths, missing_key).error().message(), "OCR model profile is invalid");

  // Taken before the alphabet is rewritten. Calling profile() after the write would hash "changed"
  // and the digests would agree.
  const auto pinned = profile();
  write_file(paths.alphabet, "changed");
  EXPECT_EQ(read_ocr_receipt(paths, pinned).error().message(),
            "curation provider failed: OCR artifact hash mismatch: alphabetSha256");

  // The byte 0xFF cannot occur in UTF-8. The profile is made after this write, so the digest check
  // passes and the failure comes from reading the alphabet as text.
  write_file(paths.alphabet, "\xff\xfe not text");
  auto not_text = read_ocr_receipt(paths, profile());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind(), MlErrorKind::Io);

  // The alphabet is still invalid here, yet the detection model is the one named, so the graph is
  // opened before the alphabet's text is judged.
  write_file(paths.detection_model, "not a graph");
  EXPECT_TRUE(read_ocr_receipt(paths, profile()).error().message().starts_with(
      "curation provider failed: OCR detection model: "));

  // Both earlier faults are still in place, which shows that the check for a complete pack runs
  // ahead of the others.
  fs::remove(paths.receipt);
  EXPECT_EQ(read_ocr_receipt(paths, profile()).error().message(),
            "curation provider failed: CJK OCR model pack is incomplete");
}

}  // namespace
}  // namespace ambrisa::ml
