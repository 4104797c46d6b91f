// PPG demosaicing of RGB mosaics: a border pass of window means, a
// gradient-directed green pass, then colour-difference interpolation of red
// and blue at green sites and of the other colour at red and blue sites.
#include <cmath>

#include "demosaic_common.hpp"
#include "pixel_build.hpp"

namespace ambrisa::raw {

using namespace demosaic_detail;

// Judges the name alone: it must hold R, G and B at least once each and no other character. "RGGB"
// passes, while "RGBE" and lower-case letters fail.
bool is_rgb_pattern(const CFA& cfa) {
  if (cfa.name.empty()) return false;
  bool r = false, g = false, b = false;
  for (char c : cfa.name) {
    if (c == 'R') r = true;
    else if (c == 'G') g = true;
    else if (c == 'B') b = true;
    else return false;
  }
  return r && g && b;
}

// Each pixel gets its sample in the channel of its own colour and 0 in the others; a site with a
// colour index above 2 stays all 0. The region is not checked here, so it must already lie inside
// the mosaic.
RgbArray mosaic_to_rgb(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region) {
  const Colors colors(cfa, region);
  RgbArray out = RgbArray::zeros(region.width, region.height);
  tbb::parallel_for(std::size_t{0}, region.height, [&](std::size_t y) {
    const float* in = mosaic.data.data() + (region.y + y) * mosaic.width + region.x;
    for (std::size_t x = 0; x < region.width; ++x) {
      const std::uint8_t c = colors.at(y, x);
      if (c < 3) out.at(y, x)[c] = in[x];
    }
  });
  return out;
}

namespace {

// Estimates a colour between neighbours `a` and `b` from the greens there. If g lies strictly
// between ga and gb, the result divides a to b in the same ratio: g = 3, ga = 2, gb = 6, a = 10, b
// = 30 gives 15. Otherwise it is the mean plus half of g's distance from the mean green: g = 8, ga
// = 4, gb = 6, a = 10, b = 20 gives 16.5. The strict test also keeps gb - ga from being 0.
float transit(float g, float ga, float gb, float a, float b) {
  if ((ga < g && g < gb) || (ga > g && g > gb)) return a + (g - ga) * (b - a) / (gb - ga);
  return (a + b) * 0.5f + ((g + g) - ga - gb) * 0.25f;
}

using BorderPass = void (*)(RgbArray&, const Colors&);

// Pixels within 3 of an edge take the mean of each other colour's samples in
// their 3 x 3 window. It reads only own-colour channels and writes only the
// others, so the order of pixels does not change the result.
[[gnu::always_inline]] inline void border_pass_body(RgbArray& v, const Colors& colors) {
  const std::size_t w = v.width, h = v.height;
  for (std::size_t y = 0; y < h; ++y) {
    const bool edge_row = y < 3 || y + 3 >= h;
    for (std::size_t x = 0; x < w; ++x) {
      // Skips the interior of a middle row: with w = 10, x jumps from 3 to 7. The width of 3 must
      // match the margins of the later passes, which start at 3.
      if (!edge_row && x >= 3 && x + 3 < w) x = w - 3;
      std::array<float, 3> sum{};
      std::array<unsigned, 3> count{};
      // The window is clipped at the edges, and the test for 0 keeps the unsigned index from
      // wrapping. A corner pixel sees 2 x 2 sites.
      for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= y + 1 && yy < h; ++yy) {
        for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= x + 1 && xx < w; ++xx) {
          const std::uint8_t c = colors.at(yy, xx);
          if (c < 3) {
            sum[c] += v.at(yy, xx)[c];
            ++count[c];
          }
        }
      }
      const std::uint8_t own = colors.at(y, x);
      for (std::size_t k = 0; k < 3; ++k) {
        // The pixel's own sample is kept, and a colour missing from the window leaves its channel
        // as it was.
        if (k != own && count[k] != 0) v.at(y, x)[k] = sum[k] / static_cast<float>(count[k]);
      }
    }
  }
}

void border_pass_portable(RgbArray& v, const Colors& colors) { border_pass_body(v, colors); }
AMBRISA_RAW_AVX2_BUILD void border_pass_avx2(RgbArray& v, const Colors& colors) { border_pass_body(v, colors); }

// Fills green at red and blue sites, using the direction in which the image changes least. It
// reads up to two sites away, which the margin of 3 keeps inside the image.
void green_row(RgbArray& v, const Colors& colors, std::size_t y) {
  for (std::size_t x = 3; x + 3 < v.width; ++x) {
    const std::uint8_t c = colors.at(y, x);
    if (c == 1 || c > 2) continue;
    const auto V = [&](std::size_t yy, std::size_t xx, std::size_t k) { return v.at(yy, xx)[k]; };
    const float c0 = V(y, x, c);
    const float vert_g = std::fabs(V(y - 1, x, 1) - V(y + 1, x, 1));
    const float horz_g = std::fabs(V(y, x - 1, 1) - V(y, x + 1, 1));
    // Each gradient is twice the step to the same colour two sites away plus the green step across
    // the pixel, so opposite directions share their green term.
    const float north = 2.0f * std::fabs(c0 - V(y - 2, x, c)) + vert_g;
    const float east = 2.0f * std::fabs(c0 - V(y, x + 2, c)) + horz_g;
    const float west = 2.0f * std::fabs(c0 - V(y, x - 2, c)) + horz_g;
    const float south = 2.0f * std::fabs(c0 - V(y + 2, x, c)) + vert_g;
    float e, f;
    // `least` is a copy of one of the four, so exact comparison works; ties go to north, then
    // east, then west.
    const float least = std::min(std::min(north, east), std::min(west, south));
    if (north == least) {
      e = 3.0f * V(y - 1, x, 1) + V(y + 1, x, 1);
      f = V(y - 2, x, c);
    } else if (east == least) {
      e = 3.0f * V(y, x + 1, 1) + V(y, x - 1, 1);
      f = V(y, x + 2, c);
    } else if (west == least) {
      e = 3.0f * V(y, x - 1, 1) + V(y, x + 1, 1);
      f = V(y, x - 2, c);
    } else {
      e = V(y - 1, x, 1) + 3.0f * V(y + 1, x, 1);
      f = V(y + 2, x, c);
    }
    // Equals the greens weighted 3 to 1 towards the chosen side, plus a quarter of the own
    // colour's step. Greens 100 and 80, c0 = 60 and f = 40 give (60 + 380 - 40) / 4 = 100. The
    // result is not clamped.
    v.at(y, x)[1] = (c0 + e - f) * 0.25f;
  }
}

// Needs the greens from green_row and the border pass at the neighbouring red and blue sites.
void red_blue_at_green_row(RgbArray& v, const Colors& colors, std::size_t y) {
  for (std::size_t x = 3; x + 3 < v.width; ++x) {
    if (colors.at(y, x) != 1) continue;
    const float g = v.at(y, x)[1];
    // The right and lower sites name the colours for both sides, as a 2 x 2 layout has the same
    // colour to the left and above.
    const std::uint8_t h = colors.at(y, x + 1), vc = colors.at(y + 1, x);
    if (h < 3) {
      v.at(y, x)[h] = transit(g, v.at(y, x - 1)[1], v.at(y, x + 1)[1], v.at(y, x - 1)[h], v.at(y, x + 1)[h]);
    }
    if (vc < 3) {
      v.at(y, x)[vc] = transit(g, v.at(y - 1, x)[1], v.at(y + 1, x)[1], v.at(y - 1, x)[vc], v.at(y + 1, x)[vc]);
    }
  }
}

void other_color_row(RgbArray& v, const Colors& colors, std::size_t y) {
  for (std::size_t x = 3; x + 3 < v.width; ++x) {
    const std::uint8_t c = colors.at(y, x);
    if (c != 0 && c != 2) continue;
    // Swaps red (0) and blue (2).
    const std::size_t t = 2 - c;
    const auto V = [&](std::size_t yy, std::size_t xx, std::size_t k) { return v.at(yy, xx)[k]; };
    const float c0 = V(y, x, c), g = V(y, x, 1);
    // Sums the change along one diagonal in the missing colour, the pixel's own colour and green.
    // The calmer diagonal is interpolated below, and a tie takes the north-west one.
    const float ne = std::fabs(V(y - 1, x + 1, t) - V(y + 1, x - 1, t)) + std::fabs(V(y - 2, x + 2, c) - c0) +
                     std::fabs(c0 - V(y + 2, x - 2, c)) + std::fabs(V(y - 1, x + 1, 1) - g) +
                     std::fabs(g - V(y + 1, x - 1, 1));
    const float nw = std::fabs(V(y - 1, x - 1, t) - V(y + 1, x + 1, t)) + std::fabs(V(y - 2, x - 2, c) - c0) +
                     std::fabs(c0 - V(y + 2, x + 2, c)) + std::fabs(V(y - 1, x - 1, 1) - g) +
                     std::fabs(g - V(y + 1, x + 1, 1));
    if (nw > ne) {
      v.at(y, x)[t] = transit(g, V(y - 1, x + 1, 1), V(y + 1, x - 1, 1), V(y - 1, x + 1, t), V(y + 1, x - 1, t));
    } else {
      v.at(y, x)[t] = transit(g, V(y - 1, x - 1, 1), V(y + 1, x + 1, 1), V(y - 1, x - 1, t), V(y + 1, x + 1, t));
    }
  }
}

// Rows of one pass. On a 2 x 2 layout no row reads what another row's task
// writes in the same pass, so rows run in parallel; on other layouts a row can
// read a neighbour row's channel that the pass writes, so they run in order.
template <class RowFn>
void run_rows(RgbArray& v, bool parallel, RowFn fn) {
  // Below 7 sites there is no pixel outside the margin, and the border pass has covered
  // everything. The test also keeps `height - 3` from wrapping.
  if (v.height < 7 || v.width < 7) return;
  if (parallel) {
    tbb::parallel_for(std::size_t{3}, v.height - 3, [&](std::size_t y) { fn(y); });
  } else {
    for (std::size_t y = 3; y + 3 < v.height; ++y) fn(y);
  }
}

}  // namespace

RawResult<RgbArray> demosaic_ppg(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region, PixelBuild build) {
  if (!is_rgb_pattern(cfa)) {
    return std::unexpected(RawDecodeError::failed("CFA pattern '" + cfa.name + "' is not a RGB pattern, can not demosaic with PPG"));
  }
  if (!region_inside(mosaic, region)) return std::unexpected(outside_error(region));
  const Colors colors(cfa, region);
  RgbArray v = mosaic_to_rgb(mosaic, cfa, region);
  // Must precede the directional passes, which read the filled-in channels of the border when they
  // work on the pixels next to it.
  pixel_build_detail::pick<BorderPass>(build, border_pass_portable, border_pass_avx2)(v, colors);
  const bool parallel = cfa.width == 2 && cfa.height == 2;
  // Each pass finishes before the next begins, because the two colour passes interpolate along the
  // greens that this one writes.
  run_rows(v, parallel, [&](std::size_t y) { green_row(v, colors, y); });
  run_rows(v, parallel, [&](std::size_t y) { red_blue_at_green_row(v, colors, y); });
  run_rows(v, parallel, [&](std::size_t y) { other_color_row(v, colors, y); });
  return v;
}

}  // namespace ambrisa::raw
