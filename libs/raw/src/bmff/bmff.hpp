#pragma once
// ISO base media files (CR3): the box walk, the movie box with its tracks'
// sample tables, and the Canon metadata TIFFs of the movie box.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../bits/endian.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

struct BmffError {
  bool io = false;
  std::string message;
  std::string text() const { return (io ? "Io(\"" : "Parse(\"") + message + "\")"; }
};
template <class T>
using BmffResult = std::expected<T, BmffError>;

using FourCC = std::array<std::uint8_t, 4>;
std::string fourcc_text(const FourCC& f);

struct BoxHeader {
  std::uint64_t size = 0;
  FourCC typ{};
  std::optional<std::array<std::uint8_t, 16>> uuid;
  std::uint64_t offset = 0;
  std::uint64_t header_len = 0;
  std::uint64_t end() const { return offset + size; }
};

struct FtypBox {
  BoxHeader header;
  FourCC major_brand{};
  std::uint32_t minor_version = 0;
  std::vector<FourCC> compatible_brands;
};

struct StscEntry {
  std::uint32_t first_chunk = 0, samples_per_chunk = 0, sample_description_index = 0, first_sample = 0;
};
// The sample entries of Canon's raw and timed-metadata tracks.
struct Cmp1Box {
  BoxHeader header;
  std::uint16_t unknown1 = 0, header_size = 0, version = 0, version_sub = 0;
  std::uint32_t f_width = 0, f_height = 0, tile_width = 0, tile_height = 0;
  std::uint8_t n_bits = 0, n_planes = 0, cfa_layout = 0, enc_type = 0, image_levels = 0;
  std::uint8_t has_tile_cols = 0, has_tile_rows = 0;
  std::uint32_t mdat_hdr_size = 0, ext_header = 0;
  std::uint8_t median_bits = 0;
};
struct JpegBox {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
};
struct HevcBox {
  BoxHeader header;
};
// The image-area rectangles: Small holds the crop and the sensor's extent,
// Big the crop, the left and top optical-black areas and the active area.
struct Iad1Small {
  std::uint16_t crop_left_offset = 0, crop_top_offset = 0, crop_right_offset = 0, crop_bottom_offset = 0;
  std::uint16_t sensor_x_start = 0, sensor_y_start = 0, sensor_x_end = 0, sensor_y_end = 0;
};
struct Iad1Big {
  std::uint16_t crop_left_offset = 0, crop_top_offset = 0, crop_right_offset = 0, crop_bottom_offset = 0;
  std::uint16_t lob_left_offset = 0, lob_top_offset = 0, lob_right_offset = 0, lob_bottom_offset = 0;
  std::uint16_t tob_left_offset = 0, tob_top_offset = 0, tob_right_offset = 0, tob_bottom_offset = 0;
  std::uint16_t active_area_left_offset = 0, active_area_top_offset = 0, active_area_right_offset = 0,
                active_area_bottom_offset = 0;
};
struct Iad1Box {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint16_t img_width = 0, img_height = 0, unknown1 = 0, image_type = 0, unknown2 = 0, unknown3 = 0;
  std::variant<Iad1Small, Iad1Big> iad1_type;
};
struct Cdi1Box {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  Iad1Box iad1;
};
struct CrawBox {
  BoxHeader header;
  std::array<std::uint8_t, 6> reserved{};
  std::uint16_t data_ref_index = 0;
  std::array<std::uint8_t, 16> unknown1{};
  std::uint16_t width = 0, height = 0;
  std::pair<std::uint16_t, std::uint16_t> x_resolution, y_resolution;  // integer part, fraction
  std::uint32_t unknown2 = 0;
  std::uint16_t unknown3 = 0;
  std::array<std::uint8_t, 32> compr_name{};
  std::uint16_t bit_depth = 0, unknown4 = 0, img_flags = 0, img_type = 0;
  std::optional<JpegBox> jpeg;
  std::optional<HevcBox> hevc;
  std::optional<Cmp1Box> cmp1;
  std::optional<Cdi1Box> cdi1;
};
struct CtmdRecord {
  std::uint8_t unknown1 = 0, unknown2 = 0;
  std::uint16_t rec_type = 0;
  std::uint32_t rec_size = 0;
};
struct CtmdBox {
  BoxHeader header;
  std::array<std::uint8_t, 6> reserved{};
  std::uint16_t data_ref_index = 0;
  std::uint32_t rec_count = 0;
  std::vector<CtmdRecord> records;
};
struct StsdBox {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::optional<CrawBox> craw;
  std::optional<CtmdBox> ctmd;
  std::vector<BoxHeader> other_entries;
};

struct SampleTable {
  std::optional<StsdBox> stsd;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<StscEntry> stsc;
  std::uint32_t sample_size = 0;
  std::vector<std::uint32_t> sample_sizes;
  std::optional<std::vector<std::uint64_t>> chunk_offsets;  // co64; stco is not read
  std::vector<BoxHeader> other_boxes;
};
// The media header (mdhd) and movie header (mvhd); version 0 stores the times
// and the duration in 32 bits, widened here.
struct MediaHeader {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t creation_time = 0, modification_time = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};
struct Track {
  std::optional<MediaHeader> mdhd;
  std::optional<SampleTable> stbl;
};
// Canon's table of tracks: per image kind, the track that holds it.
struct CcdtBox {
  BoxHeader header;
  std::uint64_t image_type = 0;
  std::uint32_t dual_pixel = 0, trak_index = 0;  // trak_index counts from 1
};
struct CctpBox {
  BoxHeader header;
  std::uint8_t version = 0;
  std::uint32_t flags = 0, unknown1 = 0, unknown2 = 0;
  std::vector<CcdtBox> ccdts;
};

struct MoovBox {
  BoxHeader header;
  std::vector<Track> tracks;
  std::optional<MediaHeader> mvhd;
  // The four Canon metadata TIFFs (CMT1..CMT4) in box order, when present.
  std::optional<std::array<TiffFile, 4>> canon_metadata;
  std::optional<CctpBox> cctp;
};

struct Bmff {
  FtypBox ftyp;
  MoovBox moov;
  BoxHeader mdat;
  std::optional<BoxHeader> xmp;
  std::vector<BoxHeader> vendor_boxes;
};

BmffResult<Bmff> read_bmff(std::span<const std::uint8_t> file);
// The sample entries, each read with the cursor just after its box header and
// left at the box's end.
BmffResult<CrawBox> read_craw_box(EndianCursor& cur, const BoxHeader& header);
BmffResult<Cmp1Box> read_cmp1_box(EndianCursor& cur, const BoxHeader& header);
BmffResult<JpegBox> read_jpeg_box(EndianCursor& cur, const BoxHeader& header);
BmffResult<Cdi1Box> read_cdi1_box(EndianCursor& cur, const BoxHeader& header);
BmffResult<CtmdBox> read_ctmd_box(EndianCursor& cur, const BoxHeader& header);
// The file position and length of a 1-based sample; nullopt without co64, for
// sample 0, or where the tables do not reach the sample.
std::optional<std::pair<std::uint64_t, std::uint64_t>> sample_location(const SampleTable& table, std::uint32_t sample);
// The entry covering a 1-based sample number; nullopt for an empty table.
std::optional<StscEntry> stsc_entry_for_sample(const std::vector<StscEntry>& entries, std::uint32_t sample);

}  // namespace ambrisa::raw
