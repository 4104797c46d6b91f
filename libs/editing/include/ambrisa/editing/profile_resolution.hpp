#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/lens_records.hpp"
#include "ambrisa/editing/noise_database.hpp"
#include "ambrisa/editing/profile_registry.hpp"

// Picking profiles for a photograph's camera and lens: the registry profiles
// whose names fit best, and the noise profile database read from its file.
namespace ambrisa::editing {

inline constexpr std::uint64_t noise_database_file_limit = 16'777'216;
// A lens profile's focal length fits a query within this many millimetres.
inline constexpr float profile_focal_tolerance_mm = 0.25f;

// Lower case (Unicode simple case mapping), only letters and digits kept.
std::string normalize_lens_name(std::string_view name);
// Only the letters and digits (Unicode alphabetic or numeric), case kept.
std::string keep_alphanumeric(std::string_view text);

// Whether a profile's make or model fits the query, and how well: a profile
// without the member fits any query with score 0; otherwise both normalised
// names must be non-empty and equal (score 2).
struct NameMatch {
  bool matched = false;
  int score = 0;
};
NameMatch match_profile_name(const std::optional<std::string>& member, std::string_view query);

// The camera profile whose make and model both fit with the highest summed
// score (at least 2); on equal scores the later one in the file.
const ZevirCameraProfile* find_best_camera_profile(const ZevirProfileRegistry& registry, std::string_view make,
                                                   std::string_view model);
// The lens profile whose make and model fit and whose focal length lies
// within the tolerance of the query's (focal score 2) or which has none
// (focal score 1); highest focal score, then name score (at least 2), then
// the later one in the file.
const ZevirLensProfile* find_best_lens_profile(const ZevirProfileRegistry& registry, std::string_view make,
                                               std::string_view model, std::optional<float> focal_length_mm);

// The camera search runs only with both camera names, the lens search only
// with both lens names.
RapidResolvedProfileIds resolve_registry_profile_ids(const ZevirProfileRegistry& registry,
                                                     const std::optional<std::string>& camera_make,
                                                     const std::optional<std::string>& camera_model,
                                                     const std::optional<std::string>& lens_make,
                                                     const std::optional<std::string>& lens_model,
                                                     std::optional<float> lens_focal_length_mm);

// The noise profile database file: at most 16 MiB of UTF-8 ("noise profile
// database JSON ..."), read and checked by version ("invalid noise profile
// JSON: ...").
std::expected<NoiseDatabase, EditingError> load_noise_profile_database(const std::filesystem::path& path);

}  // namespace ambrisa::editing
