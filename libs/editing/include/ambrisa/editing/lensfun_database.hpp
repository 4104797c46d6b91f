#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/lens_records.hpp"

// The Lensfun lens database (its XML files, such as Debian's
// /usr/share/lensfun/version_1/*.xml) read into mounts, cameras and lenses
// with their calibration terms, and the terms for one shot interpolated from
// a lens's calibrations.
namespace ambrisa::editing {

struct LensfunMount {
  std::string name;
  std::vector<std::string> other_names;
  std::vector<std::string> compat;
};

struct LensfunCamera {
  std::vector<std::string> makers;
  std::vector<std::string> models;
  std::optional<std::string> mount;
  std::optional<float> crop_factor;
};

struct LensfunRange {
  std::optional<float> min;
  std::optional<float> max;
  std::optional<float> value;
};

// One calibration element: its terms of each kind in document order.
struct LensfunCalibration {
  std::vector<ZevirLensfunDistortion> distortion;
  std::vector<ZevirLensfunTca> tca;
  std::vector<ZevirLensfunVignetting> vignetting;
};

struct LensfunLens {
  std::vector<std::string> makers;
  std::vector<std::string> models;
  std::optional<float> crop_factor;
  std::optional<LensfunRange> focal;
  std::optional<LensfunRange> aperture;
  std::vector<LensfunCalibration> calibrations;
};

struct LensfunDatabase {
  std::string version;  // the root's version attribute as written
  std::vector<LensfunLens> lenses;
  std::vector<LensfunMount> mounts;
  std::vector<LensfunCamera> cameras;
};

// One attribute's text as a finite 32-bit float: the whole text in the
// decimal syntax (no white space), rounded to the nearest float.
std::expected<float, std::string> read_lensfun_number(std::string_view text);

// The database in the text of one XML file, or the first error; never a part of it.
std::expected<LensfunDatabase, std::string> parse_lensfun_database(std::string_view xml);

// The terms of one kind that the validity rules accept, calibration after
// calibration, each in its order.
std::vector<ZevirLensfunDistortion> usable_lensfun_distortions(const LensfunLens& lens);
std::vector<ZevirLensfunTca> usable_lensfun_tcas(const LensfunLens& lens);
std::vector<ZevirLensfunVignetting> usable_lensfun_vignettings(const LensfunLens& lens);

// The lens's terms for a shot: distortion and TCA interpolated linearly
// between the nearest calibrated focal lengths around the request (else the
// nearest term), vignetting by inverse-distance weighting over focal length,
// aperture and the logarithm of the distance. None when an input is not
// finite. Crop factor and provenance are left for the caller.
std::optional<ZevirLensfunCorrection> interpolate_lensfun_calibration(const LensfunLens& lens, float focal_mm,
                                                                      float aperture, float distance);

}  // namespace ambrisa::editing
