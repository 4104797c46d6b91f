#pragma once
// Raw data stored as luma and subsampled chroma: chroma filled in between the
// stored positions, and each Y, Cb, Cr pixel turned into R, G, B. Both work in
// place on 16-bit samples, three per pixel (Y, Cb, Cr), rows one after another.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

// With h_sub 2, each odd pixel that has a right neighbour takes the rounded-up
// mean of its even neighbours' chroma; with v_sub 2 and exactly three rows, the
// middle row takes the mean of the rows above and below. Luma never changes.
// `row_len` counts samples (three per pixel) and must be a positive multiple of 3.
RawResult<void> interpolate_yuv_chroma(std::span<std::uint16_t> chunk, std::size_t h_sub, std::size_t v_sub,
                                       std::size_t row_len);

// The camera's YCbCr (chroma centred on 16383) to RGB, clamped to 0..65535.
RawResult<void> ycbcr_to_rgb(std::span<std::uint16_t> samples);

}  // namespace ambrisa::raw
