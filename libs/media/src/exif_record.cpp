/*
 * Turns ExifTool's JSON array into typed ExifProbe records. The table kFields ties each known key
 * to a member of the record, and the member's type selects the reader that converts the value.
 * Readers throw ReadError for values they refuse, and read_exiftool_records turns those exceptions
 * into error strings at the boundary. Repeated keys are caught while parsing, because the finished
 * JSON object holds each key just once.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <variant>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media {

namespace {

using Json = nlohmann::json;

// Thrown inside this code only; read_exiftool_records catches it, so callers get its message as an
// ordinary error value.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Used for error messages and also as input to parse_unsigned, since an integer 200 is dumped as
// the digits 200.
std::string describe(const Json& value) { return value.dump(); }

// Accepts an optional plus sign and then digits only, so "-5", "4.0" and a lone "+" give an empty
// result. A number too large for T does too: "70000" does not fit 16 bits.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view body = lower;
  bool negative = false;
  // The plus sign is taken off by hand because from_chars does not accept one.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  if (body.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be used up, so "12 mm" is refused instead of being read as 12.
  if (ptr != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  return negative ? -value : value;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// ExifTool prints a text tag that looks like a number (a camera model made
// only of digits) as a bare JSON number: it is taken back as its text.
std::optional<std::string> read_text(const char* key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.dump();
  // Booleans, arrays and objects end here and make the whole read fail.
  if (!value.is_string()) throw ReadError(std::string("invalid type for ") + key + ": expected a string, received " + describe(value));
  return value.get<std::string>();
}

// Strings and numbers are treated differently. Null, a blank string or text such as "abc" gives an
// empty field, while a JSON number that does not fit, such as -5 or 2.5, throws and fails the
// whole read.
template <class T>
std::optional<T> read_unsigned(const char* key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (blank(text)) return std::nullopt;
    return parse_unsigned<T>(text);
  }
  if (value.is_number_unsigned() || value.is_number_integer()) {
    auto text = describe(value);
    auto parsed = parse_unsigned<T>(text);
    if (!parsed) throw ReadError(std::string("invalid value for ") + key + ": " + text + " is not an unsigned integer in range");
    return parsed;
  }
  if (value.is_number_float()) {
    throw ReadError(std::string("invalid value for ") + key + ": " + describe(value) + " is not an unsigned integer");
  }
  throw ReadError(std::string("invalid type for ") + key + ": expected a number, received " + describe(value));
}

std::optional<double> read_float(const char* key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (blank(text)) return std::nullopt;
    return parse_float(text);
  }
  // Integers are accepted as well, so an aperture printed as 2 becomes 2.0.
  if (value.is_number()) return value.get<double>();
  throw ReadError(std::string("invalid type for ") + key + ": expected a number, received " + describe(value));
}

// Does not throw ReadError as the other readers do: whatever is not an integer from 1 to 8 leaves
// the field empty. The string " 6 " gives 6 after trimming, 0 and 9 are out of range, and the
// float 6.0 is refused because its dumped text contains a dot.
std::optional<std::uint16_t> read_orientation(const Json& value) {
  std::optional<std::uint16_t> parsed;
  if (value.is_string()) parsed = parse_unsigned<std::uint16_t>(trim(value.get_ref<const std::string&>()));
  if (value.is_number_unsigned() || value.is_number_integer()) parsed = parse_unsigned<std::uint16_t>(describe(value));
  if (value.is_number_float()) parsed = parse_unsigned<std::uint16_t>(describe(value));
  if (parsed && *parsed >= 1 && *parsed <= 8) return parsed;
  return std::nullopt;
}

using TextField = std::optional<std::string> ExifProbe::*;
using U32Field = std::optional<std::uint32_t> ExifProbe::*;
using U64Field = std::optional<std::uint64_t> ExifProbe::*;
using FloatField = std::optional<double> ExifProbe::*;
// An empty tag type that gives Orientation its own reader, though its value is a plain integer.
struct OrientationField {};
using FieldRef = std::variant<TextField, U32Field, U64Field, FloatField, OrientationField>;

struct FieldSpec {
  const char* key;
  FieldRef field;
};

// Keys are matched exactly, including case, and keys not listed are ignored. To read another tag,
// add a row here; its member's type then picks the reader.
const FieldSpec kFields[] = {
    {"Error", &ExifProbe::Error},
    {"FileType", &ExifProbe::FileType},
    {"MIMEType", &ExifProbe::MIMEType},
    {"ImageWidth", &ExifProbe::ImageWidth},
    {"ImageHeight", &ExifProbe::ImageHeight},
    {"Duration", &ExifProbe::Duration},
    {"Orientation", OrientationField{}},
    {"DateTimeOriginal", &ExifProbe::DateTimeOriginal},
    {"CreateDate", &ExifProbe::CreateDate},
    {"CreationDate", &ExifProbe::CreationDate},
    {"MediaCreateDate", &ExifProbe::MediaCreateDate},
    {"TrackCreateDate", &ExifProbe::TrackCreateDate},
    {"FileCreateDate", &ExifProbe::FileCreateDate},
    {"OffsetTimeOriginal", &ExifProbe::OffsetTimeOriginal},
    {"OffsetTime", &ExifProbe::OffsetTime},
    {"GPSLatitude", &ExifProbe::GPSLatitude},
    {"GPSLatitudeRef", &ExifProbe::GPSLatitudeRef},
    {"GPSLongitude", &ExifProbe::GPSLongitude},
    {"GPSLongitudeRef", &ExifProbe::GPSLongitudeRef},
    {"Make", &ExifProbe::Make},
    {"Model", &ExifProbe::Model},
    {"LensMake", &ExifProbe::LensMake},
    {"LensModel", &ExifProbe::LensModel},
    {"ISO", &ExifProbe::ISO},
    {"FNumber", &ExifProbe::FNumber},
    {"FocalLength", &ExifProbe::FocalLength},
    {"VideoCodec", &ExifProbe::VideoCodec},
    {"PixelFormat", &ExifProbe::PixelFormat},
    {"BitRate", &ExifProbe::BitRate},
};

const FieldSpec* find_field(std::string_view key) {
  for (const auto& spec : kFields) {
    if (key == spec.key) return &spec;
  }
  return nullptr;
}

// Picks the reader at compile time from the type of the member pointer. The last branch takes
// every type not named above it and writes Orientation, so a new field type needs its own branch
// before that one.
void read_field(const FieldSpec& spec, const Json& value, ExifProbe& record) {
  std::visit(
      [&](auto field) {
        using F = decltype(field);
        if constexpr (std::is_same_v<F, TextField>) {
          record.*field = read_text(spec.key, value);
        } else if constexpr (std::is_same_v<F, U32Field>) {
          record.*field = read_unsigned<std::uint32_t>(spec.key, value);
        } else if constexpr (std::is_same_v<F, U64Field>) {
          record.*field = read_unsigned<std::uint64_t>(spec.key, value);
        } else if constexpr (std::is_same_v<F, FloatField>) {
          record.*field = read_float(spec.key, value);
        } else {
          record.Orientation = read_orientation(value);
        }
      },
      spec.field);
}

// Refuses a known record key given twice in one record object.
struct DuplicateRecordKeys {
  // One set of keys for each object currently open. Nested objects get their own set, so their end
  // does not remove the record's.
  std::vector<std::set<std::string>> seen;
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    // Depth 2 is a key directly inside an object of the top-level array. Only keys from kFields
    // are checked, so a repeated key that is not read does no harm.
    if (event == E::key && depth == 2 && !seen.empty()) {
      auto key = parsed.get<std::string>();
      if (find_field(key) && !seen.back().insert(key).second) throw ReadError("duplicate field `" + key + "`");
    }
    return true;
  }
};

}  // namespace

// All or nothing: one bad element or value fails the whole output, and records already read are
// dropped. An empty array gives an empty list, not an error.
std::expected<std::vector<ExifProbe>, std::string> read_exiftool_records(std::string_view output) {
  try {
    DuplicateRecordKeys guard;
    // std::ref makes the parser call this guard object rather than a copy of it. An exception
    // thrown by the guard leaves the parse and is caught below.
    Json doc = Json::parse(output.begin(), output.end(), std::ref(guard));
    if (!doc.is_array()) return std::unexpected("invalid type: " + std::string(doc.type_name()) + ", expected a sequence");
    std::vector<ExifProbe> records;
    for (const auto& element : doc) {
      if (!element.is_object()) {
        return std::unexpected("invalid type: " + std::string(element.type_name()) + ", expected struct ExifProbe");
      }
      ExifProbe record;
      for (const auto& [key, value] : element.items()) {
        if (const auto* spec = find_field(key)) read_field(*spec, value, record);
      }
      records.push_back(std::move(record));
    }
    return records;
  } catch (const Json::parse_error& e) {
    std::string text = e.what();
    // Cuts off the library's bracketed prefix, so "[json.exception.parse_error.101] parse error at
    // ..." starts at "parse error". This handler must come before the general one, which would
    // also match and keep the prefix.
    auto pos = text.find("] ");
    return std::unexpected(pos == std::string::npos ? text : text.substr(pos + 2));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace ambrisa::media
