#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/editing/error.hpp"

// The noise profile database (darktable's noiseprofiles.json layout): per
// camera maker and model, noise coefficients measured at a series of ISO
// values; and the profile that fits one shot, interpolated between the two
// measured ISO values around it.
namespace ambrisa::editing {

struct NoiseSample {
  bool skip = false;
  std::uint32_t iso = 0;
  std::array<float, 3> a{};
  std::array<float, 3> b{};
};

struct NoiseModel {
  std::string model;
  std::vector<NoiseSample> profiles;
};

struct NoiseMaker {
  std::string maker;
  std::vector<NoiseModel> models;
};

struct NoiseDatabase {
  std::uint32_t version = 0;
  std::vector<NoiseMaker> noiseprofiles;
};

// The database in a file's bytes; the reader's message, or the unsupported version.
std::expected<NoiseDatabase, EditingError> parse_noise_database(std::string_view bytes);

// Maker names compared by their lower-cased letters and digits, one trailing
// company word ("corporation", "ltd"...) dropped; model names the same way
// without the maker's name in front.
std::string normalize_camera_make(std::string_view make);
std::string normalize_camera_model(std::string_view model, std::string_view make);

// The profile for a camera and ISO, or none: no match, differing duplicate
// entries, or an ISO outside the measured range.
std::optional<ZevirDenoiseProfile> resolve_noise_profile(const NoiseDatabase& database, std::string_view make,
                                                         std::string_view model, std::uint32_t iso);

// Whether a file name's extension is one of the RAW formats whose header size
// need not match the developed size.
bool is_raw_file_name(const std::filesystem::path& path);

}  // namespace ambrisa::editing
