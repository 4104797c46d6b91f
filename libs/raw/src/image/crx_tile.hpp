#pragma once
// The text form of a CR3 (CRX) tile header, as the CRX decompressor logs it
// for every tile.
#include <cstdint>
#include <optional>
#include <string>

namespace ambrisa::raw {

struct CrxQuantisation {
  std::uint32_t qp_data_size = 0;
  std::uint16_t extra_size = 0;
  std::uint16_t terminator = 0;
};

struct CrxTileHeader {
  std::uint16_t tile = 0;
  std::uint16_t size = 0;
  std::uint64_t tile_size = 0;
  std::uint32_t flags = 0, counter = 0, tail_sign = 0;
  std::optional<CrxQuantisation> quantisation;
  bool top = false, left = false, bottom = false, right = false;
};

// Two lines: the numbers in lower-case hexadecimal with 0x, the quantisation
// record or "NONE", then the four edge flags.
std::string crx_tile_text(const CrxTileHeader& tile);

}  // namespace ambrisa::raw
