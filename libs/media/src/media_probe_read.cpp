/*
 * Turns JSON text into a MediaProbe, accepting either an object with named fields or an array of
 * 22 values in fixed order. read_media_probe parses the text and passes each value to read_field,
 * which picks the converter for that position. Converters report bad input by throwing Failure,
 * and read_media_probe catches it, so callers only see an error string and never a half filled
 * probe.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "ambrisa/media/probe.hpp"

namespace ambrisa::media {

namespace {

using Json = nlohmann::json;

// Not derived from std::exception, which is why read_media_probe has a handler of its own for it.
struct Failure {
  std::string message;
};

template <class T>
T integer(const Json& value, const char* key) {
  // Floating-point values are refused even when whole, so 3.0 is a type error.
  bool integral = value.is_number_integer() || value.is_number_unsigned();
  if (!integral) throw Failure{std::string("invalid type for `") + key + "`: expected an integer, received " + value.dump()};
  // The parser stores non-negative numbers as unsigned, so values above the signed 64-bit maximum
  // are compared without conversion. For a 16-bit target 70000 fails here, as the maximum is
  // 65535.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw Failure{std::string("invalid value for `") + key + "`: " + value.dump() + " is out of range"};
    }
    return static_cast<T>(v);
  }
  auto v = value.get<std::int64_t>();
  // Mostly for negative numbers: -1 fails for an unsigned target, whose minimum is 0, while -18000
  // passes for a 32-bit signed one. The `v > 0` test comes first because a negative value cast to
  // unsigned would become huge and be refused.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    throw Failure{std::string("invalid value for `") + key + "`: " + value.dump() + " is out of range"};
  }
  return static_cast<T>(v);
}

std::string text(const Json& value, const char* key) {
  if (!value.is_string()) throw Failure{std::string("invalid type for `") + key + "`: expected a string, received " + value.dump()};
  return value.get<std::string>();
}

double real(const Json& value, const char* key) {
  // Integers count as numbers here, so both 4 and 4.0 are accepted.
  if (!value.is_number()) throw Failure{std::string("invalid type for `") + key + "`: expected a number, received " + value.dump()};
  return value.get<double>();
}

UtcInstant instant(const Json& value, const char* key) {
  auto t = text(value, key);
  auto parsed = parse_rfc3339_instant(t);
  if (!parsed) throw Failure{std::string("invalid value for `") + key + "`: not an RFC 3339 instant: " + t};
  return *parsed;
}

MediaKind kind_of(const Json& value) {
  std::string name;
  // A kind may be a plain string or an object with one member whose value is null, so "video" and
  // {"video": null} mean the same.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    throw Failure{"invalid type for `kind`: expected a variant name, received " + value.dump()};
  }
  if (auto kind = media_kind_from_text(name)) return *kind;
  throw Failure{"unknown variant `" + name + "`, expected one of `image`, `video`, `live_zevir`, `raw_image`"};
}

PixelSize pixel_size_of(const Json& value) {
  // The array form is width first, then height, as in [1920, 1080].
  if (value.is_array()) {
    if (value.size() != 2) throw Failure{"invalid length " + std::to_string(value.size()) + " for `pixel_size`, expected 2"};
    return PixelSize{integer<std::uint32_t>(value[0], "width"), integer<std::uint32_t>(value[1], "height")};
  }
  if (!value.is_object()) throw Failure{"invalid type for `pixel_size`: expected struct PixelSize"};
  // Must precede the lookups below: indexing a const JSON object with a missing key is undefined
  // behaviour, not an error.
  if (!value.contains("width")) throw Failure{"missing field `width`"};
  if (!value.contains("height")) throw Failure{"missing field `height`"};
  return PixelSize{integer<std::uint32_t>(value["width"], "width"), integer<std::uint32_t>(value["height"], "height")};
}

// The order is part of the format. An entry's index is its position in the array form and its case
// number in read_field, so an insertion or move has to be made in both places, along with the
// count of 22.
constexpr const char* kKeys[22] = {"kind",          "mime_type",    "pixel_size",  "duration_millis",
                                   "orientation",   "captured_at",  "created_at",  "captured_local",
                                   "captured_offset_seconds", "captured_source_tag", "latitude", "longitude",
                                   "camera_make",   "camera_model", "lens_make",   "lens_model",
                                   "iso",           "f_number",     "focal_length_mm", "video_codec",
                                   "video_pixel_format", "video_bitrate"};

void read_field(MediaProbe& p, int index, const Json& v) {
  const char* key = kKeys[index];
  // Null means "not set" and leaves the field at its default. The first two, kind and mime_type,
  // are required, so null reaches their converters and fails as a wrong type.
  if (index >= 2 && v.is_null()) return;
  switch (index) {
    case 0: p.kind = kind_of(v); break;
    case 1: p.mime_type = text(v, key); break;
    case 2: p.pixel_size = pixel_size_of(v); break;
    case 3: p.duration_millis = integer<std::uint64_t>(v, key); break;
    case 4: p.orientation = integer<std::uint16_t>(v, key); break;
    case 5: p.captured_at = instant(v, key); break;
    case 6: p.created_at = instant(v, key); break;
    case 7: p.captured_local = text(v, key); break;
    case 8: p.captured_offset_seconds = integer<std::int32_t>(v, key); break;
    case 9: p.captured_source_tag = text(v, key); break;
    case 10: p.latitude = real(v, key); break;
    case 11: p.longitude = real(v, key); break;
    case 12: p.camera_make = text(v, key); break;
    case 13: p.camera_model = text(v, key); break;
    case 14: p.lens_make = text(v, key); break;
    case 15: p.lens_model = text(v, key); break;
    case 16: p.iso = integer<std::uint32_t>(v, key); break;
    case 17: p.f_number = real(v, key); break;
    case 18: p.focal_length_mm = real(v, key); break;
    case 19: p.video_codec = text(v, key); break;
    case 20: p.video_pixel_format = text(v, key); break;
    case 21: p.video_bitrate = integer<std::uint64_t>(v, key); break;
    default: break;
  }
}

}  // namespace

std::expected<MediaProbe, std::string> read_media_probe(std::string_view json) {
  try {
    Json doc = Json::parse(json.begin(), json.end());
    MediaProbe probe;
    if (doc.is_array()) {
      // The array form has no names to match by, so a missing or extra value would make positions
      // unreliable; the length must be exact.
      if (doc.size() != 22) return std::unexpected("invalid length " + std::to_string(doc.size()) + ", expected 22 values");
      for (int i = 0; i < 22; ++i) read_field(probe, i, doc[static_cast<std::size_t>(i)]);
      return probe;
    }
    if (!doc.is_object()) return std::unexpected("invalid type: " + std::string(doc.type_name()) + ", expected struct MediaProbe");
    for (int i = 0; i < 22; ++i) {
      auto it = doc.find(kKeys[i]);
      // Absent fields keep their defaults, and keys outside kKeys are ignored.
      if (it != doc.end()) read_field(probe, i, *it);
    }
    // Tested after the loop, so a badly typed field that is present is reported before a missing
    // required one.
    if (!doc.contains("kind")) return std::unexpected(std::string("missing field `kind`"));
    if (!doc.contains("mime_type")) return std::unexpected(std::string("missing field `mime_type`"));
    return probe;
  } catch (const Failure& f) {
    return std::unexpected(f.message);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace ambrisa::media
