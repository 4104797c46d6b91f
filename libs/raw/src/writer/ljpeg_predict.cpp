// Row kernels of the lossless JPEG encoder: the seven T.81 predictors with the
// first-row and first-pixel rules, for 1 to 4 components, in a baseline build
// and two AVX2 builds. Every residual depends only on the input rows, so the
// compiler vectorises the loops; all builds give the same residuals.
#include <array>
#include <bit>
#include <utility>

#include "ambrisa/raw/cpu_features.hpp"
#include "ambrisa/raw/ljpeg_encoder.hpp"

namespace ambrisa::raw {

namespace {

using RowKernel = void (*)(const std::uint16_t*, const std::uint16_t*, std::int16_t*, std::size_t, unsigned,
                           unsigned);

// n counts samples; a trailing incomplete pixel is ignored and its residuals stay unwritten.
// Inlining is forced so that the body is compiled with the instruction set of each wrapper below.
template <std::size_t C, int P>
[[gnu::always_inline]] inline void predict_row_body(const std::uint16_t* prev, const std::uint16_t* cur,
                                                    std::int16_t* res, std::size_t n, unsigned pt,
                                                    unsigned precision) {
  const std::size_t whole = n / C * C;
  if (whole < C) return;
  pt &= 15;
  // Equal pointers mark the first row. Its first pixel is predicted as half the range: 14 bits
  // without a point transform give 1 << 13 = 8192. The rest of the row uses the left neighbour,
  // whatever P is.
  if (prev == cur) {
    const unsigned e = static_cast<unsigned>((static_cast<int>(precision) - static_cast<int>(pt) - 1) & 15);
    for (std::size_t k = 0; k < C; ++k) {
      res[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>((cur[k] >> pt) - (1u << e)));
    }
    for (std::size_t i = C; i < whole; ++i) {
      res[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((cur[i] >> pt) - (cur[i - C] >> pt)));
    }
    return;
  }
  // A later row has no left neighbour at its start, so the first pixel is predicted from the one
  // above.
  for (std::size_t k = 0; k < C; ++k) {
    res[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>((cur[k] >> pt) - (prev[k] >> pt)));
  }
  for (std::size_t i = C; i < whole; ++i) {
    // ra is the left neighbour, rb the one above and rc the one above left, each of the same
    // component. Signed 32-bit values hold the sums and negative differences, and the shift rounds
    // down: predictor 5 with ra 10, rb 7, rc 10 gives 10 + (-3 >> 1) = 8.
    const std::int32_t x = cur[i] >> pt;
    const std::int32_t ra = cur[i - C] >> pt;
    const std::int32_t rb = prev[i] >> pt;
    const std::int32_t rc = prev[i - C] >> pt;
    std::int32_t px;
    if constexpr (P == 1) px = ra;
    else if constexpr (P == 2) px = rb;
    else if constexpr (P == 3) px = rc;
    else if constexpr (P == 4) px = ra + rb - rc;
    else if constexpr (P == 5) px = ra + ((rb - rc) >> 1);
    else if constexpr (P == 6) px = rb + ((ra - rc) >> 1);
    else px = (ra + rb) >> 1;
    // The difference wraps modulo 65536, so 65535 - 0 is stored as -1; a decoder recovers the
    // sample by adding modulo 65536.
    res[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(x - px));
  }
}

template <std::size_t C, int P>
void row_baseline(const std::uint16_t* prev, const std::uint16_t* cur, std::int16_t* res, std::size_t n, unsigned pt,
                  unsigned precision) {
  predict_row_body<C, P>(prev, cur, res, n, pt, precision);
}

template <std::size_t C, int P>
[[gnu::target("avx2,avx,sse4.1,ssse3")]] void row_avx2(const std::uint16_t* prev, const std::uint16_t* cur,
                                                         std::int16_t* res, std::size_t n, unsigned pt,
                                                         unsigned precision) {
  predict_row_body<C, P>(prev, cur, res, n, pt, precision);
}

template <std::size_t C, int P>
[[gnu::target("avx2,avx,sse4.1,ssse3,fma,bmi,bmi2")]] void row_avx2_bmi(const std::uint16_t* prev,
                                                                         const std::uint16_t* cur, std::int16_t* res,
                                                                         std::size_t n, unsigned pt,
                                                                         unsigned precision) {
  predict_row_body<C, P>(prev, cur, res, n, pt, precision);
}

using KernelTable = std::array<std::array<RowKernel, 7>, 4>;

// Indices 0 to 6 become predictors 1 to 7, and table_for shifts the component count likewise. That
// is why ljpeg_predict_row_build subtracts 1 from both.
template <template <std::size_t, int> class Pick, std::size_t C, std::size_t... P>
constexpr std::array<RowKernel, 7> kernels_for(std::index_sequence<P...>) {
  return {Pick<C, static_cast<int>(P) + 1>::value...};
}
template <template <std::size_t, int> class Pick, std::size_t... C>
constexpr KernelTable table_for(std::index_sequence<C...>) {
  return {kernels_for<Pick, C + 1>(std::make_index_sequence<7>{})...};
}

// A function template cannot itself be a template argument, so these structs carry the kernel
// pointer for each pair of component count and predictor.
template <std::size_t C, int P> struct PickBaseline { static constexpr RowKernel value = &row_baseline<C, P>; };
template <std::size_t C, int P> struct PickAvx2 { static constexpr RowKernel value = &row_avx2<C, P>; };
template <std::size_t C, int P> struct PickAvx2Bmi { static constexpr RowKernel value = &row_avx2_bmi<C, P>; };

constexpr KernelTable kBaseline = table_for<PickBaseline>(std::make_index_sequence<4>{});
constexpr KernelTable kAvx2 = table_for<PickAvx2>(std::make_index_sequence<4>{});
constexpr KernelTable kAvx2Bmi = table_for<PickAvx2Bmi>(std::make_index_sequence<4>{});

}  // namespace

int ljpeg_cpu_vector_level() { return cpu_vector_level(); }

// The caller must name a build that the CPU can run, normally the value from
// ljpeg_cpu_vector_level. Build 1 uses the wider instruction set and 2 plain AVX2, so the numbers
// are no ranking. A component count outside 1 to 4 leaves the residuals unwritten, and a predictor
// outside 1 to 7 acts as 1.
void ljpeg_predict_row_build(int build, const std::uint16_t* previous, const std::uint16_t* current,
                             std::int16_t* residuals, std::size_t n, std::size_t components, std::uint8_t predictor,
                             std::uint8_t point_transform, std::uint8_t precision) {
  if (components < 1 || components > 4) return;
  const int p = predictor >= 2 && predictor <= 7 ? predictor : 1;
  const KernelTable& table = build == 1 ? kAvx2Bmi : build == 2 ? kAvx2 : kBaseline;
  table[components - 1][p - 1](previous, current, residuals, n, point_transform, precision);
}

// Asks for the CPU level on each call; ljpeg_encode asks once per image and passes it to the build
// form for its rows.
void ljpeg_predict_row(const std::uint16_t* previous, const std::uint16_t* current, std::int16_t* residuals,
                       std::size_t n, std::size_t components, std::uint8_t predictor, std::uint8_t point_transform,
                       std::uint8_t precision) {
  ljpeg_predict_row_build(ljpeg_cpu_vector_level(), previous, current, residuals, n, components, predictor,
                          point_transform, precision);
}

// The category is the bit length of the magnitude: 0 gives 0, and both 5 and -5 give 3. Widening
// to int before negating turns -32768 into 32768, which gives 16, the highest category.
unsigned ljpeg_category(std::int16_t residual) {
  const unsigned magnitude = residual < 0 ? static_cast<unsigned>(-static_cast<int>(residual))
                                          : static_cast<unsigned>(residual);
  return static_cast<unsigned>(std::bit_width(magnitude));
}

}  // namespace ambrisa::raw
