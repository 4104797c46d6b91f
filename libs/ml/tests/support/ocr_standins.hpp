#pragma once

// A runtime root holding a stand-in OCR pack made by ocr_standin.py: dark
// pixels are text, a black run reads "a", mid grey a space. The alphabet is
// "a" and "b"; the receipt pins the three files and has `profile_version`.

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/ocr_runtime.hpp"

namespace ambrisa::ml::testing {

struct OcrStandinRoot {
  OcrPackPaths paths;
  nlohmann::json receipt;
};

std::expected<OcrStandinRoot, std::string> make_ocr_standin_root(const std::filesystem::path& root,
                                                                 const std::string& profile_version = " paddle-v4 ");

}  // namespace ambrisa::ml::testing
