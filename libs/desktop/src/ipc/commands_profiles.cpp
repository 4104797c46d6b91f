// The profile commands of the editor: lens and camera profiles read from
// files the user picked, matched in a Lensfun database or extracted from a
// RAW file, the profile registry
// (load, the two saves, the lookup of profiles for a photograph) and the
// noise profile for a camera and ISO. Nothing but the registry saves writes.
#include <cmath>
#include <filesystem>
#include <mutex>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/editing/lensfun_matching.hpp"
#include "ambrisa/editing/profile_files.hpp"
#include "ambrisa/editing/profile_resolution.hpp"
#include "ambrisa/editing/profile_saving.hpp"
#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/render/camera_profile.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

// Loads, matches and saves lens, camera and noise profiles for the editor. A handler checks its
// arguments, hands the work to the editing or render functions and turns the resulting record into
// reply text, with failures given as strings. Commands that read a file the user picked share
// file_argument, while the two registry saves share one template and one mutex. An absent match
// for a noise profile is a normal answer, null, and not an error.
constexpr std::size_t kLongestProfileId = 160;

// An absolute path naming an existing file, links followed.
bool existing_absolute_file(const fs::path& path) {
  std::error_code error;
  // The error code overload makes an unreadable or missing path count as false instead of
  // throwing.
  return path.is_absolute() && fs::is_regular_file(path, error);
}

// A relative path, a missing file and a folder all give the caller's message; only a missing or
// mistyped argument keeps its own error.
std::expected<fs::path, std::string> file_argument(CommandCall& call, std::string_view message) {
  auto path = call.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  fs::path file(*path);
  if (!existing_absolute_file(file)) return std::unexpected(std::string(message));
  return file;
}

// The search finds nothing in an empty id and in one made of ASCII whitespace, so one test refuses
// both. The limit counts bytes, not characters: 80 characters of two bytes each just fit, 81 do
// not.
bool usable_profile_id(std::string_view id) {
  return id.size() <= kLongestProfileId && id.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

// T is the error type of the writer and needs a text() method; a successful text is the reply as
// it stands.
template <class T>
CommandResult text_reply(const std::expected<std::string, T>& text) {
  if (!text) return std::unexpected(text.error().text());
  return *text;
}

// A record argument read by its editing reader; the message names the key.
template <class T>
std::expected<T, std::string> record_argument(CommandCall& call, std::string_view key,
                                              std::expected<T, editing::EditingError> (*read)(const nlohmann::json&)) {
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  auto it = (*arguments)->find(key);
  // Only an absent key is reported as missing. A null goes to the reader, which decides whether it
  // is acceptable.
  if (it == (*arguments)->end()) return std::unexpected(call.missing_argument(key));
  auto record = read(*it);
  if (!record) return std::unexpected(call.invalid_argument(key, record.error().text()));
  return std::move(*record);
}

CommandResult rapid_load_lens_profile(CommandCall& call) {
  auto path = file_argument(call, "lens profile path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto profile = editing::load_lens_profile_task(*path);
  if (!profile) return std::unexpected(profile.error().text());
  // The range check stands between loading and writing, so a file that loads with unsupported
  // coefficients gives an error and not a profile.
  if (!editing::is_valid_lens_profile(*profile)) return std::unexpected("lens profile coefficients are outside the supported range");
  return text_reply(editing::write_lens_profile(*profile));
}

// Only what an imported camera profile is checked for: its id, its main
// matrix (finite, within 8, invertible) and its exposure bias.
bool camera_matrix_usable(editing::ZevirCameraProfile profile) {
  // The profile is a copy, so these changes stay out of the caller's record. Setting the strength
  // to 1 and clearing the optional fields keeps them from deciding the result, and the reply is
  // still written from the full profile.
  profile.strength = 1;
  profile.four_channel_matrix.reset();
  profile.alternate_matrix.reset();
  profile.primary_temperature_kelvin.reset();
  profile.alternate_temperature_kelvin.reset();
  return editing::is_valid_camera_profile(profile);
}

// The `request` object of a Lensfun load: unknown members are ignored.
std::expected<editing::LensfunRequest, std::string> lensfun_request(CommandCall& call) {
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  auto it = (*arguments)->find("request");
  // For the request as a whole, null counts as missing; another value that is not an object is
  // reported as invalid.
  if (it == (*arguments)->end() || it->is_null()) return std::unexpected(call.missing_argument("request"));
  const nlohmann::json& request = *it;
  const auto bad = [&](std::string_view reason) { return std::unexpected(call.invalid_argument("request", reason)); };
  if (!request.is_object()) return bad("it is not an object.");
  editing::LensfunRequest read;
  // Three outcomes: an error, a value, or an empty optional for an absent or null member. With
  // required set the empty case cannot occur, which is what allows the double dereference further
  // down.
  const auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto member = request.find(key);
    if (member == request.end() || member->is_null()) {
      if (required) return std::unexpected(call.invalid_argument("request", std::string("`") + key + "` is missing."));
      return std::optional<std::string>{};
    }
    if (!member->is_string()) return std::unexpected(call.invalid_argument("request", std::string("`") + key + "` is not a string."));
    return member->get<std::string>();
  };
  const auto number = [&](const char* key, bool required) -> std::expected<std::optional<float>, std::string> {
    auto member = request.find(key);
    if (member == request.end() || member->is_null()) {
      if (required) return std::unexpected(call.invalid_argument("request", std::string("`") + key + "` is missing."));
      return std::optional<float>{};
    }
    if (!member->is_number()) return std::unexpected(call.invalid_argument("request", std::string("`") + key + "` is not a number."));
    // Whole numbers are accepted too: 50 is read as 50.0 and narrowed to float. Signs and ranges
    // are left to rapid_load_lensfun_profile.
    return static_cast<float>(member->get<double>());
  };
  auto path = text("path", true);
  if (!path) return std::unexpected(path.error());
  auto make = text("lensMake", false);
  if (!make) return std::unexpected(make.error());
  auto model = text("lensModel", true);
  if (!model) return std::unexpected(model.error());
  auto focal = number("focalLengthMm", true);
  if (!focal) return std::unexpected(focal.error());
  auto aperture = number("aperture", false);
  if (!aperture) return std::unexpected(aperture.error());
  auto distance = number("distance", false);
  if (!distance) return std::unexpected(distance.error());
  read.source = **path;
  // A missing make becomes an empty string, whereas a missing aperture or distance stays empty as
  // an optional, so matching can tell it from a given number.
  read.lens_make = make->value_or("");
  read.lens_model = **model;
  read.focal_length_mm = **focal;
  read.aperture = *aperture;
  read.distance = *distance;
  return read;
}

CommandResult rapid_load_lensfun_profile(CommandCall& call) {
  auto request = lensfun_request(call);
  if (!request) return std::unexpected(request.error());
  if (!request->source.is_absolute()) {
    return std::unexpected("Lensfun source must be an absolute XML file or database directory");
  }
  // The finiteness test is needed besides the comparison, because NaN <= 0 is false and NaN would
  // pass.
  if (!std::isfinite(request->focal_length_mm) || request->focal_length_mm <= 0) {
    return std::unexpected("focal length must be a positive finite number");
  }
  // Absent values pass. A distance of 0 is accepted, an aperture of 0 is not.
  if ((request->aperture && !(std::isfinite(*request->aperture) && *request->aperture > 0)) ||
      (request->distance && !(std::isfinite(*request->distance) && *request->distance >= 0))) {
    return std::unexpected("aperture and distance must be finite positive values");
  }
  // Trimming serves this test alone; the model goes to the matching as it was given.
  if (platform::trim_unicode_whitespace(request->lens_model).empty()) {
    return std::unexpected("lens model is required for Lensfun matching");
  }
  auto profile = editing::match_lensfun_profile(*request);
  if (!profile) return std::unexpected(profile.error());
  return text_reply(editing::write_lens_profile(*profile));
}

CommandResult rapid_load_camera_profile(CommandCall& call) {
  auto path = file_argument(call, "camera profile path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto profile = editing::load_camera_profile_task(*path);
  if (!profile) return std::unexpected(profile.error().text());
  // Loading succeeds before this check, so a file that parses but has an unusable matrix gets a
  // message of its own.
  if (!camera_matrix_usable(*profile)) {
    return std::unexpected("camera profile matrix or exposure bias is outside the supported range");
  }
  return text_reply(editing::write_camera_profile(*profile));
}

CommandResult rapid_extract_camera_profile(CommandCall& call) {
  auto path = file_argument(call, "RAW path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto id = call.arg<std::string>("profileId");
  if (!id) return std::unexpected(id.error());
  auto make = call.optional_arg<std::string>("make");
  if (!make) return std::unexpected(make.error());
  auto model = call.optional_arg<std::string>("model");
  if (!model) return std::unexpected(model.error());
  // Must come before the extraction, which reads the RAW file and takes the id by move.
  if (!usable_profile_id(*id)) return std::unexpected("camera profile id must be non-empty and at most 160 bytes");
  auto profile = render::extract_camera_profile(*path, std::move(*id), std::move(*make), std::move(*model));
  if (!profile) return std::unexpected(profile.error().message());
  return text_reply(editing::write_camera_profile(*profile));
}

CommandResult rapid_load_profile_registry(CommandCall& call) {
  auto path = file_argument(call, "profile registry path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto registry = editing::load_profile_registry_file(*path);
  if (!registry) return std::unexpected(registry.error().text());
  return editing::write_profile_registry_reply(*registry);
}

// Saves to registry files one at a time: two saves at once would both start
// from the old file, and the later write would drop the other's profile.
std::mutex& registry_saves() {
  // A plain function holds the mutex because a static inside the save template would exist once
  // per profile type, and a camera save could then run beside a lens save on the same file.
  static std::mutex saves;
  return saves;
}

// The shared body of both saves: read turns the argument into a record, save merges it into the
// file and reply writes the outcome. The three functions must agree on Profile, which the compiler
// enforces.
template <class Profile>
CommandResult save_to_registry(
    CommandCall& call, std::expected<Profile, editing::EditingError> (*read)(const nlohmann::json&),
    std::expected<editing::ProfileSaveResult, editing::EditingError> (*save)(const fs::path&, const Profile&),
    std::string (*reply)(const editing::ProfileSaveResult&)) {
  // The path is read directly and not through file_argument, so this function does not require an
  // existing file and leaves that to save.
  auto path = call.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto profile = record_argument<Profile>(call, "profile", read);
  if (!profile) return std::unexpected(profile.error());
  // Taken after the arguments are read, so a bad call does not wait for another save, and held
  // until the reply is built. It orders saves within this process only.
  std::lock_guard one_at_a_time(registry_saves());
  auto saved = save(fs::path(*path), *profile);
  if (!saved) return std::unexpected(saved.error().text());
  return reply(*saved);
}

CommandResult rapid_save_camera_profile_to_registry(CommandCall& call) {
  return save_to_registry<editing::ZevirCameraProfile>(call, editing::read_camera_profile_value,
                                                       editing::save_camera_profile_to_registry_file,
                                                       editing::write_camera_profile_save_result);
}

CommandResult rapid_save_lens_profile_to_registry(CommandCall& call) {
  return save_to_registry<editing::ZevirLensProfile>(call, editing::read_lens_profile_value,
                                                     editing::save_lens_profile_to_registry_file,
                                                     editing::write_lens_profile_save_result);
}

CommandResult rapid_resolve_profile_metadata(CommandCall& call) {
  auto path = file_argument(call, "profile registry path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto camera_make = call.optional_arg<std::string>("cameraMake");
  if (!camera_make) return std::unexpected(camera_make.error());
  auto camera_model = call.optional_arg<std::string>("cameraModel");
  if (!camera_model) return std::unexpected(camera_model.error());
  auto lens_make = call.optional_arg<std::string>("lensMake");
  if (!lens_make) return std::unexpected(lens_make.error());
  auto lens_model = call.optional_arg<std::string>("lensModel");
  if (!lens_model) return std::unexpected(lens_model.error());
  auto focal = call.optional_arg<float>("lensFocalLengthMm");
  if (!focal) return std::unexpected(focal.error());
  // The focal length may be absent, but a given one must lie between 0.1 and 2000, both included:
  // 50 passes, 0 and 2500 are refused.
  if (*focal && !(std::isfinite(**focal) && **focal >= 0.1f && **focal <= 2000.0f)) {
    return std::unexpected("lens focal length must be a positive finite value");
  }
  auto registry = editing::load_profile_registry_file(*path);
  if (!registry) return std::unexpected(registry.error().text());
  // The makes and models are handed over as optionals, so a photograph with incomplete metadata
  // still reaches the lookup.
  return editing::write_resolved_profile_ids(
      editing::resolve_registry_profile_ids(*registry, *camera_make, *camera_model, *lens_make, *lens_model, *focal));
}

CommandResult rapid_resolve_noise_profile(CommandCall& call) {
  auto path = file_argument(call, "noise profile database path must be an existing absolute file");
  if (!path) return std::unexpected(path.error());
  auto make = call.optional_arg<std::string>("cameraMake");
  if (!make) return std::unexpected(make.error());
  auto model = call.optional_arg<std::string>("cameraModel");
  if (!model) return std::unexpected(model.error());
  auto iso = call.optional_arg<std::uint32_t>("iso");
  if (!iso) return std::unexpected(iso.error());
  // This tests for absence, not for zero, which the next line refuses. Reading the ISO as optional
  // allows a clearer message than the general one for a missing argument.
  if (!*iso) return std::unexpected("ISO is required to resolve a noise profile");
  if (**iso == 0) return std::unexpected("ISO must be positive");
  auto database = editing::load_noise_profile_database(*path);
  if (!database) return std::unexpected(database.error().text());
  // Stands after the load on purpose of order: a broken database is reported even when the camera
  // is unknown. Without a make or model there is nothing to look up, so the answer is null.
  if (!*make || !*model) return std::string("null");
  const auto profile = editing::resolve_noise_profile(*database, **make, **model, **iso);
  if (!profile) return std::string("null");
  return text_reply(editing::write_denoise_profile(*profile));
}

}  // namespace

// The names given here are what callers use, so renaming a function leaves the commands intact,
// while changing a string breaks its callers.
void add_profile_commands(HandlerSet& handlers) {
  handlers.add("rapid_extract_camera_profile", rapid_extract_camera_profile);
  handlers.add("rapid_load_camera_profile", rapid_load_camera_profile);
  handlers.add("rapid_load_lens_profile", rapid_load_lens_profile);
  handlers.add("rapid_load_lensfun_profile", rapid_load_lensfun_profile);
  handlers.add("rapid_load_profile_registry", rapid_load_profile_registry);
  handlers.add("rapid_resolve_noise_profile", rapid_resolve_noise_profile);
  handlers.add("rapid_resolve_profile_metadata", rapid_resolve_profile_metadata);
  handlers.add("rapid_save_camera_profile_to_registry", rapid_save_camera_profile_to_registry);
  handlers.add("rapid_save_lens_profile_to_registry", rapid_save_lens_profile_to_registry);
}

}  // namespace ambrisa::desktop::ipc
