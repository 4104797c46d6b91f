/*
 * Converts between nanosecond timestamps and their text form, in both directions. Formatting
 * splits the value into a day, whole seconds and a nanosecond remainder and writes UTC. Parsing
 * walks a Cursor over fixed-width fields, an optional fraction and a required zone, then checks
 * ranges and subtracts the offset. Parse failures are returned as short messages, not thrown.
 */
#include <cstdio>

#include "ambrisa/json/format.hpp"

namespace ambrisa::json {

std::string format_timestamp(Timestamp value) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before 1970 keep a time of day that is not negative:
  // one nanosecond before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(value);
  const year_month_day ymd{day};
  const auto in_day = value - day;
  const auto secs = duration_cast<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buffer;
  if (nanos != 0) {
    char fraction[16];
    // Tries the shortest group first: 500000000 prints `.500`, 123456000 prints `.123456`, and
    // 123456789 needs nine digits. The zero padding keeps leading zeros, as in `.000001`.
    if (nanos % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    }
    out += fraction;
  }
  out.push_back('Z');
  return out;
}

namespace {

constexpr const char* too_short = "premature end of input";
constexpr const char* invalid = "input contains invalid characters";
constexpr const char* out_of_range = "input is out of range";

// A reading position whose methods stop on the first bad byte, telling text that ends too early
// from text with a wrong character.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Reads exactly `count` digits.
  std::expected<int, const char*> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(too_short);
      const char c = text[pos];
      if (c < '0' || c > '9') return std::unexpected(invalid);
      value = value * 10 + (c - '0');
      ++pos;
    }
    return value;
  }
  std::expected<void, const char*> expect(char c) {
    if (at_end()) return std::unexpected(too_short);
    if (text[pos] != c) return std::unexpected(invalid);
    ++pos;
    return {};
  }
};

}  // namespace

std::expected<Timestamp, std::string> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int fields[6];
  // Both tables are indexed by field, from year to second. The 'T' entry serves as a placeholder,
  // since field 2 takes the branch that allows three separators; 0 means that nothing fixed
  // follows the seconds.
  static constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
  static constexpr char after[6] = {'-', '-', 'T', ':', ':', 0};
  for (int i = 0; i < 6; ++i) {
    auto value = c.digits(widths[i]);
    if (!value) return std::unexpected(value.error());
    fields[i] = *value;
    if (i == 2) {
      if (c.at_end()) return std::unexpected(too_short);
      const char sep = text[c.pos];
      if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(invalid);
      ++c.pos;
    } else if (after[i] != 0) {
      if (auto ok = c.expect(after[i]); !ok) return std::unexpected(ok.error());
    }
  }
  long long nanos = 0;
  if (!c.at_end() && text[c.pos] == '.') {
    ++c.pos;
    int count = 0;
    while (!c.at_end() && text[c.pos] >= '0' && text[c.pos] <= '9') {
      // Digits past the ninth are read but dropped, so `.1234567891` becomes 123456789 without
      // rounding.
      if (count < 9) nanos = nanos * 10 + (text[c.pos] - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return std::unexpected(c.at_end() ? too_short : invalid);
    // Scales short fractions up to nanoseconds: `.5` is multiplied by ten eight times, giving
    // 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (c.at_end()) return std::unexpected(too_short);
  int offset_minutes = 0;
  const char zone = text[c.pos++];
  if (zone == 'Z' || zone == 'z') {
  } else if (zone == '+' || zone == '-') {
    auto hours = c.digits(2);
    if (!hours) return std::unexpected(hours.error());
    if (auto ok = c.expect(':'); !ok) return std::unexpected(ok.error());
    auto minutes = c.digits(2);
    if (!minutes) return std::unexpected(minutes.error());
    if (*hours > 23 || *minutes > 59) return std::unexpected(out_of_range);
    // Minutes take the sign of the zone too: `+02:00` is 120 and `-00:30` is -30.
    offset_minutes = (*hours * 60 + *minutes) * (zone == '-' ? -1 : 1);
  } else {
    return std::unexpected(invalid);
  }
  if (!c.at_end()) return std::unexpected("trailing input");
  const year_month_day ymd{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                           day{static_cast<unsigned>(fields[2])}};
  // ok() refuses dates such as February 30. A seconds field of 60 is refused as well, so leap
  // seconds cannot be read.
  if (!ymd.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::unexpected(out_of_range);
  // Nanoseconds since 1970 fit in 64 bits from 1677 to 2262.
  if (fields[0] < 1678 || fields[0] > 2261) return std::unexpected(out_of_range);
  const auto local = sys_days{ymd} + hours{fields[3]} + minutes{fields[4]} + seconds{fields[5]};
  // The written time is UTC plus the offset, hence the subtraction: 10:20:30+02:00 becomes
  // 08:20:30, and 23:59:59-00:30 moves into the next day. The year check above must come first, as
  // it keeps the nanosecond count from overflowing.
  return Timestamp{local.time_since_epoch() - minutes{offset_minutes} + nanoseconds{nanos}};
}

}  // namespace ambrisa::json
