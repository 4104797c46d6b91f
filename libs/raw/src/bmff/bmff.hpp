#pragma once
// ISO base media files (CR3): the box walk, the movie box with its tracks'
// sample tables, and the Canon metadata TIFFs of the movie box.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
struct SampleTable {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<StscEntry> stsc;
  std::uint32_t sample_size = 0;
  std::vector<std::uint32_t> sample_sizes;
  std::vector<std::uint64_t> chunk_offsets;
};
struct Track {
  std::optional<SampleTable> stbl;
};

struct MoovBox {
  BoxHeader header;
  std::vector<Track> tracks;
  // The four Canon metadata TIFFs (CMT1..CMT4) in box order, when present.
  std::optional<std::array<TiffFile, 4>> canon_metadata;
};

struct Bmff {
  FtypBox ftyp;
  MoovBox moov;
  BoxHeader mdat;
  std::optional<BoxHeader> xmp;
  std::vector<BoxHeader> vendor_boxes;
};

BmffResult<Bmff> read_bmff(std::span<const std::uint8_t> file);
// The entry covering a 1-based sample number; nullopt for an empty table.
std::optional<StscEntry> stsc_entry_for_sample(const std::vector<StscEntry>& entries, std::uint32_t sample);

}  // namespace ambrisa::raw
