/*
 * Resolves a lens request against a Lensfun XML file or a folder of them and returns one lens
 * profile. The source is first turned into a sorted list of files; each is then read under a
 * shared byte limit, parsed, searched for the best lens and made into a profile. Files without a
 * match are passed over, and the profiles that remain must agree apart from their provenance. A
 * file that cannot be read ends the request, while one that cannot be parsed or resolved matters
 * only if no other file gives a profile.
 */
#include "ambrisa/editing/lensfun_matching.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "ambrisa/editing/preview_file_rules.hpp"
#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/editing/profile_resolution.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestProfileId = 160;
// This and the next text do more than inform: match_lensfun_profile compares messages with them to
// tell a plain miss from a real failure. No other error of profile_of_file may begin with this
// prefix.
constexpr std::string_view kNoLensPrefix = "no Lensfun lens matched";
constexpr std::string_view kNoCalibration = "matched Lensfun lens has no calibration data";

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string fixed(float value, int decimals) {
  // The largest float has 39 digits before the point, so with a sign, the point and three decimals
  // it takes 44 characters and fits.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

// A folder tree of XML files: no links anywhere, at most eight levels below
// the source and 512 files; the files in path order.
std::expected<std::vector<fs::path>, std::string> walk_database_folder(const fs::path& source) {
  // Folders still to be listed, each with its depth below the source, which is 0 for the source
  // itself.
  std::vector<std::pair<fs::path, int>> pending{{source, 0}};
  std::vector<fs::path> files;
  while (!pending.empty()) {
    // Copies the entry, since a reference into the vector would dangle after pop_back.
    const auto [folder, depth] = pending.back();
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::unexpected(lensfun_directory_read_error(folder, error));
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(error.message());
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at once more here.
    if (error) return std::unexpected(error.message());
    // Listing order is up to the file system; sorting makes the first problem reported the same on
    // each run.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& entry : entries) {
      // Looks at the entry itself without following it, so a link is recognised whatever it points
      // to. Even a link that is not an XML file ends the walk.
      const auto status = fs::symlink_status(entry, error);
      if (error) return std::unexpected(error.message());
      if (fs::is_symlink(status)) {
        return std::unexpected("Lensfun database directory contains a symbolic link: " + entry.string());
      }
      if (fs::is_directory(status)) {
        // The depth is that of the folder being listed. A folder at the deepest level may hold
        // files, but any subfolder in it is refused, even an empty one.
        if (depth >= lensfun_deepest_folder) {
          return std::unexpected(std::string("Lensfun database directory nesting exceeds the import limit"));
        }
        pending.emplace_back(entry, depth + 1);
      } else if (is_xml_file_name(entry)) {
        // Tested before adding, so exactly the limit is still accepted. Files with other names are
        // not counted.
        if (files.size() >= lensfun_file_limit) {
          return std::unexpected("Lensfun database exceeds the " + std::to_string(lensfun_file_limit) +
                                 "-file import limit");
        }
        files.push_back(entry);
      }
    }
  }
  if (files.empty()) return std::unexpected(std::string("Lensfun database directory contains no XML files"));
  // The stack visits folders out of path order. The final order matters to match_lensfun_profile,
  // which returns the first profile and remembers the first failure.
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<std::vector<fs::path>, std::string> database_files(const fs::path& source) {
  std::error_code error;
  const auto status = fs::symlink_status(source, error);
  if (error) return std::unexpected(error.message());
  if (fs::is_symlink(status)) return std::unexpected(std::string("Lensfun source cannot be a symbolic link"));
  if (fs::is_directory(status)) return walk_database_folder(source);
  if (!is_xml_file_name(source)) return std::unexpected(std::string("Lensfun source file must have an .xml extension"));
  return std::vector<fs::path>{source};
}

std::string aggregate_limit_message() {
  return "Lensfun XML input exceeds the " + std::to_string(lensfun_byte_limit) + "-byte aggregate limit";
}

// One file's text, counted against the bytes of the whole request.
std::expected<std::string, std::string> read_database_file(const fs::path& path, std::uint64_t& total) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(path, error);
  if (error) return std::unexpected(error.message());
  // Refuses an oversized file before memory is set aside for it. The first test also keeps the sum
  // from wrapping around, as total never exceeds the limit after a successful read.
  if (size > lensfun_byte_limit || total + size > lensfun_byte_limit) return std::unexpected(aggregate_limit_message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  // The extra byte reveals a file that grew after its size was taken: a file measured at the limit
  // can then read as limit + 1 and fails the check on total.
  std::string text(static_cast<std::size_t>(std::min(size, lensfun_byte_limit) + 1), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of the file sets the fail bit, which is expected with the larger buffer, so
  // only bad() counts as an error.
  if (in.bad()) return std::unexpected("Lensfun XML could not be read as UTF-8: " + std::string(std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(std::string("Lensfun XML could not be read as UTF-8: stream did not contain valid UTF-8"));
  }
  // Adds the bytes really read, not the size reported earlier.
  total += text.size();
  if (total > lensfun_byte_limit) return std::unexpected(aggregate_limit_message());
  const std::string name = path.filename().string();
  if (name.empty() || name.size() > 255 || !platform::is_valid_utf8(name)) {
    return std::unexpected(std::string("Lensfun XML file name is invalid"));
  }
  return text;
}

// Of the matching lenses, the one with the fewest model names, then the
// fewest maker names; the earlier on a tie.
const LensfunLens* pick_lens(const LensfunDatabase& database, const LensfunRequest& request) {
  // A make of nothing but whitespace counts as not given, and the lens is then matched by model
  // alone.
  const bool with_make = !platform::trim_unicode_whitespace(request.lens_make).empty();
  // Points into the database, so the result is valid only while the caller keeps that database.
  const LensfunLens* chosen = nullptr;
  for (const LensfunLens& lens : database.lenses) {
    if (!lens_matches_model(lens, request.lens_model)) continue;
    if (with_make && !lens_matches_make_and_model(lens, request.lens_make, request.lens_model)) continue;
    if (chosen == nullptr || lens.models.size() < chosen->models.size() ||
        (lens.models.size() == chosen->models.size() && lens.makers.size() < chosen->makers.size())) {
      chosen = &lens;
    }
  }
  return chosen;
}

// At most the first 160 code points.
std::string first_code_points(std::string text, std::size_t count) {
  std::size_t at = 0;
  // Advances by whole code points so the cut never splits a character; a byte that does not decode
  // counts as one.
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    const auto point = platform::decode_utf8(text, at);
    at += point ? point->length : 1;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

std::expected<ZevirLensProfile, std::string> profile_of_file(const LensfunRequest& request, const fs::path& path,
                                                             const std::string& text) {
  auto database = parse_lensfun_database(text);
  if (!database) return std::unexpected("invalid Lensfun XML: " + database.error());
  const LensfunLens* lens = pick_lens(*database, request);
  if (lens == nullptr) return std::unexpected(std::string(kNoLensPrefix) + " model " + quoted_text(request.lens_model));
  auto correction = interpolate_lensfun_calibration(*lens, request.focal_length_mm, request.aperture.value_or(8.0f),
                                                    request.distance.value_or(1000.0f));
  if (!correction) return std::unexpected(std::string("Lensfun calibration parameters are invalid"));
  if (!correction->distortion && !correction->tca && !correction->vignetting) {
    return std::unexpected(std::string(kNoCalibration));
  }
  correction->crop_factor = lens->crop_factor;
  correction->provenance =
      ZevirLensfunProvenance{path.filename().string(), platform::sha256_hex(text), database->version};
  // Vignetting depends on both values, so a result based on a default must not reach the profile.
  if (!request.aperture || !request.distance) correction->vignetting.reset();

  ZevirLensProfile profile;
  // A focal length of 35 ends the id as "-35.000". The cut keeps the front, so with very long
  // names the focal length is lost first.
  profile.profile_id = first_code_points("lensfun/" + keep_alphanumeric(request.lens_make) + "-" +
                                             keep_alphanumeric(request.lens_model) + "-" +
                                             fixed(request.focal_length_mm, 3),
                                         kLongestProfileId);
  if (!platform::trim_unicode_whitespace(request.lens_make).empty()) profile.make = request.lens_make;
  profile.model = request.lens_model;
  profile.focal_length_mm = request.focal_length_mm;
  profile.lensfun = std::move(*correction);
  // Runs last because it judges the finished profile, with the request's own values included.
  if (!is_valid_lens_profile(profile)) return std::unexpected(std::string("resolved Lensfun profile is outside Ambrisa bounds"));
  return profile;
}

// Works on its own copy, so the provenance in the caller's profile survives.
ZevirLensProfile without_provenance(ZevirLensProfile profile) {
  if (profile.lensfun) profile.lensfun->provenance.reset();
  return profile;
}

}  // namespace

bool lens_matches_model(const LensfunLens& lens, std::string_view model) {
  const std::string wanted = normalize_lens_name(model);
  // A model that normalizes to nothing matches no lens, even one listing an empty name.
  if (wanted.empty()) return false;
  return std::ranges::any_of(lens.models, [&](const std::string& name) { return normalize_lens_name(name) == wanted; });
}

// The two lists are searched independently: any listed maker may go with any listed model.
bool lens_matches_make_and_model(const LensfunLens& lens, std::string_view make, std::string_view model) {
  const std::string maker = normalize_lens_name(make);
  return std::ranges::any_of(lens.makers, [&](const std::string& name) { return normalize_lens_name(name) == maker; }) &&
         lens_matches_model(lens, model);
}

std::expected<ZevirLensProfile, std::string> match_lensfun_profile(const LensfunRequest& request) {
  auto files = database_files(request.source);
  if (!files) return std::unexpected(std::move(files.error()));
  std::uint64_t total = 0;
  std::vector<ZevirLensProfile> resolved;
  std::optional<std::string> remembered;
  for (const fs::path& path : *files) {
    auto text = read_database_file(path, total);
    // Gives up even if an earlier file already matched, since the files could no longer be
    // compared in full.
    if (!text) return std::unexpected(std::move(text.error()));
    auto profile = profile_of_file(request, path, *text);
    if (profile) {
      resolved.push_back(std::move(*profile));
      continue;
    }
    const std::string& message = profile.error();
    if (message.starts_with(kNoLensPrefix) || message == kNoCalibration) continue;
    // Keeps the first failure in path order and goes on, so one broken file does not hide a match
    // in another.
    if (!remembered) remembered = path.filename().string() + ": " + message;
  }
  const std::string at = quoted_text(request.lens_model) + " at " + fixed(request.focal_length_mm, 2) + " mm";
  if (resolved.empty()) {
    if (remembered) return std::unexpected(std::move(*remembered));
    return std::unexpected("no Lensfun XML source matched lens model " + at);
  }
  // Provenance holds the file name, hash and database version, which may differ between files with
  // the same calibration. Comparing each profile with the first is enough to find a disagreement.
  const ZevirLensProfile candidate = without_provenance(resolved.front());
  for (std::size_t i = 1; i < resolved.size(); ++i) {
    if (!(without_provenance(resolved[i]) == candidate)) {
      return std::unexpected("multiple Lensfun XML files contain conflicting calibration for " + at);
    }
  }
  // The comparisons used copies, so this profile still names the file it came from, the first
  // match in path order.
  return std::move(resolved.front());
}

}  // namespace ambrisa::editing
