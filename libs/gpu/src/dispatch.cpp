/*
 * Turns an element count into a two-dimensional grid of workgroups, rounding up twice so that
 * leftover elements get a workgroup and leftover workgroups get a row.
 */
#include "ambrisa/gpu/dispatch.hpp"

namespace ambrisa::gpu {

std::expected<DispatchGrid, GpuPreviewError> dispatch_grid(std::uint64_t count) {
  if (count == 0) return DispatchGrid{1, 1};
  const std::uint64_t groups = (count + kWorkgroupSize - 1) / kWorkgroupSize;
  const std::uint64_t rows = (groups + kMaxWorkgroupsPerRow - 1) / kMaxWorkgroupsPerRow;
  if (rows > kMaxWorkgroupsPerRow) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize,
                                     std::to_string(count) + " elements need more than 65535 rows of workgroups"));
  }
  // One workgroup more than a full row gives two full-width rows, so the grid can hold surplus
  // workgroups.
  return DispatchGrid{static_cast<std::uint32_t>(groups < kMaxWorkgroupsPerRow ? groups : kMaxWorkgroupsPerRow),
                      static_cast<std::uint32_t>(rows)};
}

}  // namespace ambrisa::gpu
