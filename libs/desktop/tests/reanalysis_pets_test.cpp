// The pet step of an asset's re-analysis over real runtime roots (none, a
// partial pack, the stand-in pet pack) and a real catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/desktop/reanalysis_pets.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "support/pet_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;

// Goes through the outcomes in turn on one database: no pack gives false, part of a pack gives an
// error, the whole pack gives true and one job. The order matters, since the count of "0" is only
// right before the whole pack is used.
TEST(ReanalysisPets, QueuesAFreshPetJobOnlyWithTheWholePack) {
  testsupport::MigratedDatabase database;
  const db::Pool& pool = database.pool();
  ml::testing::TempFolder dir("reanalysis-pets");
  const platform::Uuid space = platform::Uuid::random_v4();
  const platform::Uuid asset = platform::Uuid::random_v4();
  // 64 characters is the length of a SHA-256 in hex; the same value returns in the deduplication
  // key below.
  const std::string blob(64, 'c');
  testsupport::run_sql(pool, "INSERT INTO spaces (space_id) VALUES ($1)", {space});
  testsupport::run_sql(pool, "INSERT INTO blobs (blob_hash) VALUES ($1)", {blob});
  testsupport::run_sql(pool,
                       "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, "
                       "'image')",
                       {asset, space, blob});
  const fs::path preview = dir / "preview.webp";
  std::ofstream(preview) << "picture";
  const ml::AnalysisJobInput input{blob, preview, asset, space};
  // Counts pet jobs in whatever state, and as text, which is why it is compared with "0".
  const auto pet_jobs = [&] {
    return testsupport::sql_text(pool, "SELECT count(*) FROM jobs WHERE kind = 'analyze_pet_asset'");
  };

  // This folder was never created. A missing pack is a normal state, so the call succeeds and the
  // value inside is false.
  auto none = queue_reanalysis_pet_job(pool, dir / "empty", input);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto pack = ml::testing::make_pet_standin_root(dir / "pets", {{0.5F, 0.5F, 0.5F, 0.5F, 18, 2.0F}});
  ASSERT_TRUE(pack) << pack.error();
  const fs::path partial = dir / "partial";
  // The path is taken relative to the pack's root, so the copy lies at the same place under the
  // partial root.
  const fs::path receipt = partial / pack->paths.receipt.lexically_relative(pack->root);  // the receipt alone
  fs::create_directories(receipt.parent_path());
  fs::copy_file(pack->paths.receipt, receipt);
  auto incomplete = queue_reanalysis_pet_job(pool, partial, input, pack->pins);
  ASSERT_FALSE(incomplete);
  // Part of a pack is reported as an error, unlike no pack at all, and no job may be left behind
  // by the attempt.
  EXPECT_EQ(incomplete.error(), "pet runtime is incomplete");
  EXPECT_EQ(pet_jobs(), "0");

  auto queued = queue_reanalysis_pet_job(pool, pack->root, input, pack->pins);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_TRUE(*queued);
  // Joins four facts into one text: the queue class, whether the preview path is the given one,
  // the number of analysis profiles, and whether the key is built from asset, blob and pet
  // profile. A mismatch shows up as "false" at its place in the text.
  EXPECT_EQ(testsupport::sql_text(pool,
                                  "SELECT (payload->>'queueClass') || ' ' || (payload->>'previewPath' = $1) || ' ' || "
                                  "jsonb_array_length(payload->'analysisProfiles') || ' ' || "
                                  "(deduplication_key = 'asset:' || $2 || ':blob:' || $3 || ':pet-profile:standin-1') "
                                  "FROM jobs WHERE kind = 'analyze_pet_asset'",
                                  {preview.string(), asset.to_string(), blob}),
            "live true 2 true");
  // One row for each of the 2 profiles named in the job's payload.
  EXPECT_EQ(testsupport::sql_text(pool, "SELECT count(*) FROM model_profiles WHERE space_id = $1", {space}), "2");

  // A failed job of the same key does not stand in for the request.
  testsupport::run_sql(pool, "UPDATE jobs SET state = 'failed' WHERE kind = 'analyze_pet_asset'");
  // value_or(false) makes an error and a plain false fail alike. The failed row stays in the
  // table, so the count below looks at queued jobs only.
  ASSERT_TRUE(queue_reanalysis_pet_job(pool, pack->root, input, pack->pins).value_or(false));
  EXPECT_EQ(testsupport::sql_text(pool, "SELECT count(*) FROM jobs WHERE kind = 'analyze_pet_asset' AND state = "
                                        "'queued'"),
            "1");
}

}  // namespace
}  // namespace ambrisa::desktop
