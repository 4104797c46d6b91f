/*
 * Reads a JSON database of per-camera noise coefficients and derives from it, for a make, model
 * and ISO, a denoise profile interpolated between two samples. The describe functions bind JSON
 * keys to members for the reader, and parse_noise_database adds a version check on top. Lookup
 * depends on normalized keys: resolve_noise_profile runs the database's names through the same
 * normalize functions as the caller's, so a change to them affects both sides alike. A separate
 * test tells raw image files by their extension alone.
 */
#include "ambrisa/editing/noise_database.hpp"

#include <algorithm>
#include <cctype>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "../ascii_text.hpp"

namespace ambrisa::editing {

inline const auto& describe(json::Tag<NoiseSample>) {
  using R = NoiseSample;
  // A sample without a skip key takes part in lookups, because skip falls back to false.
  static const auto d = json::record<R>("NoiseSample", json::lenient,
                                        json::field("skip", &R::skip, json::defaults_to(false)),
                                        json::field("iso", &R::iso), json::field("a", &R::a), json::field("b", &R::b));
  return d;
}
inline const auto& describe(json::Tag<NoiseModel>) {
  using R = NoiseModel;
  static const auto d = json::record<R>("NoiseModel", json::lenient, json::field("model", &R::model),
                                        json::field("profiles", &R::profiles));
  return d;
}
inline const auto& describe(json::Tag<NoiseMaker>) {
  using R = NoiseMaker;
  static const auto d = json::record<R>("NoiseMaker", json::lenient, json::field("maker", &R::maker),
                                        json::field("models", &R::models));
  return d;
}
inline const auto& describe(json::Tag<NoiseDatabase>) {
  using R = NoiseDatabase;
  // A database without a version key reads as version 0, the one version parse_noise_database
  // accepts.
  static const auto d = json::record<R>("NoiseDatabase", json::lenient,
                                        json::field("version", &R::version, json::defaults_to(std::uint32_t{0})),
                                        json::field("noiseprofiles", &R::noiseprofiles));
  return d;
}

namespace {

// Lower-cased letters and digits only. ASCII letters are lower-cased; other
// letters are kept as they are (camera names are ASCII in practice).
std::string alphanumeric_key(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) {
      // An undecodable byte is dropped alone and decoding resumes at the next one, so damaged text
      // still yields a key.
      ++at;
      continue;
    }
    const char32_t c = point->value;
    if (c < 0x80) {
      if (std::isalnum(static_cast<int>(c))) out += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else if (!platform::is_unicode_whitespace(c) && !(c >= 0x80 && c <= 0x9f)) {
      // Beyond ASCII, whatever is neither whitespace nor a control in 0x80 to 0x9f is copied
      // unchanged, punctuation included.
      out.append(text.substr(at, point->length));
    }
    at += point->length;
  }
  return out;
}

// Order counts: the same samples listed in a different sequence compare as different.
bool same_samples(const std::vector<NoiseSample>& x, const std::vector<NoiseSample>& y) {
  return std::ranges::equal(x, y, [](const NoiseSample& p, const NoiseSample& q) {
    return p.iso == q.iso && p.a == q.a && p.b == q.b && p.skip == q.skip;
  });
}

}  // namespace

std::expected<NoiseDatabase, EditingError> parse_noise_database(std::string_view bytes) {
  auto read = json::read_text<NoiseDatabase>(bytes);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  if (read->version != 0) {
    return editing_failure("unsupported noise profile database version " + std::to_string(read->version) +
                           " (expected 0)");
  }
  return std::move(*read);
}

std::string normalize_camera_make(std::string_view make) {
  std::string key = alphanumeric_key(make);
  // One suffix at most is cut, so longer forms must come before their own endings: "Acme
  // Corporation Limited" gives "acmecorporationlimited" and then "acme", whereas trying "limited"
  // first would stop at "acmecorporation". The size test keeps a make that is nothing but a suffix
  // from becoming empty.
  for (std::string_view suffix : {"corporationlimited", "incorporated", "corporation", "companylimited", "company",
                                  "limited", "corp", "inc", "ltd"}) {
    if (key.size() > suffix.size() && key.ends_with(suffix)) {
      key.resize(key.size() - suffix.size());
      break;
    }
  }
  return key;
}

std::string normalize_camera_model(std::string_view model, std::string_view make) {
  std::string key = alphanumeric_key(model);
  const std::string maker = normalize_camera_make(make);
  // Drops a repeated make so both spellings of a model meet: with make "Acme Corp", the model
  // "ACME X-100" becomes "acmex100" and then "x100", the same as plain "X100". A model equal to
  // the make is kept whole.
  if (!maker.empty() && key.size() > maker.size() && key.starts_with(maker)) key.erase(0, maker.size());
  return key;
}

// Gives no profile when a name normalizes to nothing, the ISO is 0, the camera is unknown, or the
// ISO lies outside the sampled range; values are not extrapolated.
std::optional<ZevirDenoiseProfile> resolve_noise_profile(const NoiseDatabase& database, std::string_view make,
                                                         std::string_view model, std::uint32_t iso) {
  const std::string wanted_make = normalize_camera_make(make);
  const std::string wanted_model = normalize_camera_model(model, make);
  if (wanted_make.empty() || iso == 0 || wanted_model.empty()) return std::nullopt;

  std::optional<std::vector<NoiseSample>> samples;
  for (const auto& maker : database.noiseprofiles) {
    if (normalize_camera_make(maker.maker) != wanted_make) continue;
    for (const auto& entry : maker.models) {
      if (normalize_camera_model(entry.model, maker.maker) != wanted_model) continue;
      std::vector<NoiseSample> usable;
      std::ranges::copy_if(entry.profiles, std::back_inserter(usable), [](const NoiseSample& s) { return !s.skip; });
      // Several entries may normalize to the same camera. They are accepted only if their usable
      // samples agree exactly; otherwise there is no way to choose and the lookup yields nothing.
      if (samples && !same_samples(*samples, usable)) return std::nullopt;
      samples = std::move(usable);
    }
  }
  // Also catches a camera whose samples are all marked skip, which keeps front() and back() below
  // valid.
  if (!samples || samples->empty()) return std::nullopt;
  std::ranges::stable_sort(*samples, {}, &NoiseSample::iso);
  if (iso < samples->front().iso || iso > samples->back().iso) return std::nullopt;
  // The range check above guarantees that both searches find a sample. An ISO sampled once makes
  // both land on that sample; if it is sampled more than once, upper is the first listed and lower
  // the last.
  const auto upper = std::ranges::find_if(*samples, [&](const NoiseSample& s) { return s.iso >= iso; });
  const auto lower = std::ranges::find_if(std::ranges::reverse_view(*samples), [&](const NoiseSample& s) { return s.iso <= iso; });
  float t = 0;
  // With samples at 800 and 1600 and a request for 1000, t is 200 / 800 = 0.25, so the result
  // takes 75% of the lower sample and 25% of the upper. On an exact hit t stays 0, which avoids
  // dividing by zero and uses the lower sample alone.
  if (upper->iso != lower->iso) {
    t = std::clamp(static_cast<float>(iso - lower->iso) / static_cast<float>(upper->iso - lower->iso), 0.0f, 1.0f);
  }
  ZevirDenoiseProfile profile;
  profile.strength = 1.0f;
  profile.shadows = 0.0f;
  for (int c = 0; c < 3; ++c) {
    profile.noise_a[c] = (1 - t) * lower->a[c] + t * upper->a[c];
    profile.noise_b[c] = (1 - t) * lower->b[c] + t * upper->b[c];
  }
  profile.edge_threshold = 0.08f;
  // The source records the caller's spelling, only trimmed, and not the normalized keys.
  profile.profile_source = ZevirDenoiseProfileSource{std::string(platform::trim_unicode_whitespace(make)),
                                                     std::string(platform::trim_unicode_whitespace(model)), iso};
  return profile;
}

bool is_raw_file_name(const std::filesystem::path& path) {
  // By std::filesystem's rules a file named just ".nef" has no extension, so it is not taken for a
  // raw image.
  const std::string extension = path.filename().extension().native();
  if (extension.size() != 4) return false;  // the dot and three bytes
  const std::string lower = ascii_lower(extension.substr(1));
  static constexpr std::string_view raw[] = {"arw", "cr2", "cr3", "dng", "erf", "iiq", "kdc", "mef", "mrw", "nef",
                                             "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "srw", "x3f"};
  return std::ranges::find(raw, lower) != std::end(raw);
}

}  // namespace ambrisa::editing
