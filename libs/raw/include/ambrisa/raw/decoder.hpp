#pragma once
// The decoder interface every RAW format implements, and the dispatch that
// recognises a file and builds its decoder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/image.hpp"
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

// Exposure record read from EXIF directories; every field may be absent.
struct Exif {
  std::optional<std::string> make, model, software, artist, copyright, lens_make, lens_model, serial_number,
      date_time_original, create_date, modify_date;
  std::optional<std::uint16_t> orientation, iso_speed, exposure_program, metering_mode, flash;
  std::optional<Rational> exposure_time, fnumber, focal_length;
  std::optional<SRational> exposure_bias;
  std::optional<std::vector<Rational>> lens_spec;
  std::optional<double> gps_latitude, gps_longitude, gps_altitude;
};

struct RawMetadata {
  Exif exif;
  std::string make;   // the camera's clean make
  std::string model;  // the camera's clean model
};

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
