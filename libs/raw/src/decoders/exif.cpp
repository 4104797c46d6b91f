// The EXIF record: one descriptor row per field (tag, the TIFF type it must
// have, the member it fills), read by one loop per directory kind.
#include <algorithm>
#include <variant>

#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

namespace {

// AsStored keeps the string exactly as the value holds it, while Trimmed passes it through
// trim_unicode first. A Text rule that names neither gets AsStored.
enum class TextRule { AsStored, Trimmed };

template <class Record>
struct Text {
  std::optional<std::string> Record::* member;
  TextRule rule = TextRule::AsStored;
};
// The first element of a value of type T.
template <class Record, class T>
struct First {
  std::optional<T> Record::* member;
};
// Exactly N elements of type T, or absent.
template <class Record, class T, std::size_t N>
struct Exactly {
  std::optional<std::array<T, N>> Record::* member;
};
// Every element of type T (the UNDEFINED bytes of the GPS text fields are T = std::byte).
template <class Record, class T, class Stored>
struct All {
  std::optional<std::vector<Stored>> Record::* member;
};

// The variant lists the rule types a table may use, and fill() visits it to reach the matching
// apply() overload. A rule type added to the list needs its own overload, or the visit does not
// compile.
template <class Record, class... Rules>
struct Row {
  std::uint16_t tag;
  std::variant<Rules...> rule;
};

// The apply() overloads share one contract. A value of another type than the rule names leaves the
// member as it was, and a value of the right type but without usable content sets it to nullopt. A
// usable value overwrites whatever an earlier directory stored.
template <class Record>
void apply(Record& r, const TiffValue& value, const Text<Record>& rule) {
  const auto* ascii = std::get_if<TiffAscii>(&value.v);
  if (!ascii) return;
  if (ascii->strings.empty()) {
    r.*rule.member = std::nullopt;
    return;
  }
  // An ASCII value can hold several strings; the first one is taken and the rest are dropped.
  r.*rule.member = rule.rule == TextRule::Trimmed ? trim_unicode(ascii->strings.front()) : ascii->strings.front();
}

// The type match is exact, with no widening between integer sizes. Tag 34866 asks for
// std::uint32_t, so a file that stores it as 16-bit numbers leaves recommended_exposure_index
// untouched.
template <class Record, class T>
void apply(Record& r, const TiffValue& value, const First<Record, T>& rule) {
  const auto* v = std::get_if<std::vector<T>>(&value.v);
  if (!v) return;
  r.*rule.member = v->empty() ? std::nullopt : std::optional<T>(v->front());
}

template <class Record, class T, std::size_t N>
void apply(Record& r, const TiffValue& value, const Exactly<Record, T, N>& rule) {
  const auto* v = std::get_if<std::vector<T>>(&value.v);
  if (!v) return;
  // A wrong count clears the member instead of filling part of it: a gps_latitude with two
  // rationals ends as nullopt, not as a triple padded with a zero.
  if (v->size() != N) {
    r.*rule.member = std::nullopt;
    return;
  }
  std::array<T, N> a{};
  std::copy(v->begin(), v->end(), a.begin());
  r.*rule.member = a;
}

template <class Record, class T, class Stored>
void apply(Record& r, const TiffValue& value, const All<Record, T, Stored>& rule) {
  const auto* v = std::get_if<std::vector<T>>(&value.v);
  if (!v) return;
  if (v->empty()) {
    r.*rule.member = std::nullopt;
    return;
  }
  std::vector<Stored> out;
  out.reserve(v->size());
  for (const auto& x : *v) {
    // std::byte does not convert to a number implicitly, so it goes through std::to_integer; the
    // other element types take a plain cast.
    if constexpr (std::is_same_v<T, std::byte>) {
      out.push_back(std::to_integer<Stored>(x));
    } else {
      out.push_back(static_cast<Stored>(x));
    }
  }
  r.*rule.member = std::move(out);
}

using E = Exif;
using ExifRow = Row<E, Text<E>, First<E, std::uint16_t>, First<E, std::uint32_t>, First<E, Rational>,
                    First<E, SRational>, All<E, std::int16_t, std::int16_t>>;
constexpr auto kTrim = TextRule::Trimmed;

// By tag number. Make, Model and Software keep their trailing white space
// trimmed, as the camera lookup reads them.
const ExifRow kExifRows[] = {
    {271, Text<E>{&E::make, kTrim}},
    {272, Text<E>{&E::model, kTrim}},
    {274, First<E, std::uint16_t>{&E::orientation}},
    {305, Text<E>{&E::software, kTrim}},
    {306, Text<E>{&E::modify_date}},
    {315, Text<E>{&E::artist, kTrim}},
    {33432, Text<E>{&E::copyright, kTrim}},
    {33434, First<E, Rational>{&E::exposure_time}},
    {33437, First<E, Rational>{&E::fnumber}},
    {34850, First<E, std::uint16_t>{&E::exposure_program}},
    {34855, First<E, std::uint16_t>{&E::iso_speed_ratings}},
    {34858, All<E, std::int16_t, std::int16_t>{&E::timezone_offset}},
    {34864, First<E, std::uint16_t>{&E::sensitivity_type}},
    {34866, First<E, std::uint32_t>{&E::recommended_exposure_index}},
    {34867, First<E, std::uint32_t>{&E::iso_speed}},
    {36867, Text<E>{&E::date_time_original}},
    {36868, Text<E>{&E::create_date}},
    {36880, Text<E>{&E::offset_time}},
    {36881, Text<E>{&E::offset_time_original}},
    {36882, Text<E>{&E::offset_time_digitized}},
    {37377, First<E, SRational>{&E::shutter_speed_value}},
    {37378, First<E, Rational>{&E::aperture_value}},
    {37379, First<E, SRational>{&E::brightness_value}},
    {37380, First<E, SRational>{&E::exposure_bias}},
    {37381, First<E, Rational>{&E::max_aperture_value}},
    {37382, First<E, Rational>{&E::subject_distance}},
    {37383, First<E, std::uint16_t>{&E::metering_mode}},
    {37384, First<E, std::uint16_t>{&E::light_source}},
    {37385, First<E, std::uint16_t>{&E::flash}},
    {37386, First<E, Rational>{&E::focal_length}},
    {37387, First<E, Rational>{&E::flash_energy}},
    {37393, First<E, std::uint32_t>{&E::image_number}},
    {37510, Text<E>{&E::user_comment, kTrim}},
    {37520, Text<E>{&E::sub_sec_time}},
    {37521, Text<E>{&E::sub_sec_time_original}},
    {37522, Text<E>{&E::sub_sec_time_digitized}},
    {40961, First<E, std::uint16_t>{&E::color_space}},
    {41986, First<E, std::uint16_t>{&E::exposure_mode}},
    {41987, First<E, std::uint16_t>{&E::white_balance}},
    {41990, First<E, std::uint16_t>{&E::scene_capture_type}},
    {41996, First<E, std::uint16_t>{&E::subject_distance_range}},
    {42032, Text<E>{&E::owner_name, kTrim}},
    {42033, Text<E>{&E::serial_number, kTrim}},
    {42037, Text<E>{&E::lens_serial_number, kTrim}},
};

using G = ExifGps;
using GpsRow = Row<G, Text<G>, First<G, std::uint8_t>, First<G, std::uint16_t>, First<G, Rational>,
                   Exactly<G, std::uint8_t, 4>, Exactly<G, Rational, 3>, All<G, std::byte, std::uint8_t>>;

// One row for each tag from 0 to 31. exif_fill_gps_from_ifd() relies on that upper end to
// recognise a GPS directory, so keep its limit of 32 in step with the last row.
const GpsRow kGpsRows[] = {
    {0, Exactly<G, std::uint8_t, 4>{&G::gps_version_id}},
    {1, Text<G>{&G::gps_latitude_ref}},
    {2, Exactly<G, Rational, 3>{&G::gps_latitude}},
    {3, Text<G>{&G::gps_longitude_ref}},
    {4, Exactly<G, Rational, 3>{&G::gps_longitude}},
    {5, First<G, std::uint8_t>{&G::gps_altitude_ref}},
    {6, First<G, Rational>{&G::gps_altitude}},
    {7, Exactly<G, Rational, 3>{&G::gps_time_stamp}},
    {8, Text<G>{&G::gps_satellites}},
    {9, Text<G>{&G::gps_status}},
    {10, Text<G>{&G::gps_measure_mode}},
    {11, First<G, Rational>{&G::gps_dop}},
    {12, Text<G>{&G::gps_speed_ref}},
    {13, First<G, Rational>{&G::gps_speed}},
    {14, Text<G>{&G::gps_track_ref}},
    {15, First<G, Rational>{&G::gps_track}},
    {16, Text<G>{&G::gps_img_direction_ref}},
    {17, First<G, Rational>{&G::gps_img_direction}},
    {18, Text<G>{&G::gps_map_datum}},
    {19, Text<G>{&G::gps_dest_latitude_ref}},
    {20, Exactly<G, Rational, 3>{&G::gps_dest_latitude}},
    {21, Text<G>{&G::gps_dest_longitude_ref}},
    {22, Exactly<G, Rational, 3>{&G::gps_dest_longitude}},
    {23, Text<G>{&G::gps_dest_bearing_ref}},
    {24, First<G, Rational>{&G::gps_dest_bearing}},
    {25, Text<G>{&G::gps_dest_distance_ref}},
    {26, First<G, Rational>{&G::gps_dest_distance}},
    {27, All<G, std::byte, std::uint8_t>{&G::gps_processing_method}},
    {28, All<G, std::byte, std::uint8_t>{&G::gps_area_information}},
    {29, Text<G>{&G::gps_date_stamp}},
    {30, First<G, std::uint16_t>{&G::gps_differential}},
    {31, First<G, Rational>{&G::gps_h_positioning_error}},
};

// The loop walks the table, not the directory, so entries whose tag has no row are ignored and a
// row whose tag is absent leaves its member alone. N is deduced from the array, so a new row needs
// no count changed.
template <class Record, class RowT, std::size_t N>
void fill(Record& record, const Ifd& ifd, const RowT (&rows)[N]) {
  for (const auto& row : rows) {
    const Entry* e = ifd.get(row.tag);
    if (!e) continue;
    std::visit([&](const auto& rule) { apply(record, e->value, rule); }, row.rule);
  }
}

}  // namespace

// Can be called for several directories on the same record: a call touches just the members whose
// tags it finds, so a later directory overrides an earlier one field by field.
void exif_fill_from_ifd(Exif& exif, const Ifd& ifd) { fill(exif, ifd, kExifRows); }

void exif_fill_gps_from_ifd(Exif& exif, const Ifd& gps) {
  // The first entry alone decides. A directory that begins with tag 2 is read; one that begins
  // with tag 271 is not taken for GPS data and is skipped. The test comes before emplace(), so a
  // rejected or empty directory does not leave an empty gps record behind.
  if (gps.entries.empty() || gps.entries.begin()->first >= 32) return;
  // An existing GPS record is kept, so a second directory adds to it instead of starting over.
  if (!exif.gps) exif.gps.emplace();
  fill(*exif.gps, gps, kGpsRows);
}

}  // namespace ambrisa::raw
