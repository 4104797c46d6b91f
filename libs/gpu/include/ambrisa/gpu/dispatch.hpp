#pragma once

#include <cstdint>
#include <expected>

#include "ambrisa/gpu/error.hpp"

namespace ambrisa::gpu {

// Every compute entry point runs this many invocations along x.
inline constexpr std::uint32_t kWorkgroupSize = 64;
// A dispatch row holds at most this many workgroups ...
inline constexpr std::uint32_t kMaxWorkgroupsPerRow = 65535;
// ... so the element index of invocation (x, y) is x + y * kRowStride.
inline constexpr std::uint64_t kRowStride = std::uint64_t{kMaxWorkgroupsPerRow} * kWorkgroupSize;

struct DispatchGrid {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  friend bool operator==(const DispatchGrid&, const DispatchGrid&) = default;
};

// Workgroups for `count` elements: g = ceil(count / 64) laid out as
// min(g, 65535) by ceil(g / 65535); a count of 0 gives one workgroup that
// writes nothing. A grid taller than 65535 rows is InvalidBufferSize.
std::expected<DispatchGrid, GpuPreviewError> dispatch_grid(std::uint64_t count);

}  // namespace ambrisa::gpu
