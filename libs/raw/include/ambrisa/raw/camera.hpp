#pragma once
// Camera records and the camera database compiled into the program.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/types.hpp"

namespace ambrisa::raw {

enum class Illuminant : std::uint8_t {
  Unknown = 0, Daylight = 1, Fluorescent = 2, Tungsten = 3, Flash = 4, FineWeather = 9,
  CloudyWeather = 10, Shade = 11, DaylightFluorescent = 12, DaylightWhiteFluorescent = 13,
  CoolWhiteFluorescent = 14, WhiteFluorescent = 15, A = 17, B = 18, C = 19, D55 = 20, D65 = 21,
  D75 = 22, D50 = 23, IsoStudioTungsten = 24,
};
std::optional<Illuminant> illuminant_from_code(std::uint16_t code);
RawResult<Illuminant> parse_illuminant(std::string_view name);
std::string_view illuminant_name(Illuminant illuminant);

// A named camera parameter: a TOML string keeps its text, any other value
// its TOML form (an integer 12 reads "12").
struct CameraParam {
  bool is_string = false;
  std::string text;
  bool operator==(const CameraParam&) const = default;
};

// Margins in pixels: left, top, right, bottom.
using Margins = std::array<std::size_t, 4>;

struct Camera {
  std::string make, model, mode, clean_make, clean_model, remark;
  std::vector<std::string> hints;
  std::optional<std::uint32_t> bps;
  std::uint32_t real_bps = 16;
  std::optional<std::uint32_t> whitepoint;
  std::optional<std::uint32_t> blackpoint;
  std::optional<std::array<std::size_t, 2>> blackareah;
  std::optional<std::array<std::size_t, 2>> blackareav;
  std::optional<Margins> active_area;
  std::optional<Margins> crop_area;
  CFA cfa;
  std::vector<std::uint8_t> plane_color{0, 1, 2};
  std::map<Illuminant, std::vector<float>> color_matrix;
  std::map<std::string, CameraParam> params;
  std::uint64_t filesize = 0;
  std::size_t raw_width = 0;
  std::size_t raw_height = 0;
  std::size_t highres_width = std::numeric_limits<std::size_t>::max();
  std::array<Rational, 2> default_scale{Rational{1, 1}, Rational{1, 1}};
  Rational best_quality_scale{1, 1};

  bool has_hint(std::string_view hint) const;
};

struct CameraKey {
  std::string make, model, mode;
  bool operator==(const CameraKey&) const = default;
};
struct CameraKeyHash {
  std::size_t operator()(const CameraKey& key) const;
};

struct CameraDatabase {
  std::unordered_map<CameraKey, Camera, CameraKeyHash> cameras_by_name;
  std::unordered_map<std::uint64_t, Camera> cameras_by_size;
};

// Parses camera TOML text; the error names the key or value at fault.
std::expected<CameraDatabase, std::string> parse_camera_database(std::string_view toml_text);
// The database built from the compiled-in text, once per process.
const CameraDatabase& camera_database();
RawResult<Camera> lookup_camera(const CameraDatabase& db, const std::string& make, const std::string& model,
                                const std::string& mode);
const Camera* cameras_by_size_get(const CameraDatabase& db, std::uint64_t size);

}  // namespace ambrisa::raw
