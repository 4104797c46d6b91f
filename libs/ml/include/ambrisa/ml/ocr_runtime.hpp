#pragma once

// The OCR pack's check and opening: each of its three files proven by SHA-256
// to be the one the OCR model profile names, then the detection and
// recognition models opened and the alphabet read.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

// Detection model, recognition model, alphabet, receipt.
struct OcrPackPaths {
  std::filesystem::path detection_model;
  std::filesystem::path recognition_model;
  std::filesystem::path alphabet;
  std::filesystem::path receipt;
};

OcrPackPaths ocr_pack_paths(const std::filesystem::path& runtime_root);

inline constexpr std::string_view kOcrProfileId = "b7f85d9e-0cb4-4aa2-8d3a-6c9d7b4e51a2";

struct OcrRuntime {
  OnnxSession detection;
  OnnxSession recognition;
  std::string alphabet;  // UTF-8
  ModelProfileDescriptor profile;
};

// The profile's capability must be "ocr" and its manifest must pin the three
// files (detectionModelSha256, recognitionModelSha256, alphabetSha256) in
// lower-case hexadecimal. The runtime must have been resolved first.
std::expected<std::shared_ptr<OcrRuntime>, MlError> read_ocr_receipt(const OcrPackPaths& paths,
                                                                     ModelProfileDescriptor profile);

}  // namespace ambrisa::ml
