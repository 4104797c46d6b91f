/*
 * Turns the date texts of a media file's metadata into a local time text, a UTC offset and UTC
 * instants, and writes instants back as text. The small readers share a position that advances
 * past what they accept; date_time chains them into a LocalTime, and to_utc combines that with an
 * offset. Text without a usable offset yields no instant, since no zone is assumed.
 * fill_capture_times drives the whole for one probe record, with the main capture date and the
 * fallback dates handled separately.
 */
#include <cstdio>

#include "ambrisa/media/capture_candidates.hpp"
#include "ambrisa/media/probe.hpp"

namespace ambrisa::media {

namespace {

using namespace std::chrono;

// A wall-clock reading with no zone; it becomes an instant only together with an offset in to_utc.
struct LocalTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  // A failed read leaves pos where it was, though out may already hold a partial number.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

// Advances only on a match, so parse_offset can use it to test for an optional colon.
bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// ok() checks the day against month and leap year: 2023-02-29 fails, 2024-02-29 passes. Second 60
// is refused, so leap seconds do not parse.
bool valid_calendar(const LocalTime& t) {
  year_month_day ymd{year{t.year}, month{t.month}, day{t.day}};
  return ymd.ok() && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// An optional "." and 1 to 9 digits of fraction.
bool fraction(std::string_view text, std::size_t& pos, std::uint32_t& nanos) {
  nanos = 0;
  // A missing fraction is a success with zero nanoseconds; a "." without digits fails further
  // down.
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  std::size_t count = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // A tenth digit is refused rather than dropped; nine digits reach at most 999999999, which
    // fits 32 bits.
    if (++count > 9) return false;
    nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++pos;
  }
  if (count == 0) return false;
  // Scales the digits to nanoseconds: ".25" reads 25 with count 2, and seven more tens make
  // 250000000.
  for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  return true;
}

// "YYYY<sep>MM<sep>DD<mid>HH:MM:SS[.f]" from `pos`; leaves pos after it.
bool date_time(std::string_view text, std::size_t& pos, char sep, std::string_view mids, LocalTime& t) {
  unsigned year = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, sep) || !digits(text, pos, 2, t.month) ||
      !literal(text, pos, sep) || !digits(text, pos, 2, t.day)) {
    return false;
  }
  // mids is a set of allowed characters, one of which must stand between date and time.
  if (pos >= text.size() || mids.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  if (!digits(text, pos, 2, t.hour) || !literal(text, pos, ':') || !digits(text, pos, 2, t.minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 2, t.second) || !fraction(text, pos, t.nanos)) {
    return false;
  }
  t.year = static_cast<int>(year);
  return valid_calendar(t);
}

// Accepts only the colon-separated form with one space, and nothing after it; a trailing offset
// makes it fail, which is why parse_fallback_date tries that form itself.
std::optional<LocalTime> parse_local(std::string_view text) {
  LocalTime t;
  std::size_t pos = 0;
  if (!date_time(text, pos, ':', " ", t) || pos != text.size()) return std::nullopt;
  return t;
}

// Sign (+, -, U+2212), hh, optional (or required) ":", mm; below 24 hours.
std::optional<std::int32_t> parse_offset(std::string_view text, bool colon_required) {
  int sign = 0;
  if (text.starts_with("+")) {
    sign = 1;
    text.remove_prefix(1);
  } else if (text.starts_with("-")) {
    sign = -1;
    // The minus sign U+2212 takes three bytes in UTF-8, so three are removed.
    text.remove_prefix(1);
  } else if (text.starts_with("\xE2\x88\x92")) {
    sign = -1;
    text.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  std::size_t pos = 0;
  unsigned hours = 0, minutes = 0;
  if (!digits(text, pos, 2, hours)) return std::nullopt;
  bool colon = literal(text, pos, ':');
  if (colon_required && !colon) return std::nullopt;
  if (!digits(text, pos, 2, minutes) || pos != text.size()) return std::nullopt;
  if (hours > 23 || minutes > 59) return std::nullopt;
  // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  return sign * static_cast<std::int32_t>(hours * 3600 + minutes * 60);
}

// Expects a date that passed valid_calendar. The offset is subtracted because it counts east of
// UTC: 12:00 at +02:00 (7200) is 10:00 UTC.
UtcInstant to_utc(const LocalTime& t, std::int32_t offset_seconds) {
  auto days = sys_days{year_month_day{year{t.year}, month{t.month}, day{t.day}}};
  return UtcInstant{days} + hours{t.hour} + minutes{t.minute} + seconds{t.second} + nanoseconds{t.nanos} -
         seconds{offset_seconds};
}

// Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives ".120", 120500000
// gives ".120500", and zero gives no fraction at all.
std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  char buffer[16];
  if (nanos % 1000000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03u", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06u", nanos / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09u", nanos);
  }
  return buffer;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
  LocalTime t;
  std::size_t pos = 0;
  if (!date_time(text, pos, '-', "Tt ", t)) return std::nullopt;
  auto rest = text.substr(pos);
  if (rest == "Z" || rest == "z") return to_utc(t, 0);
  auto offset = parse_offset(rest, true);
  // parse_offset also takes U+2212 as a sign, which this format does not allow, so it is ruled out
  // here.
  if (!offset || rest.starts_with("\xE2\x88\x92")) return std::nullopt;
  return to_utc(t, *offset);
}

}  // namespace

std::optional<std::int32_t> parse_offset_seconds(std::string_view offset) { return parse_offset(offset, false); }

std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text) { return parse_rfc3339(text); }

// Rewrites "2024:05:01 10:20:30.5" as "2024-05-01T10:20:30.500". The result carries no zone suffix
// because none is known here.
std::optional<std::string> format_capture_local(std::optional<std::string_view> date) {
  if (!date) return std::nullopt;
  auto t = parse_local(*date);
  if (!t) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  return std::string(buffer) + fraction_text(t->nanos);
}

std::optional<UtcInstant> parse_capture_instant(std::optional<std::string_view> date,
                                                std::optional<std::string_view> offset) {
  if (!date) return std::nullopt;
  auto t = parse_local(*date);
  if (!t || !offset) return std::nullopt;
  auto seconds_east = parse_offset_seconds(*offset);
  if (!seconds_east) return std::nullopt;
  return to_utc(*t, *seconds_east);
}

std::optional<UtcInstant> parse_fallback_date(std::string_view date, std::optional<std::string_view> offset) {
  // A date that carries its own offset.
  {
    LocalTime t;
    std::size_t pos = 0;
    // Text must remain after the time, otherwise there is no offset to read and the caller's
    // offset is tried below.
    if (date_time(date, pos, ':', " ", t) && pos < date.size()) {
      // An offset inside the date wins over the separate one, but must have a colon and an ASCII
      // sign.
      auto own = parse_offset(date.substr(pos), true);
      if (own && !date.substr(pos).starts_with("\xE2\x88\x92")) return to_utc(t, *own);
    }
  }
  if (auto t = parse_local(date)) {
    if (offset) {
      if (auto seconds_east = parse_offset_seconds(*offset)) return to_utc(*t, *seconds_east);
    }
  }
  // A colon-separated date without a usable offset also arrives here and yields nothing, as this
  // format needs "-" between the date parts.
  return parse_rfc3339(date);
}

std::optional<UtcInstant> first_fallback_capture_time(const std::optional<std::string>& creation_date,
                                                      const std::optional<std::string>& media_create_date,
                                                      const std::optional<std::string>& track_create_date,
                                                      const std::optional<std::string>& file_create_date,
                                                      std::optional<std::string_view> offset) {
  // The views borrow the callers' strings, which outlive this call.
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  const std::optional<std::string_view> candidates[] = {view(creation_date), view(media_create_date),
                                                        view(track_create_date), view(file_create_date)};
  return first_parseable_capture_time(candidates, offset);
}

// Order is priority: an absent or unreadable candidate is passed over, and the first that parses
// ends the search.
std::optional<UtcInstant> first_parseable_capture_time(std::span<const std::optional<std::string_view>> candidates,
                                                       std::optional<std::string_view> offset) {
  for (const auto& text : candidates) {
    if (!text) continue;
    if (auto instant = parse_fallback_date(*text, offset)) return instant;
  }
  return std::nullopt;
}

// The tag is chosen by presence, not by whether it parses: an unreadable DateTimeOriginal is not
// replaced by CreateDate. The same holds for the two offset tags.
void fill_capture_times(const ExifProbe& record, MediaProbe& probe) {
  std::optional<std::string_view> primary;
  if (record.DateTimeOriginal) {
    primary = *record.DateTimeOriginal;
    probe.captured_source_tag = "DateTimeOriginal";
  } else if (record.CreateDate) {
    primary = *record.CreateDate;
    probe.captured_source_tag = "CreateDate";
  }
  std::optional<std::string_view> offset;
  if (record.OffsetTimeOriginal) {
    offset = *record.OffsetTimeOriginal;
  } else if (record.OffsetTime) {
    offset = *record.OffsetTime;
  }
  probe.captured_local = format_capture_local(primary);
  probe.captured_offset_seconds = offset ? parse_offset_seconds(*offset) : std::nullopt;
  // Needs both date and offset; with the date alone, captured_local is still filled.
  probe.captured_at = parse_capture_instant(primary, offset);
  probe.created_at = first_fallback_capture_time(record.CreationDate, record.MediaCreateDate, record.TrackCreateDate,
                                                 record.FileCreateDate, offset);
}

std::string format_rfc3339_utc(UtcInstant instant) {
  // floor rounds towards the past, which keeps rest non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and a rest of 86399 s, hence 23:59:59.
  auto days = floor<std::chrono::days>(instant);
  year_month_day ymd{days};
  auto rest = instant - days;
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto s = duration_cast<seconds>(rest - h - m);
  auto ns = duration_cast<nanoseconds>(rest - h - m - s);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<long long>(s.count()));
  return std::string(buffer) + fraction_text(static_cast<std::uint32_t>(ns.count())) + "Z";
}

}  // namespace ambrisa::media
