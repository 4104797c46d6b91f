// Four-colour bilinear demosaicing: every pixel takes its own sample and the
// means of its lower, right and lower-right neighbours' colours.
#include <algorithm>

#include "demosaic_common.hpp"
#include "pixel_build.hpp"

namespace ambrisa::raw {

using namespace demosaic_detail;

namespace {

using InteriorRow = void (*)(const float*, std::size_t, const std::uint8_t*, const std::uint8_t*, std::size_t,
                             const std::uint8_t*, float*);

// One interior row (1 .. W-2) of the output: each pixel's own sample and the
// vertical, horizontal and diagonal means, each put in the channel of the
// colour of the site it stands for. `s` is the row's first sample (the rows
// above and below lie W samples away); `c` and `c_below` are the pattern rows
// of this row and the next, `period` (at most 48) their length. The means are
// formed a block at a time, where the arithmetic runs in vector lanes, then
// put in their channels in the rule's order (a later value wins a channel).
[[gnu::always_inline]] inline void interior_row_body(const float* __restrict s, std::size_t W, const std::uint8_t* c,
                                                     const std::uint8_t* c_below, std::size_t period,
                                                     const std::uint8_t* map, float* __restrict out) {
  std::uint8_t own_ch[48], vert_ch[48], horz_ch[48], diag_ch[48];
  for (std::size_t k = 0; k < period; ++k) {
    const std::size_t right = k + 1 == period ? 0 : k + 1;
    own_ch[k] = map[c[k]];
    vert_ch[k] = map[c_below[k]];
    horz_ch[k] = map[c[right]];
    diag_ch[k] = map[c_below[right]];
  }
  const float* up = s - W;
  const float* down = s + W;
  constexpr std::size_t kBlock = 256;
  float own[kBlock], vert[kBlock], horz[kBlock], diag[kBlock];
  for (std::size_t x0 = 1; x0 + 1 < W; x0 += kBlock) {
    const std::size_t n = std::min(kBlock, W - 1 - x0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t x = x0 + i;
      own[i] = s[x];
      vert[i] = (up[x] + down[x]) * 0.5f;
      horz[i] = (s[x - 1] + s[x + 1]) * 0.5f;
      diag[i] = (up[x + 1] + up[x - 1] + down[x - 1] + down[x + 1]) * 0.25f;
    }
    std::size_t k = x0 % period;
    for (std::size_t i = 0; i < n; ++i) {
      float* px = out + 4 * (x0 + i);
      px[own_ch[k]] = own[i];
      px[vert_ch[k]] = vert[i];
      px[horz_ch[k]] = horz[i];
      px[diag_ch[k]] = diag[i];
      k = k + 1 == period ? 0 : k + 1;
    }
  }
}

void interior_row_portable(const float* s, std::size_t W, const std::uint8_t* c, const std::uint8_t* c_below,
                           std::size_t period, const std::uint8_t* map, float* out) {
  interior_row_body(s, W, c, c_below, period, map, out);
}
AMBRISA_RAW_AVX2_BUILD void interior_row_avx2(const float* s, std::size_t W, const std::uint8_t* c,
                                              const std::uint8_t* c_below, std::size_t period, const std::uint8_t* map,
                                              float* out) {
  interior_row_body(s, W, c, c_below, period, map, out);
}

}  // namespace

RawResult<FourArray> demosaic_bilinear_4ch(const PixelArrayF32& mosaic, const CFA& cfa,
                                           std::span<const std::uint8_t> colors, const Rect& region, PixelBuild build) {
  if (colors.size() != 4) {
    return std::unexpected(RawDecodeError::failed("Demosaic for 4 channels needs 4 color planes, but " +
                                                  std::to_string(colors.size()) + " given"));
  }
  if (!region_inside(mosaic, region)) return std::unexpected(outside_error(region));
  if (cfa.width > 48) {
    return std::unexpected(RawDecodeError::failed("A colour filter pattern " + std::to_string(cfa.width) +
                                                  " sites wide cannot be demosaiced; at most 48 are supported."));
  }
  const Colors shifted(cfa, region);
  const auto map = channel_map(colors);
  for (std::size_t y = 0; y < shifted.cfa.height; ++y) {
    for (std::size_t x = 0; x < shifted.cfa.width; ++x) {
      if (map[shifted.at(y, x)] == 255) {
        return std::unexpected(RawDecodeError::failed("The pattern colour " + std::to_string(shifted.at(y, x)) +
                                                      " is not among the plane colours."));
      }
    }
  }
  const PixelArrayF32 s = cut_region(mosaic, region);
  const std::size_t W = region.width, H = region.height;
  FourArray out = FourArray::zeros(W, H);
  // A region below 2 x 2 has no neighbourhood: each pixel keeps its own sample.
  if (W < 2 || H < 2) {
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) out.at(y, x)[map[shifted.at(y, x)]] = s.at(y, x);
    }
    return out;
  }
  const auto S = [&](std::size_t y, std::size_t x) { return s.data[y * W + x]; };
  const auto put = [&](std::size_t y, std::size_t x, std::size_t sy, std::size_t sx, float value) {
    out.at(y, x)[map[shifted.at(sy, sx)]] = value;
  };
  const auto corner = [&](std::size_t y, std::size_t x, std::size_t y2, std::size_t x2) {
    put(y, x, y, x, S(y, x));
    put(y, x, y, x2, S(y, x2));
    put(y, x, y2, x, S(y2, x));
    put(y, x, y2, x2, S(y2, x2));
  };
  corner(0, 0, 1, 1);
  corner(0, W - 1, 1, W - 2);
  corner(H - 1, 0, H - 2, 1);
  corner(H - 1, W - 1, H - 2, W - 2);
  if (W > 2) {
    for (const auto& [e, n] : {std::pair{std::size_t{0}, std::size_t{1}}, std::pair{H - 1, H - 2}}) {
      for (std::size_t x = 1; x + 1 < W; ++x) {
        put(e, x, e, x, S(e, x));
        put(e, x, e, x + 1, (S(e, x - 1) + S(e, x + 1)) * 0.5f);
        put(e, x, n, x, S(n, x));
        put(e, x, n, x + 1, (S(n, x - 1) + S(n, x + 1)) * 0.5f);
      }
    }
  }
  if (H > 2) {
    for (const auto& [e, n] : {std::pair{std::size_t{0}, std::size_t{1}}, std::pair{W - 1, W - 2}}) {
      for (std::size_t y = 1; y + 1 < H; ++y) {
        put(y, e, y, e, S(y, e));
        put(y, e, y + 1, e, (S(y - 1, e) + S(y + 1, e)) * 0.5f);
        put(y, e, y, n, S(y, n));
        put(y, e, y + 1, n, (S(y - 1, n) + S(y + 1, n)) * 0.5f);
      }
    }
  }
  if (W > 2 && H > 2) {
    const InteriorRow row = pixel_build_detail::pick<InteriorRow>(build, interior_row_portable, interior_row_avx2);
    tbb::parallel_for(std::size_t{1}, H - 1, [&](std::size_t y) {
      const std::uint8_t* c = shifted.cfa.pattern.data() + (y % shifted.cfa.height) * shifted.cfa.width;
      const std::uint8_t* c_below = shifted.cfa.pattern.data() + ((y + 1) % shifted.cfa.height) * shifted.cfa.width;
      row(s.data.data() + y * W, W, c, c_below, shifted.cfa.width, map.data(), out.data[y * W].data());
    });
  }
  return out;
}

}  // namespace ambrisa::raw
