/*
 * Checks three host-side pieces without creating a device: the split of an item count into a
 * two-dimensional workgroup grid, the ranking of adapters, and the wording of error messages. The
 * first two are table-driven, with the failing case's count printed to identify it.
 */
#include "ambrisa/gpu/dispatch.hpp"

#include <gtest/gtest.h>

#include "ambrisa/gpu/adapter.hpp"

namespace ambrisa::gpu {
namespace {

TEST(DispatchGrid, LaysOutWorkgroupsInRowsOf65535) {
  struct Case {
    std::uint64_t count;
    DispatchGrid grid;
  };
  // A workgroup covers 64 items, rounded up, so 65 needs two. A full row holds 65535 * 64 =
  // 4'194'240 items; one more opens a second row, and the width then stays 65535. 24'000'000 /
  // 4'194'240 = 5.72 gives 6 rows. Zero items still yield a 1 by 1 grid.
  const Case cases[] = {
      {0, {1, 1}},
      {1, {1, 1}},
      {64, {1, 1}},
      {65, {2, 1}},
      {100, {2, 1}},
      {4'194'240, {65535, 1}},
      {4'194'241, {65535, 2}},
      {24'000'000, {65535, 6}},
      // The tallest grid there is: 65535 rows of 65535 workgroups.
      {kRowStride * 65535, {65535, 65535}},
  };
  for (const Case& c : cases) {
    auto grid = dispatch_grid(c.count);
    ASSERT_TRUE(grid.has_value()) << c.count;
    EXPECT_EQ(*grid, c.grid) << c.count;
  }
}

TEST(DispatchGrid, RefusesAGridTallerThan65535Rows) {
  auto grid = dispatch_grid(kRowStride * 65535 + 1);
  ASSERT_FALSE(grid.has_value());
  EXPECT_EQ(grid.error().kind, GpuErrorKind::InvalidBufferSize);
}

TEST(AdapterChoice, PrefersDiscreteThenIntegratedThenVirtualThenCpu) {
  const AdapterCandidate cpu{"llvmpipe", AdapterKind::Cpu, true};
  const AdapterCandidate virt{"virtio", AdapterKind::Virtual, true};
  const AdapterCandidate integrated{"igpu", AdapterKind::Integrated, true};
  const AdapterCandidate discrete{"dgpu", AdapterKind::Discrete, true};
  const AdapterCandidate discrete_no_compute{"dgpu without compute", AdapterKind::Discrete, false};
  struct Case {
    std::vector<AdapterCandidate> candidates;
    // An index into the full candidate list: adapters without compute are passed over but keep
    // their place, so {discrete_no_compute, cpu} gives 1.
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{discrete_no_compute}, std::nullopt},
      {{cpu}, 0},
      {{cpu, virt}, 1},
      {{cpu, virt, integrated}, 2},
      {{cpu, integrated, discrete, virt}, 2},
      {{discrete_no_compute, cpu}, 1},
      {{cpu, cpu}, 0},  // equals keep the driver's order
  };
  for (const Case& c : cases) EXPECT_EQ(choose_adapter(c.candidates), c.chosen) << c.candidates.size();
}

TEST(GpuPreviewError, MessagesAreSentencesWithTheirDetail) {
  EXPECT_EQ(gpu_error(GpuErrorKind::Mapping, "device lost").message(), "The GPU preview mapping failed: device lost.");
  EXPECT_EQ(gpu_error(GpuErrorKind::Cancelled).message(), "The GPU preview was cancelled.");
  EXPECT_EQ(gpu_error(GpuErrorKind::InvalidBufferSize).message(), "The GPU buffer size is invalid.");
}

}  // namespace
}  // namespace ambrisa::gpu
