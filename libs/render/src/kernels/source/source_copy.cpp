/*
 * Copies a block of float pixels into a new vector, splitting large blocks across threads. The
 * result is either a full copy or a cancellation error, never a partly filled buffer. Timings go
 * to stderr when an environment variable is set.
 */
#include "ambrisa/render/source_copy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ambrisa/platform/environment.hpp"

namespace ambrisa::render {
namespace {

// Counted in floats, not bytes.
constexpr std::size_t kPiece = 1'048'576;
constexpr std::size_t kThreadedFrom = 4 * kPiece;

// Checking the token between pieces bounds how much is copied after a cancel. Both spans must have
// the same length.
void copy_chunk(std::span<const float> from, std::span<float> to, const CancelToken* cancel) {
  for (std::size_t at = 0; at < from.size(); at += kPiece) {
    if (cancelled(cancel)) return;
    const std::size_t n = std::min(kPiece, from.size() - at);
    std::memcpy(to.data() + at, from.data() + at, n * sizeof(float));
  }
}

}  // namespace

// Uses one worker per started piece, limited by the hardware and by 8; an unknown thread count of
// 0 means 1. With 16 threads, 5,000,000 values make 5 workers.
unsigned source_copy_workers(std::size_t n, unsigned hardware_threads) {
  if (n < kThreadedFrom) return 1;
  const std::size_t threads = std::clamp<unsigned>(hardware_threads == 0 ? 1 : hardware_threads, 1, 8);
  return static_cast<unsigned>(std::max<std::size_t>(std::min((n + kPiece - 1) / kPiece, threads), 1));
}

std::expected<std::vector<float>, RapidError> copy_cached_source_pixels(std::span<const float> values,
                                                                        const CancelToken* cancel) {
  const bool trace = platform::env("AMBRISA_PREVIEW_TRACE_TIMINGS").has_value();
  const auto start = std::chrono::steady_clock::now();
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  const unsigned workers = source_copy_workers(values.size(), std::thread::hardware_concurrency());
  std::vector<float> copy(values.size());
  if (workers <= 1) {
    std::copy(values.begin(), values.end(), copy.begin());
  } else {
    // Rounds up so that the chunks cover the tail and never outnumber the workers.
    const std::size_t chunk = (values.size() + workers - 1) / workers;
    // The threads join when this vector goes out of scope, so all writes are finished before the
    // copy is used below.
    std::vector<std::jthread> threads;
    for (std::size_t at = 0; at < values.size(); at += chunk) {
      const std::size_t n = std::min(chunk, values.size() - at);
      threads.emplace_back(copy_chunk, values.subspan(at, n), std::span(copy).subspan(at, n), cancel);
    }
  }
  // Workers stop silently on cancel, so this check is what discards an incomplete copy.
  if (cancelled(cancel)) return std::unexpected(RapidError::cancelled());
  if (trace) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "ambrisa-preview stage=source-cache-copy bytes=%zu workers=%u ms=%.3f\n",
                 values.size() * sizeof(float), workers, ms);
  }
  return copy;
}

}  // namespace ambrisa::render
