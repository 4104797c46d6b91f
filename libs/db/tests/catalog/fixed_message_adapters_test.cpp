/*
 * Checks small conversions that need no database: a job timing row turned into a bottleneck
 * record, the checks made before an export is registered, and a device snapshot read whose error
 * is replaced. Each takes plain values and returns an optional or expected result, so the tests
 * share no state and can run in any order. The message texts are compared whole, which makes any
 * change of wording a failure here.
 */
#include "ambrisa/db/catalog/fixed_message_adapters.hpp"

#include <gtest/gtest.h>

#include "ambrisa/db/catalog/pipeline_progress.hpp"

namespace ambrisa::db::catalog {
namespace {

TEST(PipelineBottleneckRecord, CopiesTheRowAndNamesTheReason) {
  // Without a timing row there is no bottleneck to report.
  EXPECT_FALSE(pipeline_bottleneck(std::nullopt));
  PipelineJobTiming row;
  row.kind = "generate_thumbnail";
  row.label = "Thumbnails";
  row.queued = 40;
  row.running = 2;
  row.throughput_per_minute = 12;
  row.oldest_queued_seconds = 90;
  row.oldest_running_seconds = 30;
  row.estimated_remaining_minutes = 4;
  // A throughput above zero selects the drain-time reason.
  const auto draining = pipeline_bottleneck(row);
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->kind, "generate_thumbnail");
  EXPECT_EQ(draining->label, "Thumbnails");
  EXPECT_EQ(draining->reason, "Longest estimated drain time");
  EXPECT_EQ(draining->queue_depth, 40);  // queued only, not running
  EXPECT_EQ(draining->throughput_per_minute, 12);
  EXPECT_EQ(draining->oldest_queued_seconds, 90);
  EXPECT_EQ(draining->oldest_running_seconds, 30);
  EXPECT_EQ(draining->estimated_remaining_minutes, 4);
  // No completions: the other reason, the estimate as the row has it.
  for (const std::optional<std::int64_t> estimate : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{7}}) {
    // Zero throughput selects the other reason, whatever the estimate is. An empty estimate must
    // stay empty and not turn into 0.
    row.throughput_per_minute = 0;
    row.estimated_remaining_minutes = estimate;
    const auto stalled = pipeline_bottleneck(row);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->reason, "No completion recorded in the last 5 minutes");
    EXPECT_EQ(stalled->estimated_remaining_minutes, estimate);
  }
}

TEST(ExportRegistrationChecks, ParentFolderAndSignedSize) {
  // The root is its own top and has no parent, yet it is a valid parent for a file directly below
  // it, as /a.jpg shows.
  EXPECT_EQ(export_destination_parent("/").error(), "export destination has no parent directory");
  EXPECT_EQ(export_destination_parent("").error(), "export destination has no parent directory");
  EXPECT_EQ(*export_destination_parent("/exports/2024/a.jpg"), "/exports/2024");
  EXPECT_EQ(*export_destination_parent("/a.jpg"), "/");
  EXPECT_EQ(*export_size_for_catalog(0), 0);
  // The largest signed 64-bit value still fits. One more, 2 to the power of 63, would turn
  // negative in a signed column and is refused.
  EXPECT_EQ(*export_size_for_catalog(9223372036854775807ULL), INT64_MAX);
  EXPECT_EQ(export_size_for_catalog(9223372036854775808ULL).error(), "export is too large to register");
  EXPECT_EQ(export_size_for_catalog(UINT64_MAX).error(), "export is too large to register");
}

TEST(DeviceAuthorizationSnapshot, ReadErrorsBecomeTheFixedMessage) {
  using Read = std::expected<std::vector<int>, std::string>;
  EXPECT_EQ(read_device_authorization_snapshot(Read{std::vector<int>{1, 2}}).value(), (std::vector<int>{1, 2}));
  // The reader's own text, which names a field, is dropped in favour of the fixed sentence.
  EXPECT_EQ(read_device_authorization_snapshot(Read{std::unexpected("missing field `device_id`")}).error(),
            "Pelinor returned an invalid device authorization snapshot.");
}

}  // namespace
}  // namespace ambrisa::db::catalog
