// Restoring trashed assets over a real catalog: media-group partners come
// along, untrashed assets are not touched, the size bounds hold.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Puts assets in the trash and pairs them into media groups with direct SQL, then restores them
// through the "restore_assets" command. The command's answer is the number of assets restored, and
// trashed() and version() show what happened to each row. The tests cover partners, repeated and
// unknown ids, and the limit of 500 before and after partners are added.
class CommandRestore : public testing::CommandTest {
 protected:
  // Marks this one asset and leaves its partner alone, which the tests need for half-trashed
  // pairs.
  void trash(const Uuid& asset) { sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {asset}); }
  std::int64_t version(const Uuid& asset) {
    return sql("SELECT organization_version FROM assets WHERE asset_id = $1", {asset})[0]
        .get<std::int64_t>("organization_version")
        .value_or(-1);
  }
  bool trashed(const Uuid& asset) {
    return sql("SELECT trashed_at IS NOT NULL AS t FROM assets WHERE asset_id = $1", {asset})[0].get<bool>("t").value_or(false);
  }
  void pair(const Uuid& primary, const Uuid& companion) {
    sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
        "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
        {Uuid::random_v4(), space(), primary, companion});
  }
  // For calls expected to fail: returns the status and keeps the server's log lines out of the
  // test output.
  long quiet_status(const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    const long status = post("restore_assets", input.dump()).status;
    ::testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(CommandRestore, PartnersComeAlongAndOnlyTrashedAssetsChange) {
  const Uuid source = make_source(scratch_);
  const Uuid a = make_asset(source), b = make_asset(source), c = make_asset(source), d = make_asset(source);
  pair(a, b);
  pair(c, d);
  trash(a);
  trash(b);
  trash(c);
  // The repeated id and the unknown one add nothing. The answer of 2 is a and its partner b, which
  // the request did not name.
  EXPECT_EQ(call("restore_assets", {{"assetIds", {a.to_string(), a.to_string(), Uuid::random_v4().to_string()}}}), 2);
  EXPECT_FALSE(trashed(a));
  EXPECT_FALSE(trashed(b));
  const std::int64_t untouched = version(d);
  EXPECT_EQ(call("restore_assets", {{"assetIds", {d.to_string()}}}), 1);  // its partner c was trashed
  EXPECT_FALSE(trashed(c));
  // d was named in the request but was not in the trash, so its version must not move.
  EXPECT_EQ(version(d), untouched);
  EXPECT_EQ(call("restore_assets", {{"assetIds", {d.to_string()}}}), 0);
  // The later calls did not concern a, so its version still shows a single change.
  EXPECT_EQ(version(a), 1);
}

TEST_F(CommandRestore, SelectionBounds) {
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back(Uuid::random_v4().to_string());
  // 501 different ids are one too many.
  EXPECT_EQ(quiet_status({{"assetIds", many}}), 500);
  many.resize(400);
  for (int i = 0; i < 200; ++i) many.push_back(many[static_cast<std::size_t>(i)]);
  // The list has 600 entries but only 400 different ids, so the bound applies after duplicates are
  // dropped.
  EXPECT_EQ(call("restore_assets", {{"assetIds", many}}), 0);
  // An empty list is refused as a bad request with 400, while too many ids give 500.
  EXPECT_EQ(quiet_status({{"assetIds", nlohmann::json::array()}}), 400);
  // Widening past 500 refuses the whole call.
  const Uuid source = make_source(scratch_);
  std::vector<std::string> primaries;
  // 251 primaries are within the bound on their own; with their companions they become 502.
  for (int i = 0; i < 251; ++i) {
    const Uuid primary = make_asset(source), companion = make_asset(source);
    pair(primary, companion);
    trash(primary);
    primaries.push_back(primary.to_string());
  }
  EXPECT_EQ(quiet_status({{"assetIds", primaries}}), 500);
  // The refusal must leave the trash as it was, with no part of the selection restored.
  EXPECT_TRUE(trashed(*Uuid::parse(primaries[0])));
}

}  // namespace
}  // namespace corbrin
