// Lossless JPEG streams: markers, Huffman tables and the frame decode, with
// the output bounded the way the tile decoder bounds it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decompress/ljpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ambrisa::raw;
  auto stream = parse_ljpeg({data, size});
  if (!stream) return 0;
  const std::size_t values = std::size_t{stream->sof.width} * stream->sof.cps * stream->sof.height;
  if (values > (std::size_t{1} << 22)) return 0;
  std::vector<std::uint16_t> out(values);
  (void)ljpeg_decode_frame(*stream, out);
  // Subsampled frames also go through the Sony luma chain.
  (void)ljpeg_decode_frame(*stream, out, LjpegLumaChain::Sony);
  return 0;
}
