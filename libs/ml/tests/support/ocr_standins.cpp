/*
 * Builds the OCR files under a root and returns their paths with the receipt. Both graphs come
 * from make_standin_model, and a failed run ends the build with its error text. The digests are
 * taken once the graphs and the alphabet are on disk, so the receipt matches what was written.
 */
#include "support/ocr_standins.hpp"

#include <fstream>

#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml::testing {

std::expected<OcrStandinRoot, std::string> make_ocr_standin_root(const std::filesystem::path& root,
                                                                 const std::string& profile_version) {
  OcrStandinRoot out{ocr_pack_paths(root), {}};
  std::filesystem::create_directories(out.paths.detection_model.parent_path());
  std::filesystem::create_directories(out.paths.recognition_model.parent_path());
  if (auto made = make_standin_model("ocr_standin.py", out.paths.detection_model, {"detection"}); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = make_standin_model("ocr_standin.py", out.paths.recognition_model, {"recognition", "4"}); !made) {
    return std::unexpected(made.error());
  }
  // The temporary stream closes at the end of this statement, so file_sha256 below reads all four
  // bytes.
  std::ofstream(out.paths.alphabet, std::ios::binary) << "a\nb\n";
  out.receipt = {{"profileVersion", profile_version},
                 {"detectionModelSha256", file_sha256(out.paths.detection_model)},
                 {"recognitionModelSha256", file_sha256(out.paths.recognition_model)},
                 {"alphabetSha256", file_sha256(out.paths.alphabet)},
                 {"extra", {{"kept", true}}}};
  std::ofstream(out.paths.receipt, std::ios::binary) << out.receipt.dump();
  return out;
}

}  // namespace ambrisa::ml::testing
