/*
 * Checks exiftool's JSON output and reads values from it by tag name, where a key may carry a
 * group prefix as in "EXIF:Make". single_exiftool_record cuts the output down to one cleaned
 * record, from which the tag readers then pick. Readers named unique give nothing when matching
 * keys disagree, while those named first settle for the first match; tag_i64 builds on the former
 * and tag_u64 on the latter. No state is kept between calls.
 */
#include "ambrisa/media/exiftool_record.hpp"

#include <charconv>
#include <limits>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::media {

namespace {

// The colon makes the name match as a whole, so "XMP:Error" counts but "LastError" does not.
bool is_error_key(std::string_view key) { return key == "Error" || key.ends_with(":Error"); }
bool is_source_file_key(std::string_view key) { return key == "SourceFile" || key.ends_with(":SourceFile"); }

// All matching members that have text must agree. The number 100 and the string "100" give the
// same text and pass, while 100 and 200 give nothing. An empty string takes part as well, so ""
// beside "5" is a disagreement; values without text are passed over.
template <class Match>
std::optional<std::string> unique_text(const nlohmann::json& record, Match match) {
  if (!record.is_object()) return std::nullopt;
  std::optional<std::string> candidate;
  for (const auto& [key, value] : record.items()) {
    if (!match(key)) continue;
    auto text = entry_text(value);
    if (!text) continue;
    if (!candidate) {
      candidate = std::move(text);
    } else if (*candidate != *text) {
      return std::nullopt;
    }
  }
  return candidate;
}

}  // namespace

std::expected<nlohmann::json, MediaEngineError> single_exiftool_record(const nlohmann::json& output,
                                                                      const std::string& path) {
  if (!output.is_array() || output.size() != 1) {
    return std::unexpected(tool_failure(path, "sidecar probe must return one record", kRecordEngineName));
  }
  const auto& element = output.front();
  if (!element.is_object()) {
    return std::unexpected(tool_failure(path, "sidecar probe record must be an object", kRecordEngineName));
  }
  for (const auto& [key, value] : element.items()) {
    // An error value that is blank or not a string does not fail the record.
    if (!is_error_key(key) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (platform::trim_unicode_whitespace(text).empty()) continue;
    return std::unexpected(tool_failure(path, utf8_prefix(text, 2048), kRecordEngineName));
  }
  // The record is rebuilt without the source file name, so what remains describes the tags and not
  // where the file lay.
  nlohmann::json record = nlohmann::json::object();
  for (const auto& [key, value] : element.items()) {
    if (!is_source_file_key(key)) record[key] = value;
  }
  return record;
}

bool tag_key_matches(std::string_view key, std::string_view tag) {
  if (key == tag) return true;
  // "EXIF:Make" matches "Make", but "LensMake" does not, as no colon stands before the tag. The
  // size test must come first, as it keeps the index from wrapping below zero.
  return key.size() > tag.size() && key.ends_with(tag) && key[key.size() - tag.size() - 1] == ':';
}

// A blank string gives empty text, not an absent value, and callers have to tell these apart.
// Booleans, null, arrays and objects have no text.
std::optional<std::string> entry_text(const nlohmann::json& value) {
  if (value.is_string()) return std::string(platform::trim_unicode_whitespace(value.get_ref<const std::string&>()));
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::optional<std::string> unique_tag_text(const nlohmann::json& record, std::string_view tag) {
  return unique_text(record, [tag](std::string_view key) { return tag_key_matches(key, tag); });
}

std::optional<std::string> unique_group_tag_text(const nlohmann::json& record,
                                                 std::initializer_list<std::string_view> groups,
                                                 std::string_view tag) {
  return unique_text(record, [&](std::string_view key) {
    for (auto group : groups) {
      // The exact length allows one group only: "XMP:Rating" fits, while "File:XMP:Rating" and a
      // bare "Rating" do not. It also keeps the index of the colon within the key.
      if (key.size() == group.size() + 1 + tag.size() && key.starts_with(group) && key[group.size()] == ':' &&
          key.ends_with(tag)) {
        return true;
      }
    }
    return false;
  });
}

// Default nlohmann objects are sorted by key, so "first" means alphabetical: "Composite:ISO" comes
// before "EXIF:ISO". Blank entries are skipped.
std::optional<std::string> first_tag_text(const nlohmann::json& object, std::string_view tag) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, value] : object.items()) {
    if (!tag_key_matches(key, tag)) continue;
    auto text = entry_text(value);
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

// Unlike first_tag_text, this takes the first match whatever its type, even null or blank.
std::optional<nlohmann::json> first_tag_value(const nlohmann::json& record, std::string_view tag) {
  if (!record.is_object()) return std::nullopt;
  for (const auto& [key, value] : record.items()) {
    if (tag_key_matches(key, tag)) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> tag_i64(const nlohmann::json& record, std::string_view tag) {
  auto text = unique_tag_text(record, tag);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The digits are read without their sign, because the negative range reaches one further than
  // the positive.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  // Here the magnitude is 2^63, which int64 cannot hold before negation, so the minimum is
  // returned directly. Without the minus sign the same digits give nothing.
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// Only the first non-blank match is tried: if it is no whole number, later matches are not
// consulted. A minus sign is refused, even in "-0".
std::optional<std::uint64_t> tag_u64(const nlohmann::json& object, std::string_view tag) {
  auto text = first_tag_text(object, tag);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Turns the parser's exception into an error value, so callers need no try block for malformed
// output.
std::expected<nlohmann::json, std::string> parse_tool_json(std::string_view output) {
  try {
    return nlohmann::json::parse(output.begin(), output.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace ambrisa::media
