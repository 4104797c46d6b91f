// 16-bit samples widened to 32-bit floats, value by value (65535 stays 65535.0).
#include <tbb/parallel_for.h>

#include "ambrisa/raw/demosaic.hpp"
#include "pixel_build.hpp"

namespace ambrisa::raw {

namespace {

using Widen = void (*)(const std::uint16_t*, float*, std::size_t);

// Exact for each input, since a float holds all integers up to 2^24.
[[gnu::always_inline]] inline void widen_body(const std::uint16_t* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

void widen_portable(const std::uint16_t* in, float* out, std::size_t n) { widen_body(in, out, n); }
AMBRISA_RAW_AVX2_BUILD void widen_avx2(const std::uint16_t* in, float* out, std::size_t n) { widen_body(in, out, n); }

}  // namespace

// The output has its full size before the tasks start, so each writes its own range and no locking
// is needed. Empty input gives an empty vector.
std::vector<float> samples_to_f32(std::span<const std::uint16_t> samples, PixelBuild build) {
  std::vector<float> out(samples.size());
  const Widen widen = pixel_build_detail::pick<Widen>(build, widen_portable, widen_avx2);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples.size(), 1 << 15),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      widen(samples.data() + r.begin(), out.data() + r.begin(), r.size());
                    });
  return out;
}

// Float samples are moved out, so `data` must not be read for its pixels afterwards; no copy is
// made. 16-bit samples are converted into a new vector and `data` keeps them.
std::vector<float> take_f32_samples(RawPixels& data, PixelBuild build) {
  if (auto* f = std::get_if<PixelArrayF32>(&data)) return std::move(f->data);
  return samples_to_f32(std::get<PixelArrayU16>(data).data, build);
}

}  // namespace ambrisa::raw
