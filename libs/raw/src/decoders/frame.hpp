#pragma once
// The row-parallel frame: pieces of one output run on the data-parallel pool;
// the first error recorded fails the whole decode and stops new pieces.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include <tbb/parallel_for.h>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

class FirstError {
 public:
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  void record(RawDecodeError error) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
      failed_.store(true, std::memory_order_release);
    }
  }
  RawResult<void> result() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<RawDecodeError> error_;
};

// Runs piece(i) for i in [0, count) in parallel; stops taking pieces after the
// first failure.
inline RawResult<void> run_pieces(std::size_t count, const std::function<RawResult<void>(std::size_t)>& piece) {
  FirstError first;
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    if (first.failed()) return;
    if (auto r = piece(i); !r) first.record(std::move(r.error()));
  });
  return first.result();
}

}  // namespace ambrisa::raw

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

namespace detail {
inline RawResult<PixelArrayU16> frame_output(std::size_t width, std::size_t height, bool dummy) {
  PixelArrayU16 out;
  out.width = width;
  out.height = height;
  if (dummy) return out;
  if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
  out.data.assign(width * height, 0);
  out.initialized = true;
  return out;
}
}  // namespace detail

// One piece per row: row(samples, row index).
template <class RowFn>
RawResult<PixelArrayU16> decode_rows_parallel(std::size_t width, std::size_t height, bool dummy, RowFn&& row) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  tbb::parallel_for(std::size_t{0}, height, [&](std::size_t y) { row(out->row(y), y); });
  return out;
}

// Pieces of `chunk` samples regardless of rows; the last one holds the rest.
template <class ChunkFn>
RawResult<PixelArrayU16> decode_chunks_parallel(std::size_t width, std::size_t height, std::size_t chunk, bool dummy,
                                                ChunkFn&& fn) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  if (chunk == 0) return std::unexpected(RawDecodeError::failed("The decoder asked for chunks of 0 samples."));
  const std::size_t total = out->data.size();
  const std::size_t pieces = total / chunk + (total % chunk != 0);
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
    const std::size_t start = i * chunk;
    fn(std::span<std::uint16_t>(out->data).subspan(start, std::min(chunk, total - start)), i);
  });
  return out;
}

// Pieces of whole rows that may fail: group(samples, first row) -> RawResult<void>.
template <class GroupFn>
RawResult<PixelArrayU16> try_decode_row_groups_parallel(std::size_t width, std::size_t height, std::size_t rows_per_group,
                                                        bool dummy, GroupFn&& group) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  if (rows_per_group == 0) return std::unexpected(RawDecodeError::failed("The decoder asked for groups of 0 rows."));
  const std::size_t groups = height / rows_per_group + (height % rows_per_group != 0);
  auto r = run_pieces(groups, [&](std::size_t g) -> RawResult<void> {
    const std::size_t first = g * rows_per_group;
    const std::size_t rows = std::min(rows_per_group, height - first);
    return group(std::span<std::uint16_t>(out->data).subspan(first * width, rows * width), first);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace ambrisa::raw
