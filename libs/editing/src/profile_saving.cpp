/*
 * Adds camera and lens profiles to a registry and stores it in a JSON file. A save loads the
 * registry, or starts an empty one, merges the profile in memory, and replaces the file only when
 * something was added. The merge looks for the profile by id and then by the camera or lens it
 * describes, so data already stored is reported as present and differing data is an error. The new
 * file is written beside the old one and renamed over it.
 */
#include "ambrisa/editing/profile_saving.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// In bytes, the same 256 that validate_profile_registry allows for a source.
constexpr std::size_t provenance_limit = 256;
// 64 MiB, which is 64 * 1024 * 1024 bytes.
constexpr std::uint64_t written_registry_limit = 67'108'864;
constexpr float focal_tolerance_mm = 0.25f;

// Strips ASCII whitespace only; blank text gives an empty string. For " ab " first is 1 and the
// last kept index 2, so the length is 2 - 1 + 1 = 2.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1));
}

// Folds only A to Z, whatever the locale. Other bytes must match exactly, so accented letters in
// different case count as different.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The pointer refers to an element of the vector, so it must not be used after something is added
// to it.
template <class P>
const P* find_by_id(const std::vector<P>& profiles, std::string_view id) {
  for (const auto& p : profiles) {
    if (p.profile_id == id) return &p;
  }
  return nullptr;
}

// Incoming profiles after the existing ones: an equal one under a known id is skipped.
template <class P>
std::expected<void, EditingError> append_new(std::vector<P>& into, const std::vector<P>& incoming, std::string_view kind) {
  for (const auto& profile : incoming) {
    if (const auto* present = find_by_id(into, profile.profile_id)) {
      if (*present == profile) continue;
      return editing_failure(std::string(kind) + " profile id conflicts with existing data: " + profile.profile_id);
    }
    into.push_back(profile);
  }
  return {};
}

// A stored profile found for the same camera or lens holds the same data
// when it equals the new one but for its id and the spelling of make and
// model, which matched already.
template <class P>
bool same_but_naming(const P& stored, const P& incoming) {
  // The stored profile stays as it is; only a copy takes the new id, make and model. Every other
  // difference, such as a matrix entry, still shows in the comparison.
  P copy = stored;
  copy.profile_id = incoming.profile_id;
  copy.make = incoming.make;
  copy.model = incoming.model;
  return copy == incoming;
}

// Builds the object by hand, for example {"profileId":"x","cameraProfileCount":3,"added":true}.
// Only the id is escaped, so count_key has to be a plain word.
std::string save_result(const ProfileSaveResult& r, std::string_view count_key) {
  std::string out = "{\"profileId\":";
  json::append_string(out, r.profile_id);
  out += ",\"";
  out += count_key;
  out += "\":" + std::to_string(r.count) + ",\"added\":" + (r.added ? "true" : "false") + "}";
  return out;
}

// Steps 1 to 3 of a save: the path, then the registry it holds (a new one when nothing is there).
std::expected<ZevirProfileRegistry, EditingError> registry_to_save_into(const fs::path& path) {
  // The extension is compared exactly, so .JSON is refused.
  if (!path.is_absolute() || path.extension() != ".json") {
    return editing_failure("profile registry path must be an absolute .json file");
  }
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone is still seen as a
  // link below and not taken for a missing file.
  const auto own = fs::symlink_status(path, error);
  // A missing file can show up as an error code or as a not-found status without one; both mean a
  // new registry.
  if (error == std::errc::no_such_file_or_directory || (!error && !fs::exists(own))) return ZevirProfileRegistry{};
  if (error) return editing_failure(error.message());
  if (fs::is_directory(own) || fs::is_symlink(own)) {
    return editing_failure("profile registry must be a regular file, not a link");
  }
  const auto size = fs::file_size(path, error);
  if (error) return editing_failure(error.message());
  if (size > profile_registry_file_limit) return editing_failure("profile registry exceeds the 16 MiB limit");
  // The limit is passed again because the file may have grown since its size was taken.
  auto text = platform::read_file_with_limit(path, profile_registry_file_limit, "profile registry JSON");
  if (!text) return editing_failure(text.error());
  auto registry = parse_profile_registry(*text);
  if (!registry) return editing_failure(registry.error().text());
  return registry;
}

// One path for both kinds of profile: merge supplies the matching rules, list says which vector to
// count, and label goes into the temporary file's name.
template <class P, class Merge>
std::expected<ProfileSaveResult, EditingError> save(const fs::path& path, const P& profile, Merge merge,
                                                    std::vector<P> ZevirProfileRegistry::*list, std::string_view label) {
  auto registry = registry_to_save_into(path);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto merged = merge(*registry, profile);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // When the profile was already there, the file is not touched at all.
  if (merged->added) {
    auto text = write_profile_registry(*registry);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = replace_file_atomically(path, label, *text); !written) return std::unexpected(written.error());
  }
  // The count is that of the whole list after the merge, not of what this call added. The id comes
  // from the merge and can differ from the one passed in.
  return ProfileSaveResult{merged->profile_id, ((*registry).*list).size(), merged->added};
}

}  // namespace

// Works on a copy and assigns it to target as the last step, so after any failure target is
// unchanged. Camera profiles, lens profiles and the source text therefore all arrive together or
// not at all.
std::expected<void, EditingError> merge_profiles_into_registry(ZevirProfileRegistry& target,
                                                               const ZevirProfileRegistry& incoming) {
  if (!validate_profile_registry(target) || !validate_profile_registry(incoming)) {
    return editing_failure("cannot merge an invalid profile registry");
  }
  ZevirProfileRegistry merged = target;
  if (auto cameras = append_new(merged.camera_profiles, incoming.camera_profiles, "camera"); !cameras) return cameras;
  if (auto lenses = append_new(merged.lens_profiles, incoming.lens_profiles, "lens"); !lenses) return lenses;
  if (incoming.source && merged.source != incoming.source) {
    merged.source = merged.source ? *merged.source + ";" + *incoming.source : *incoming.source;
  }
  // Tested before the general validation, which has the same limit but could only say that the
  // merged registry is invalid.
  if (merged.source && merged.source->size() > provenance_limit) {
    return editing_failure("merged profile registry source provenance is too long");
  }
  if (!validate_profile_registry(merged)) return editing_failure("merged profile registry is invalid");
  target = std::move(merged);
  return {};
}

// Decides in three steps. A known id is either the same profile or a conflict; a stored camera of
// the same make and model is either the same data or a conflict; otherwise the profile is added.
// The registry changes only in the last case.
std::expected<ProfileMerge, EditingError> merge_camera_profile_into_registry(ZevirProfileRegistry& registry,
                                                                             const ZevirCameraProfile& profile) {
  if (!validate_profile_registry(registry) || !is_valid_camera_profile(profile)) {
    return editing_failure("camera profile or registry is invalid");
  }
  if (const auto* present = find_by_id(registry.camera_profiles, profile.profile_id)) {
    if (*present == profile) return ProfileMerge{profile.profile_id, false};
    return editing_failure("camera profile id already exists with different data: " + profile.profile_id);
  }
  // Without both make and model there is nothing to match on, so such a profile is compared by id
  // alone.
  if (profile.make && profile.model) {
    for (const auto& candidate : registry.camera_profiles) {
      if (!candidate.make || !candidate.model ||
          !same_ascii_case_insensitive(trimmed(*candidate.make), trimmed(*profile.make)) ||
          !same_ascii_case_insensitive(trimmed(*candidate.model), trimmed(*profile.model))) {
        continue;
      }
      // The same camera data is already stored, perhaps under another id. The stored id is
      // returned, so callers should go on with the id in the result and not the one they passed.
      if (same_but_naming(candidate, profile)) return ProfileMerge{candidate.profile_id, false};
      return editing_failure("the registry already has a different extracted matrix for " + *profile.make + " " +
                             *profile.model + "; resolve that camera entry before saving another");
    }
  }
  // The profile travels as a registry of its own, so that it goes through the same conflict,
  // provenance and validity checks as a full merge.
  ZevirProfileRegistry incoming;
  incoming.source = std::string(camera_profile_provenance);
  incoming.camera_profiles.push_back(profile);
  if (auto merged = merge_profiles_into_registry(registry, incoming); !merged) return std::unexpected(merged.error());
  return ProfileMerge{profile.profile_id, true};
}

// Follows the same three steps as the camera merge, but a lens is matched by make, model and focal
// length, since one lens can have an entry for each focal length. Focal length and Lensfun data
// are therefore required.
std::expected<ProfileMerge, EditingError> merge_lens_profile_into_registry(ZevirProfileRegistry& registry,
                                                                           const ZevirLensProfile& profile) {
  if (!validate_profile_registry(registry) || !is_valid_lens_profile(profile) || !profile.focal_length_mm ||
      !profile.lensfun) {
    return editing_failure("only a valid focal-length-specific Lensfun profile can be saved to the lens registry");
  }
  if (const auto* present = find_by_id(registry.lens_profiles, profile.profile_id)) {
    if (*present == profile) return ProfileMerge{profile.profile_id, false};
    return editing_failure("lens profile id already exists with different data: " + profile.profile_id);
  }
  // A missing model becomes empty text, which matches only a stored model that is present but
  // blank.
  const std::string new_model = trimmed(profile.model.value_or(""));
  for (const auto& candidate : registry.lens_profiles) {
    // Differing makes rule a candidate out only when both sides have one; a stored lens without a
    // make can still match by model.
    if (candidate.make && profile.make &&
        !same_ascii_case_insensitive(trimmed(*candidate.make), trimmed(*profile.make))) {
      continue;
    }
    if (!candidate.model || !same_ascii_case_insensitive(trimmed(*candidate.model), new_model)) continue;
    // Against 50 mm, 50.2 counts as the same focal length and 50.3 as another. Another focal
    // length is no conflict, so the search goes on.
    if (!candidate.focal_length_mm || !(std::fabs(*candidate.focal_length_mm - *profile.focal_length_mm) <= focal_tolerance_mm)) {
      continue;
    }
    // The tolerance only finds the candidate. Focal length is not among the fields made equal for
    // this comparison, so 50.2 against a stored 50 ends in the conflict below. The first candidate
    // that gets this far settles the outcome.
    if (same_but_naming(candidate, profile)) return ProfileMerge{candidate.profile_id, false};
    char focal[64];
    // A valid focal length is at most 2000, so the text is at most seven characters and fits
    // easily.
    std::snprintf(focal, sizeof focal, "%.2f", static_cast<double>(*profile.focal_length_mm));
    return editing_failure("the registry already has a different calibration for " +
                           trimmed(profile.make.value_or("")) + " " + new_model + " at " + focal + " mm");
  }
  ZevirProfileRegistry incoming;
  incoming.source = std::string(lens_profile_provenance);
  incoming.lens_profiles.push_back(profile);
  if (auto merged = merge_profiles_into_registry(registry, incoming); !merged) return std::unexpected(merged.error());
  return ProfileMerge{profile.profile_id, true};
}

// Writes a complete temporary file and renames it over the destination, so a failure before the
// rename leaves the old file as it was. Each failure after the temporary file's path is chosen
// removes that file again.
std::expected<void, EditingError> replace_file_atomically(const fs::path& destination, std::string_view label,
                                                          std::string_view bytes) {
  if (!destination.is_absolute()) return editing_failure("sidecar destination must be an absolute path");
  if (bytes.size() > written_registry_limit) return editing_failure("export exceeds the 64 MiB safety limit");
  if (!destination.has_parent_path() || destination.parent_path() == destination) {
    return editing_failure("sidecar destination has no parent directory");
  }
  const fs::path folder = destination.parent_path();
  std::error_code error;
  // Folders that already exist are not an error; missing ones are created and stay even if a later
  // step fails.
  fs::create_directories(folder, error);
  if (error) return editing_failure(error.message());
  // In the destination's own folder, because a rename cannot cross file systems. The random UUID
  // keeps two saves at once from sharing a name.
  const fs::path temporary = folder / ("." + std::string(label) + "-" + platform::Uuid::random_v4().to_string() + ".partial");
  // Uses its own error code: callers run this before reading error.message(), and sharing the
  // variable would overwrite the reason for the failure.
  const auto drop = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  if (auto written = platform::write_new_private_file(temporary, bytes); !written) {
    drop();
    return editing_failure(std::strerror(written.error()));
  }
  // Looked at again just before the rename, since the destination may have changed after the
  // registry was loaded. A rename onto a link would replace the link and not the file it points
  // to.
  const auto own = fs::symlink_status(destination, error);
  // A missing destination is the normal case for a first save.
  if (error && error != std::errc::no_such_file_or_directory) {
    drop();
    return editing_failure(error.message());
  }
  if (!error && (fs::is_directory(own) || fs::is_symlink(own))) {
    drop();
    return editing_failure("sidecar destination must be a regular file, not a link or directory");
  }
  // On success this also clears a not-found code left in error by the status call, so the test
  // below concerns the rename alone.
  fs::rename(temporary, destination, error);
  if (error) {
    drop();
    return editing_failure(error.message());
  }
  (void)platform::sync_folder(folder);
  // The new file is already in place here, so the result of the folder sync does not turn the save
  // into a failure.
  return {};
}

// Unlike a save, loading needs the file to exist and does not start an empty registry. The
// extension is not checked.
std::expected<ZevirProfileRegistry, EditingError> load_profile_registry_file(const fs::path& path) {
  std::error_code error;
  // is_regular_file follows links, so a link to a regular file is accepted here. It returns false
  // on an error too, which gives the same message as a missing file.
  if (!path.is_absolute() || !fs::is_regular_file(path, error)) {
    return editing_failure("profile registry path must be an existing absolute file");
  }
  auto text = platform::read_file_with_limit(path, profile_registry_file_limit, "profile registry JSON");
  if (!text) return editing_failure(text.error());
  auto registry = parse_profile_registry(*text);
  if (!registry) return editing_failure("invalid profile registry JSON: " + registry.error().text());
  return registry;
}

// If an equal camera is already stored, the result has added set to false and carries the stored
// id.
std::expected<ProfileSaveResult, EditingError> save_camera_profile_to_registry_file(const fs::path& path,
                                                                                    const ZevirCameraProfile& profile) {
  return save(path, profile, merge_camera_profile_into_registry, &ZevirProfileRegistry::camera_profiles,
              "ambrisa-camera-profile-registry");
}

// Fails without touching the file when the profile has no focal length or no Lensfun data, as the
// merge comes before the write.
std::expected<ProfileSaveResult, EditingError> save_lens_profile_to_registry_file(const fs::path& path,
                                                                                  const ZevirLensProfile& profile) {
  return save(path, profile, merge_lens_profile_into_registry, &ZevirProfileRegistry::lens_profiles,
              "ambrisa-lens-profile-registry");
}

// The key for the count is the only difference from the lens version.
std::string write_camera_profile_save_result(const ProfileSaveResult& result) {
  return save_result(result, "cameraProfileCount");
}
std::string write_lens_profile_save_result(const ProfileSaveResult& result) {
  return save_result(result, "lensProfileCount");
}

}  // namespace ambrisa::editing
