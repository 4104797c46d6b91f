#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/lensfun_database.hpp"

// A lens correction profile from a Lensfun database the user chose (one XML
// file or a folder tree of them): the lens found by its normalised names in
// every file, its calibration for the shot, stamped with the file it came
// from. Files that disagree about the calibration give no answer.
namespace ambrisa::editing {

inline constexpr std::size_t lensfun_file_limit = 512;
inline constexpr int lensfun_deepest_folder = 8;
inline constexpr std::uint64_t lensfun_byte_limit = 67'108'864;

struct LensfunRequest {
  std::filesystem::path source;
  std::string lens_make;  // empty or blank: makers are not compared
  std::string lens_model;
  float focal_length_mm = 0;
  std::optional<float> aperture;  // none: calibrated at f/8, without vignetting
  std::optional<float> distance;  // none: calibrated at 1000, without vignetting
};

// Some model name of the lens normalises to the model's (a non-empty) text.
bool lens_matches_model(const LensfunLens& lens, std::string_view model);
// ... and some maker name normalises to the make's.
bool lens_matches_make_and_model(const LensfunLens& lens, std::string_view make, std::string_view model);

// Reads files only; every failure is a full message.
std::expected<ZevirLensProfile, std::string> match_lensfun_profile(const LensfunRequest& request);

}  // namespace ambrisa::editing
