/*
 * Reads typed arguments out of a command's JSON input and turns each mismatch into an invalid
 * request that names the key. The optional readers find the value through one shared lookup that
 * treats null like an absent key, and the required readers wrap them and refuse the empty case.
 * Results therefore have two layers: the outer one holds a refusal, the inner one tells whether a
 * value was given. UUID and time readers build on the string reader. The asset id list and the
 * switch reader look up their keys themselves.
 */
#include "ambrisa/commands/args.hpp"

#include <cctype>
#include <cmath>
#include <limits>

namespace ambrisa::commands {
namespace {

using ambrisa::platform::Uuid;

CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

CommandError with_key(std::string_view key, std::string_view rest) {
  return invalid(std::string(key) + std::string(rest));
}

// The member when given; none when absent or null.
ArgResult<const nlohmann::json*> member(const nlohmann::json& input, std::string_view key) {
  // Gives one of three answers: an error when the input is no object, a null pointer when there is
  // no value, or a pointer into the input, valid only as long as the input lives.
  if (!input.is_object()) return std::unexpected(invalid("command input must be an object"));
  auto found = input.find(key);
  if (found == input.end() || found->is_null()) return nullptr;
  return &*found;
}

// Makes a required reader from an optional one. A type error passes through unchanged, and only a
// missing value becomes "is required"; an explicit null gets that message too.
template <class T>
ArgResult<T> require(ArgResult<std::optional<T>> value, std::string_view key) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(with_key(key, " is required"));
  return std::move(**value);
}

// Reads exactly `count` decimal digits, with no sign or spaces. A range past the end of the text
// gives false instead of reading beyond it. On failure `out` may hold a partial number, so use it
// only after true.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  if (from + count > text.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

ArgResult<std::optional<std::string>> optional_string_input(const nlohmann::json& input, std::string_view key) {
  auto value = member(input, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  if (!(*value)->is_string()) return std::unexpected(with_key(key, " must be a string"));
  return (*value)->get<std::string>();
}

ArgResult<std::string> required_string_input(const nlohmann::json& input, std::string_view key) {
  return require(optional_string_input(input, key), key);
}

ArgResult<std::optional<Uuid>> optional_uuid_input(const nlohmann::json& input, std::string_view key) {
  auto text = optional_string_input(input, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto parsed = Uuid::parse(**text);
  if (!parsed) return std::unexpected(with_key(key, " must be a UUID"));
  return *parsed;
}

ArgResult<Uuid> required_uuid_input(const nlohmann::json& input, std::string_view key) {
  return require(optional_uuid_input(input, key), key);
}

ArgResult<std::optional<bool>> optional_bool_input(const nlohmann::json& input, std::string_view key) {
  auto value = member(input, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  if (!(*value)->is_boolean()) return std::unexpected(with_key(key, " must be a boolean"));
  return (*value)->get<bool>();
}

ArgResult<bool> required_bool_input(const nlohmann::json& input, std::string_view key) {
  return require(optional_bool_input(input, key), key);
}

namespace {
// A JSON integer written without fraction or exponent, not above `maximum`.
ArgResult<std::optional<std::uint64_t>> unsigned_input(const nlohmann::json& input, std::string_view key,
                                                       std::uint64_t maximum, std::string_view message) {
  auto value = member(input, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  auto number = json_unsigned_integer(**value, maximum);
  if (!number) return std::unexpected(with_key(key, message));
  return number;
}
}  // namespace

std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value, std::uint64_t maximum) {
  // The library also reports unsigned numbers as integers, so the unsigned case is tested first;
  // values above the signed range would not survive the signed read. With a maximum of 65535,
  // 65535 passes, while 65536, -1 and 5.0 give none.
  std::optional<std::uint64_t> number;
  if (value.is_number_unsigned()) number = value.get<std::uint64_t>();
  else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (!number || *number > maximum) return std::nullopt;
  return number;
}

ArgResult<std::optional<std::uint16_t>> optional_u16_input(const nlohmann::json& input, std::string_view key) {
  auto value = unsigned_input(input, key, 65535, " must be an unsigned 16-bit integer");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  // The cast loses nothing, as the bound above has already limited the value to 16 bits.
  return static_cast<std::uint16_t>(**value);
}

ArgResult<std::optional<std::uint8_t>> optional_u8_input(const nlohmann::json& input, std::string_view key) {
  auto value = unsigned_input(input, key, 255, " must be an unsigned 8-bit integer");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return static_cast<std::uint8_t>(**value);
}

ArgResult<std::optional<float>> optional_f32_input(const nlohmann::json& input, std::string_view key) {
  auto value = member(input, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::nullopt;
  if (!(*value)->is_number()) return std::unexpected(with_key(key, " must be a finite number"));
  // Finiteness is tested after narrowing, because a finite double can be too large for a float:
  // 1e39 becomes infinity here and is refused.
  const float narrowed = static_cast<float>((*value)->get<double>());
  if (!std::isfinite(narrowed)) return std::unexpected(with_key(key, " must be a finite number"));
  return narrowed;
}

// Accepts a full date and time with a zone and returns the UTC instant in microseconds, or none
// for anything else. For example, 2024-05-01T12:00:00.5+02:30 gives 09:30:00.500000 UTC on that
// day.
std::optional<InstantMicros> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest form is 19 characters plus Z. Testing the length first keeps the fixed positions
  // below inside the text.
  if (t.size() < 20 || !digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
      t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      // Digits after the sixth are skipped, so the fraction is cut and not rounded: .1234567 gives
      // 123456. More than nine digits are refused below.
      if (pos - start < 6) micros = micros * 10 + (t[pos] - '0');
      ++pos;
    }
    const std::size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    // Scales short fractions up to microseconds: .5 is read as 5 and becomes 500000 after five
    // steps.
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
  }
  // A time without a zone is refused, since it would not name one instant.
  if (pos >= t.size()) return std::nullopt;
  int offset_minutes = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    // The length test must stay before the colon test, which reads that position directly.
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together, so -02:30 is -150 minutes.
    offset_minutes = (t[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  // The parts are only known to be digits so far; the check below refuses dates that don't exist,
  // such as 30 February or month 0.
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // A leap second (60) is accepted as RFC 3339 allows and lands on the next second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  // A zone ahead of UTC has a later local time, so the offset is subtracted.
  return time_point_cast<microseconds>(local - minutes{offset_minutes});
}

ArgResult<std::optional<InstantMicros>> optional_rfc3339_input(const nlohmann::json& input, std::string_view key) {
  auto text = optional_string_input(input, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto parsed = parse_rfc3339(**text);
  if (!parsed) return std::unexpected(with_key(key, " must be RFC3339"));
  return *parsed;
}

// Unlike the optional readers, this one refuses an absent, null or empty list. One bad element
// refuses the whole list; order and repeated ids are kept.
ArgResult<std::vector<Uuid>> asset_ids_input(const nlohmann::json& input) {
  if (!input.is_object()) return std::unexpected(invalid("assetIds must be an array"));
  auto found = input.find("assetIds");
  if (found == input.end() || !found->is_array()) return std::unexpected(invalid("assetIds must be an array"));
  if (found->empty() || found->size() > 1000) {
    return std::unexpected(invalid("assetIds must contain 1 through 1000 items"));
  }
  std::vector<Uuid> ids;
  ids.reserve(found->size());
  for (const auto& element : *found) {
    // Starts as a failure, so an element that is not a string meets the same refusal as a text
    // that doesn't parse.
    std::expected<Uuid, std::string> parsed = std::unexpected(std::string());
    if (element.is_string()) parsed = Uuid::parse(element.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(invalid("assetIds must contain UUIDs"));
    ids.push_back(*parsed);
  }
  return ids;
}

// Only a JSON true switches it on. Absent, null, "true" and 1 all count as off without an error,
// so use optional_bool_input where a wrong type must be reported.
bool switch_input(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return false;
  auto found = input.find(key);
  return found != input.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace ambrisa::commands
