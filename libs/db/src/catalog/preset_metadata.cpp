/*
 * Decides whether a preset's metadata text is acceptable: a JSON object of bounded size that holds
 * known members only, with values of the right type and range. Members are optional, except that a
 * styleKind of camera calls for both cameraMake and cameraModel. The checks run in sequence and
 * the first failure ends them with a plain false, so the caller learns no reason. Some later
 * checks lean on earlier ones, so their order matters.
 */
#include "ambrisa/db/catalog/preset_metadata.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

using nlohmann::json;

// Compared with the size of the JSON written out again without indentation, so white space between
// tokens in the input does not count.
constexpr std::size_t kMaxCompactBytes = 65536;
constexpr std::size_t kMaxTags = 64;

struct TextRule {
  std::string_view name;
  std::size_t max_characters;
};

// The nine free-text members and their limits, in the order they are checked.
constexpr std::array<TextRule, 9> kTextMembers{{{"collectionId", 120},
                                                {"collectionName", 120},
                                                {"lutStyleId", 120},
                                                {"thumbnailBlob", 128},
                                                {"cameraMake", 120},
                                                {"cameraModel", 120},
                                                {"assetAttribution", 240},
                                                {"assetLicense", 120},
                                                {"assetSourceUrl", 2048}}};
constexpr std::array<std::string_view, 6> kOtherMembers{"category", "source",        "styleKind",
                                                        "favorite", "styleStrength", "tags"};

// Characters are Unicode scalar values of the whole, untrimmed text.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    at += point ? point->length : 1;
    ++count;
  }
  return count;
}

bool bounded_text(const json& value, std::size_t max_characters) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Trimming serves the blank test only. The length includes outer spaces, so 119 letters and two
  // trailing spaces make 121 and miss a limit of 120.
  return !platform::trim_unicode_whitespace(text).empty() && characters(text) <= max_characters;
}

bool one_of(const json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const std::string_view candidate : allowed) {
    if (text == candidate) return true;
  }
  return false;
}

// A name in neither table makes the whole metadata invalid, so a new member has to be entered in
// one of them. The comparison is case-sensitive.
bool known_member(std::string_view name) {
  for (const TextRule& rule : kTextMembers) {
    if (rule.name == name) return true;
  }
  for (const std::string_view other : kOtherMembers) {
    if (other == name) return true;
  }
  return false;
}

bool ascii_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An http or https address with no white space and no control character anywhere.
bool web_address(const std::string& text) {
  if (!ascii_prefix_ignoring_case(text, "http://") && !ascii_prefix_ignoring_case(text, "https://")) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) return false;
    const char32_t c = point->value;
    if (platform::is_unicode_whitespace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    at += point->length;
  }
  return true;
}

// An empty array is valid, and repeated tags are accepted, but one blank or non-string tag fails
// the whole list.
bool valid_tags(const json& tags) {
  if (!tags.is_array() || tags.size() > kMaxTags) return false;
  for (const json& tag : tags) {
    if (!bounded_text(tag, 120)) return false;
  }
  return true;
}

}  // namespace

bool validate_preset_metadata(std::string_view json_text) {
  // The last argument turns parse exceptions off; malformed JSON comes back as a discarded value
  // instead.
  const json metadata = json::parse(json_text, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) return false;
  if (metadata.dump().size() > kMaxCompactBytes) return false;
  for (const auto& [name, value] : metadata.items()) {
    if (!known_member(name)) return false;
  }
  const auto member = [&](std::string_view name) -> const json* {
    const auto found = metadata.find(name);
    return found == metadata.end() ? nullptr : &*found;
  };
  for (const TextRule& rule : kTextMembers) {
    // An absent member passes, while one present as null fails, because bounded_text demands a
    // string.
    if (const json* value = member(rule.name); value && !bounded_text(*value, rule.max_characters)) return false;
  }
  if (const json* v = member("category"); v && !one_of(*v, {"user", "favorite", "installed", "recommended"})) return false;
  if (const json* v = member("source"); v && !one_of(*v, {"zevir", "imported", "membership", "installed-pack"})) {
    return false;
  }
  const json* style = member("styleKind");
  if (style && !one_of(*style, {"look", "camera"})) return false;
  if (const json* v = member("favorite"); v && !v->is_boolean()) return false;
  // Presence is enough here: both camera texts, if given, have already passed the text rules in
  // the loop above.
  if (style && *style == "camera" && (!member("cameraMake") || !member("cameraModel"))) return false;
  if (const json* v = member("styleStrength"); v) {
    // Integers are accepted as well: 2 converts to 2.0 and passes, while 2.01 is out of range.
    if (!v->is_number()) return false;
    const double strength = v->get<double>();
    if (!std::isfinite(strength) || strength < 0.0 || strength > 2.0) return false;
  }
  // get_ref throws when the value is not a string, so this must stay behind the text loop, which
  // has already turned such a value away.
  if (const json* v = member("assetSourceUrl"); v && !web_address(v->get_ref<const std::string&>())) return false;
  if (const json* v = member("tags"); v && !valid_tags(*v)) return false;
  return true;
}

}  // namespace ambrisa::db::catalog
