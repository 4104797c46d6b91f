// Recognises a RAW file by signature, container and make, and builds its
// decoder. A constructor's failure is the dispatch's answer: no other format
// is tried after it.
#include <cstring>

#include "../bmff/bmff.hpp"
#include "../jfif/jfif.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

// Picks one decoder for a file by running checks from the most specific to the least: leading
// signatures, a JPEG with an EXIF record, ISO base media, TIFF tags, and finally the file size.
// The order matters because the first match returns. Parsed containers are moved into the chosen
// constructor, so nothing after that point may use them. Within TIFF, the make gives a format
// kind, and the kind gives a constructor.
DecoderResult new_cr3_decoder(const RawSource& source, Bmff bmff, const CameraDatabase& db);

namespace {

// The size test comes first so that memcmp never reads past the end: "HEAPCCDR" at 6 needs at
// least 14 bytes.
bool starts_with(std::span<const std::uint8_t> d, std::size_t at, std::string_view s) {
  return d.size() >= at + s.size() && std::memcmp(d.data() + at, s.data(), s.size()) == 0;
}

struct Signature {
  std::size_t at;
  std::string_view bytes;
  RawFormatKind kind;
};

struct MakeRow {
  std::string_view make;
  RawFormatKind kind;
};
// Makes are compared whole and case-sensitively, so spelling decides the format: "KODAK" leads to
// Dcs but "Kodak" to Dcr. A new spelling of a known make needs its own row.
constexpr MakeRow kMakes[] = {
    {"Leaf", RawFormatKind::Iiq},
    {"SONY", RawFormatKind::Arw},
    {"Canon", RawFormatKind::Cr2},
    {"KODAK", RawFormatKind::Dcs},
    {"Kodak", RawFormatKind::Dcr},
    {"LEICA", RawFormatKind::Rw2},
    {"NIKON", RawFormatKind::Nef},
    {"Nikon", RawFormatKind::Nef},
    {"NIKON CORPORATION", RawFormatKind::Nef},
    {"PENTAX", RawFormatKind::Pef},
    {"PENTAX Corporation", RawFormatKind::Pef},
    {"RICOH IMAGING COMPANY, LTD.", RawFormatKind::Pef},
    {"SAMSUNG", RawFormatKind::Srw},
    {"FUJIFILM", RawFormatKind::Raf},
    {"Phase One", RawFormatKind::Iiq},
    {"Phase One A/S", RawFormatKind::Iiq},
    {"Panasonic", RawFormatKind::Rw2},
    {"LEICA CAMERA AG", RawFormatKind::Rw2},
    {"Hasselblad", RawFormatKind::Tfr},
    {"SEIKO EPSON CORP.", RawFormatKind::Erf},
    {"Mamiya-OP Co.,Ltd.", RawFormatKind::Mef},
    {"OLYMPUS CORPORATION", RawFormatKind::Orf},
    {"OLYMPUS IMAGING CORP.", RawFormatKind::Orf},
    {"OLYMPUS OPTICAL CO.,LTD", RawFormatKind::Orf},
    {"OM Digital Solutions", RawFormatKind::Orf},
    {"EASTMAN KODAK COMPANY", RawFormatKind::Kdc},
    {"Eastman Kodak Company", RawFormatKind::Kdc},
};

// Makes with a decoder of their own; the others get the camera decoder.
using TiffConstructor = DecoderResult (*)(const RawSource&, TiffFile, const CameraDatabase&);
struct TiffConstructorRow {
  RawFormatKind kind;
  TiffConstructor construct;
};
constexpr TiffConstructorRow kTiffConstructors[] = {
    {RawFormatKind::Orf, new_orf_decoder},
    {RawFormatKind::Dcs, new_dcs_decoder},
    {RawFormatKind::Erf, new_erf_decoder},
    {RawFormatKind::Mef, new_mef_decoder},
    {RawFormatKind::Kdc, new_kdc_decoder},
    {RawFormatKind::Dcr, new_dcr_decoder},
    {RawFormatKind::Rw2, new_rw2_decoder},
    {RawFormatKind::Mos, new_mos_decoder},
};

// A kind without a row in the table falls through to the general constructor, which is also told
// the kind. The TIFF is moved only on the path that returns.
DecoderResult new_tiff_decoder(RawFormatKind kind, const RawSource& source, TiffFile tiff, const CameraDatabase& db) {
  for (const auto& row : kTiffConstructors)
    if (row.kind == kind) return row.construct(source, std::move(tiff), db);
  return new_tiff_make_decoder(kind, source, std::move(tiff), db);
}

constexpr std::string_view kKonicaMinolta = "Konica Minolta Photo Imaging, Inc.";

}  // namespace

RawResult<std::unique_ptr<RawDecoder>> select_raw_decoder(const CameraDatabase& db, const RawSource& source) {
  const auto d = source.bytes();
  static constexpr std::uint8_t kMrw[] = {0x00, 0x4D, 0x52, 0x4D};
  if (d.size() >= 4 && std::memcmp(d.data(), kMrw, 4) == 0) return new_mrw_decoder(source, db);
  if (starts_with(d, 0, "FUJIFILM")) return new_raf_decoder(source, db);
  if (starts_with(d, 0, "ARRI")) return new_signature_decoder(RawFormatKind::Ari, source, db);
  if (starts_with(d, 0, "qktk") || starts_with(d, 0, "qktn")) return new_qtk_decoder(source, db);
  if (starts_with(d, 6, "HEAPCCDR")) return new_crw_decoder(source, db);
  static constexpr std::uint8_t kExif[] = {0xFF, 0xD8, 0xFF, 0xE1};
  if (d.size() >= 4 && std::memcmp(d.data(), kExif, 4) == 0) {
    // Once the four leading bytes match, a JFIF parse error ends the dispatch, unlike the ISO base
    // media and TIFF parses below, whose failures let the search go on.
    auto records = parse_jfif(d);
    if (!records) return std::unexpected(tiff_error_to_decoder_error(records.error()));
    for (auto& record : *records) {
      if (!record.exif) continue;
      const Entry* make = record.exif->ifds.front().get(271);
      if (make) {
        if (auto text = make->value.as_str(); text && *text == kKonicaMinolta) {
          // This moves from the vector being iterated, which works only because the function
          // returns here.
          return new_mrw_decoder_from_jfif(source, std::move(*records), db);
        }
      }
      // Only the first record with EXIF data is consulted. With another make, or none, the file
      // goes on to the later checks.
      break;
    }
  }
  if (starts_with(d, 0, "FOVb")) return new_signature_decoder(RawFormatKind::X3f, source, db);
  // ISO base media: a walk that fails only means the file is something else.
  if (auto bmff = read_bmff(d); bmff) return new_cr3_decoder(source, std::move(*bmff), db);

  if (auto tiff = parse_tiff(d); tiff) {
    // Tested before the make, because a DNG normally carries its camera's make and would otherwise
    // be sent to that maker's decoder.
    if (tiff_has_entry(*tiff, 50706)) return new_dng_decoder(std::move(*tiff), db);
    const Entry* model = tiff_get_entry(*tiff, 272);
    // This model is routed by name ahead of the make table, and straight to the general
    // constructor.
    if (model && model->value.first_string() == "DCS560C") {
      return new_tiff_make_decoder(RawFormatKind::Cr2, source, std::move(*tiff), db);
    }
    const Entry* make = tiff_get_entry(*tiff, 271);
    if (auto text = make ? make->value.as_str() : std::nullopt) {
      for (const auto& row : kMakes)
        if (row.make == *text) return new_tiff_decoder(row.kind, source, std::move(*tiff), db);
      // A readable make that is not in the table ends the search here, so such a file never
      // reaches the software or file size checks.
      return std::unexpected(RawDecodeError::unsupported("Couldn't find a decoder for make \"" + *text + "\"", *text,
                                                         model ? model->value.first_string().value_or("") : ""));
    }
    // Reached only when the make is absent or is not readable as a string.
    const Entry* software = tiff_get_entry(*tiff, 305);
    if (software && software->value.first_string() == "Camera Library") {
      return new_tiff_decoder(RawFormatKind::Mos, source, std::move(*tiff), db);
    }
  }
  // Headerless sensor dumps are known only by their length.
  if (const Camera* camera = cameras_by_size_get(db, source.size())) return new_nkd_decoder(*camera, db);
  // Also the answer for a TIFF that has no usable make and whose size matches no camera.
  return std::unexpected(RawDecodeError::unsupported("No decoder found"));
}

// Runs the same selection with the library's own camera database.
RawResult<std::unique_ptr<RawDecoder>> decode_raw_file(const RawSource& source) {
  return select_raw_decoder(camera_database(), source);
}

}  // namespace ambrisa::raw
