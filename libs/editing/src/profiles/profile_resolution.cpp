/*
 * Matches camera and lens names, and a focal length, against a profile registry and returns the
 * ids of the best entries. Names are compared as lower-cased letters and digits;
 * match_profile_name scores each comparison, the two find functions rank entries by those scores,
 * and resolve_registry_profile_ids calls them only when both make and model are known. The find
 * functions return pointers into the registry, so they hold only while its profile lists stay
 * unchanged. The noise profile database is also loaded here, under a size limit.
 */
#include "ambrisa/editing/profile_resolution.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::editing {
namespace {

// The C library's Unicode character tables, through a UTF-8 locale of its
// own (the process's locale is left alone); none when the system has none.
locale_t unicode_ctype() {
  // Built once on first use and kept for the life of the process, so callers must not free it.
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  const locale_t locale = unicode_ctype();
  // Without the locale, characters beyond ASCII keep their case.
  return locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c;
}

bool alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t locale = unicode_ctype();
  // Without the locale, no character beyond ASCII counts as a letter, so names lose them: "Éa"
  // would shrink to "a".
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// The letters and digits of the text, each mapped by `map` first.
template <class Map>
std::string alphanumerics(std::string_view text, Map map) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) {
      ++at;
      continue;
    }
    at += point->length;
    const char32_t c = map(point->value);
    if (alphanumeric(c)) platform::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string normalize_lens_name(std::string_view name) { return alphanumerics(name, lower); }

std::string keep_alphanumeric(std::string_view text) {
  return alphanumerics(text, [](char32_t c) { return c; });
}

NameMatch match_profile_name(const std::optional<std::string>& member, std::string_view query) {
  // An absent member matches any query but scores 0, so it adds no weight of its own.
  if (!member) return {true, 0};
  const std::string stored = normalize_lens_name(*member);
  const std::string asked = normalize_lens_name(query);
  // Two names that both normalize to nothing, such as "--" and "-", are not treated as equal.
  if (stored.empty() || asked.empty() || stored != asked) return {};
  return {true, 2};
}

const ZevirCameraProfile* find_best_camera_profile(const ZevirProfileRegistry& registry, std::string_view make,
                                                   std::string_view model) {
  const ZevirCameraProfile* best = nullptr;
  int best_score = 0;
  for (const auto& profile : registry.camera_profiles) {
    const NameMatch by_make = match_profile_name(profile.make, make);
    const NameMatch by_model = match_profile_name(profile.model, model);
    if (!by_make.matched || !by_model.matched) continue;
    const int score = by_make.score + by_model.score;
    // The score is 4 when make and model both match, 2 when one matches and the other is absent
    // from the profile, and 0 when both are absent. A profile with neither is never chosen, and on
    // a tie the later one wins.
    if (score == 0 || score < best_score) continue;
    best = &profile;
    best_score = score;
  }
  return best;
}

const ZevirLensProfile* find_best_lens_profile(const ZevirProfileRegistry& registry, std::string_view make,
                                               std::string_view model, std::optional<float> focal_length_mm) {
  const ZevirLensProfile* best = nullptr;
  int best_focal = 0;
  int best_name = 0;
  for (const auto& profile : registry.lens_profiles) {
    const NameMatch by_make = match_profile_name(profile.make, make);
    const NameMatch by_model = match_profile_name(profile.model, model);
    if (!by_make.matched || !by_model.matched) continue;
    // Focal length outranks names: a profile that states a matching focal length but only a model
    // (2, 2) beats one with both names and no focal length (1, 4).
    int focal = 1;
    if (profile.focal_length_mm) {
      // A profile with a focal length needs a finite one to compare with. The comparison is
      // negated as a whole so that a NaN in the profile is rejected too.
      if (!focal_length_mm || !std::isfinite(*focal_length_mm) ||
          !(std::fabs(*profile.focal_length_mm - *focal_length_mm) <= profile_focal_tolerance_mm)) {
        continue;
      }
      focal = 2;
    }
    const int name = by_make.score + by_model.score;
    if (name == 0) continue;
    // As for cameras, a full tie goes to the later profile.
    if (focal < best_focal || (focal == best_focal && name < best_name)) continue;
    best = &profile;
    best_focal = focal;
    best_name = name;
  }
  return best;
}

RapidResolvedProfileIds resolve_registry_profile_ids(const ZevirProfileRegistry& registry,
                                                     const std::optional<std::string>& camera_make,
                                                     const std::optional<std::string>& camera_model,
                                                     const std::optional<std::string>& lens_make,
                                                     const std::optional<std::string>& lens_model,
                                                     std::optional<float> lens_focal_length_mm) {
  RapidResolvedProfileIds ids;
  // A make without a model, or the reverse, is not looked up, and the id keeps its initial value.
  if (camera_make && camera_model) {
    if (const auto* camera = find_best_camera_profile(registry, *camera_make, *camera_model)) {
      ids.camera_profile_id = camera->profile_id;
    }
  }
  if (lens_make && lens_model) {
    if (const auto* lens = find_best_lens_profile(registry, *lens_make, *lens_model, lens_focal_length_mm)) {
      ids.lens_profile_id = lens->profile_id;
    }
  }
  return ids;
}

std::expected<NoiseDatabase, EditingError> load_noise_profile_database(const std::filesystem::path& path) {
  auto text = platform::read_file_with_limit(path, noise_database_file_limit, "noise profile database JSON");
  if (!text) return editing_failure(text.error());
  auto database = parse_noise_database(*text);
  // A version mismatch reported by parse_noise_database gets this prefix as well.
  if (!database) return editing_failure("invalid noise profile JSON: " + database.error().text());
  return database;
}

}  // namespace ambrisa::editing
