#pragma once
// The decoder interface every RAW format implements, and the dispatch that
// recognises a file and builds its decoder.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/image.hpp"
#include "ambrisa/raw/lens.hpp"
#include "ambrisa/raw/source.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

enum class RawFormatKind : std::uint8_t {
  Nkd = 0, Cr2 = 1, Cr3 = 2, Crw = 3, Nef = 4, Arw = 5, Raf = 6, Rw2 = 7, Ari = 8, Dng = 9,
  Dcr = 10, Dcs = 11, Erf = 12, Iiq = 13, Kdc = 14, Mef = 15, Mos = 16, Mrw = 17, Orf = 19,
  Pef = 20, Qtk = 21, Srw = 22, Tfr = 23, X3f = 24,
};

struct RawDecodeParams {
  std::uint64_t image_index = 0;
};

// A decoded embedded rendition: grey or RGB, channels interleaved, rows top
// to bottom, in 8-bit, 16-bit or 32-bit float samples.
struct RasterImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;
};

// The GPS directory's values, each kept as stored; every field may be absent.
struct ExifGps {
  std::optional<std::array<std::uint8_t, 4>> gps_version_id;
  std::optional<std::string> gps_latitude_ref, gps_longitude_ref, gps_satellites, gps_status, gps_measure_mode,
      gps_speed_ref, gps_track_ref, gps_img_direction_ref, gps_map_datum, gps_dest_latitude_ref,
      gps_dest_longitude_ref, gps_dest_bearing_ref, gps_dest_distance_ref, gps_date_stamp;
  std::optional<std::array<Rational, 3>> gps_latitude, gps_longitude, gps_time_stamp, gps_dest_latitude,
      gps_dest_longitude;
  std::optional<std::uint8_t> gps_altitude_ref;
  std::optional<Rational> gps_altitude, gps_dop, gps_speed, gps_track, gps_img_direction, gps_dest_bearing,
      gps_dest_distance, gps_h_positioning_error;
  std::optional<std::vector<std::uint8_t>> gps_processing_method, gps_area_information;
  std::optional<std::uint16_t> gps_differential;
};

// The shooting record of a file, from its first directory, then its EXIF
// directories, then its GPS directory (a later value replaces an earlier
// one). Every field may be absent. The lens fields are not read from tags:
// they come from a lens description. Make, model and software are kept from
// the first directory for the decoders that name the camera from them.
struct Exif {
  std::optional<std::string> make, model, software;
  std::optional<std::uint16_t> orientation, exposure_program, iso_speed_ratings, sensitivity_type, metering_mode,
      light_source, flash, color_space, exposure_mode, white_balance, scene_capture_type, subject_distance_range;
  std::optional<std::uint32_t> recommended_exposure_index, iso_speed, image_number;
  std::optional<std::string> modify_date, artist, copyright, date_time_original, create_date, offset_time,
      offset_time_original, offset_time_digitized, user_comment, sub_sec_time, sub_sec_time_original,
      sub_sec_time_digitized, owner_name, serial_number, lens_serial_number, lens_make, lens_model;
  std::optional<Rational> exposure_time, fnumber, aperture_value, max_aperture_value, subject_distance, focal_length,
      flash_energy;
  std::optional<SRational> shutter_speed_value, brightness_value, exposure_bias;
  std::optional<std::vector<std::int16_t>> timezone_offset;
  std::optional<std::array<Rational, 4>> lens_spec;
  std::optional<ExifGps> gps;
};

// Fills `exif` from one directory's TIFF and EXIF tags: each known tag of the
// type it must have replaces its field (a value without elements or strings
// clears it); tags of another type leave the field as it was.
void exif_fill_from_ifd(Exif& exif, const Ifd& ifd);
// The same for a GPS directory's tags 0 to 31; any of them, even of a wrong
// type, makes the GPS part present.
void exif_fill_gps_from_ifd(Exif& exif, const Ifd& gps);

struct RawMetadata {
  Exif exif;
  std::string make;   // the camera's clean make
  std::string model;  // the camera's clean model
  // The file's own 16-byte image identifier, where its format stores one.
  std::optional<std::array<std::uint8_t, 16>> unique_image_id;
  // The lens the lens database named for the file, if any.
  std::optional<LensDescription> lens;
};

// Sets the record's lens focal and aperture ranges (the four-number lens info),
// lens make and lens model from a lens description.
void exif_apply_lens(Exif& exif, const LensDescription& lens);
// The metadata record of a file: the EXIF block (with the lens applied when
// one is given), the camera's clean make and model, and the lens.
RawMetadata new_raw_metadata(const Camera& camera, Exif exif, std::optional<LensDescription> lens);

class RawDecoder {
 public:
  virtual ~RawDecoder() = default;
  virtual RawResult<RawImage> decode_raw_image(const RawSource& source, const RawDecodeParams& params,
                                               bool dummy) const = 0;
  virtual RawResult<std::size_t> image_count() const { return 1; }
  virtual RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams& params) const = 0;
  virtual RawResult<std::optional<std::vector<std::uint8_t>>> xmp_packet(const RawSource&,
                                                                         const RawDecodeParams&) const {
    return std::nullopt;
  }
  virtual RawResult<std::optional<RasterImage>> thumbnail_image(const RawSource&, const RawDecodeParams&) const {
    return std::nullopt;
  }
  virtual RawResult<std::optional<RasterImage>> preview_image(const RawSource&, const RawDecodeParams&) const {
    return std::nullopt;
  }
  virtual RawResult<std::optional<RasterImage>> full_image(const RawSource&, const RawDecodeParams&) const {
    return std::nullopt;
  }
  virtual RawResult<std::optional<std::shared_ptr<const Ifd>>> ifd_of_kind(std::uint8_t) const { return std::nullopt; }
  virtual RawFormatKind format_kind() const = 0;
};

RawResult<std::unique_ptr<RawDecoder>> select_raw_decoder(const CameraDatabase& db, const RawSource& source);
// The library's entry: builds the camera database once, then dispatches.
RawResult<std::unique_ptr<RawDecoder>> decode_raw_file(const RawSource& source);

}  // namespace ambrisa::raw
