/*
 * Runs a one-photo import through execute_job with the real catalog branches. The scan job goes
 * first and leaves follow-up jobs in the table; the hash job is then claimed and run, and the rows
 * it leaves are checked.
 */
#include "handler_fixture.hpp"

#include "ambrisa/tessit/handlers/branches.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

class BranchesTest : public HandlerTest {};

TEST_F(BranchesTest, TheExecutorRunsAScanThroughToIndexedAssets) {
  make_jpeg("x.jpg");
  const ExecutorContext executor{pool(), std::make_shared<library::LibraryContext>(pool(), dir_ / "cache"), {}};
  // The flag is shared with the branches, and its value has to reach the payload of the pairs job
  // that the scan enqueues.
  const auto pairing = std::make_shared<std::atomic<bool>>(true);
  const auto branches = catalog_job_branches(pairing);
  const LaneSet lanes{};
  const auto scan_id = Uuid::random_v4();
  auto scan_job = claim(db::JobKind::ImportScan, "s", scan_payload(scan_id));
  auto scanned = execute_job(executor, branches, lanes, scan_job);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  EXPECT_EQ(text_of("SELECT payload->>'groupRawJpegPairs' AS v FROM jobs WHERE kind = 'observe_media_pairs'"), "true");

  // The hash job catalogues the file itself: no metadata job of its own.
  auto rows = sql("SELECT job_id FROM jobs WHERE kind = 'hash_asset'");
  ASSERT_EQ(rows.size(), 1u);
  // Claimed by id, because the scan has also left an observe_media_pairs job behind and the next
  // job in line need not be this one.
  auto job = claim_id(rows[0].get<Uuid>("job_id").value());
  auto ran = execute_job(executor, branches, lanes, job);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'extract_metadata'"), 0);
  EXPECT_EQ(text_of("SELECT state AS v FROM jobs WHERE job_id = $1", {job.job_id}), "succeeded");
  EXPECT_EQ(text_of("SELECT outcome AS v FROM library_scan_items WHERE scan_id = $1", {scan_id}), "indexed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets WHERE media_kind = 'image'"), 1);
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
