// Review of curation groups against a real catalog: listing, dismissal, the
// archive of the others as an undoable batch, and groups that cannot be settled.
#include <gtest/gtest.h>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;

// Writes curation groups straight into the tables and then settles them through the commands,
// checking each reply together with the review state left in the catalog. group() creates pending
// groups, state_of() reads how they ended, and no provider callback is installed, so listing shows
// the stored groups without regrouping. Within the settling test one group is carried from pending
// to accepted, back to pending by an undo, and to accepted again, so its steps cannot be
// reordered.
class CurationReview : public ::testing::Test {
 protected:
  CurationReview() {
    catalog.sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
                "($1, $2, 'curation', '1', '{}'::jsonb)",
                {profile, catalog.space()});
  }

  // The first member becomes the recommended asset and the others removal candidates, ranked in
  // the order given, so the list must not be empty. Rows go in by SQL, past the checks made when a
  // group is stored, which is what allows a group of one member.
  Uuid group(const std::vector<Uuid>& members, float confidence, const std::string& reasons = "[]") {
    const Uuid id = Uuid::random_v4();
    catalog.sql("INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, "
                "merge_feasibility, recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES ($1, $2, $3, "
                "'burst', 'keep_best', 'not_worthwhile', $4, $5, 1024)",
                {id, catalog.space(), profile, members.front(), static_cast<double>(confidence)});
    for (std::size_t i = 0; i < members.size(); ++i) {
      catalog.sql("INSERT INTO curation_group_assets (group_id, space_id, asset_id, role, rank, quality_score, "
                  "reasons) VALUES ($1, $2, $3, $4, $5, 0.5, $6::jsonb)",
                  {id, catalog.space(), members[i], std::string(i == 0 ? "recommended" : "remove_candidate"),
                   static_cast<std::int32_t>(i), reasons});
    }
    return id;
  }

  std::string state_of(const Uuid& id) {
    return catalog.value("SELECT review_state FROM curation_groups WHERE group_id = $1", {id});
  }

  BrowseCatalog catalog;
  Uuid profile = Uuid::random_v4();
};

TEST_F(CurationReview, ListsPendingGroupsWithTheirMembersAndCards) {
  const Uuid a = catalog.make_asset(), b = catalog.make_asset(), c = catalog.make_asset();
  // The less confident group is inserted first, so finding the other at the top of the list shows
  // ordering by confidence and not by insertion. Asset a belongs to both groups, which is allowed.
  const Uuid low = group({a, b}, 0.4f, R"(["sharpest","blur"])");
  const Uuid high = group({c, a}, 0.9f);
  const Uuid primary = catalog.make_asset(), companion = catalog.make_asset();
  catalog.pair(primary, companion);
  // Its confidence of 1.0 would put it at the top if it were listed.
  group({primary, companion}, 1.0f);  // holds a companion: never listed
  const nlohmann::json listed = catalog.call("curation_groups", nlohmann::json::object());
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 2U) << listed;
  EXPECT_EQ(listed[0]["assessment"]["groupId"], high.to_string());
  EXPECT_EQ(listed[1]["assessment"]["groupId"], low.to_string());
  const nlohmann::json& assessment = listed[1]["assessment"];
  EXPECT_EQ(assessment["spaceId"], catalog.space().to_string());
  EXPECT_EQ(assessment["kind"], "burst");
  EXPECT_EQ(assessment["expectedReclaimableBytes"], 1024);
  EXPECT_FLOAT_EQ(assessment["confidence"].get<float>(), 0.4f);
  ASSERT_EQ(assessment["members"].size(), 2U);
  EXPECT_EQ(assessment["members"][0]["role"], "recommended");
  EXPECT_EQ(assessment["members"][0]["reasons"], nlohmann::json::array({"sharpest", "blur"}));
  // The insert leaves the eye score unset, and an absent score is sent as null instead of 0.
  EXPECT_EQ(assessment["members"][0]["eyesOpenScore"], nullptr);
  EXPECT_EQ(assessment["members"][0]["faceEvidenceStatus"], "not_evaluated");
  // The cards follow the members' order, so index 1 is b in both lists.
  EXPECT_EQ(listed[1]["assets"][1]["identity"]["asset_id"], b.to_string());
  // Strictness is checked even when no regrouping follows, and an empty text is refused instead of
  // being read as the default.
  for (std::string bad : {"Balanced", ""}) {
    EXPECT_EQ(catalog.call("curation_groups", {{"strictness", bad}}),
              "error: unknown related-zevir grouping strictness");
  }
  // A valid strictness does not filter stored groups: both are still listed.
  EXPECT_EQ(catalog.call("curation_groups", {{"strictness", "strict"}}).size(), 2U);
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json(nullptr), Program::server).size(), 2U);
  // One unknown reason in a stored row fails the whole listing, including the other group, whose
  // rows are fine.
  catalog.sql("UPDATE curation_group_assets SET reasons = '[\"glare\"]'::jsonb WHERE group_id = $1", {low});
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json::object()),
            "error: database returned an invalid curation value: glare");
}

TEST_F(CurationReview, SettlingGroups) {
  const Uuid keeper = catalog.make_asset(), other = catalog.make_asset(), third = catalog.make_asset();
  const Uuid foreign = catalog.foreign_asset();
  const Uuid trio = group({keeper, other, third}, 0.8f);
  const Uuid dismissable = group({keeper, other}, 0.5f);
  const Uuid alone = group({keeper}, 0.5f);
  const std::string pending = "error: curation group is no longer pending";
  struct Case {
    nlohmann::json input;
    Program program;
    nlohmann::json expected;
  };
  // The rows run in order and share state. The first dismisses its group, ignoring the malformed
  // keeper because keep_all does not use one, and the next two then find it settled. "bag" fails
  // on its third character, index 2, before the unknown action is looked at. The group of one has
  // no others to archive, so the batch would have zero assets and is refused.
  const std::vector<Case> cases = {
      {{{"groupId", dismissable.to_string()}, {"action", "keep_all"}, {"keeperAssetId", "not-a-uuid"}},
       Program::desktop, nullptr},
      {{{"groupId", dismissable.to_string()}, {"action", "keep_all"}}, Program::desktop, pending},
      {{{"groupId", dismissable.to_string()}, {"action", "keep_all"}}, Program::server, pending},
      {{{"groupId", "bag"}, {"action", "shred"}}, Program::desktop, "error: invalid character: found `g` at 2"},
      {{{"groupId", trio.to_string()}, {"action", "Keep_all"}}, Program::desktop, "error: unknown curation action"},
      {{{"groupId", trio.to_string()}, {"action", "archive_others"}},
       Program::desktop,
       "error: archive_others requires an explicit keeper"},
      {{{"groupId", trio.to_string()}, {"action", "archive_others"}}, Program::server, "error: keeperAssetId is required"},
      {{{"groupId", trio.to_string()}, {"action", "archive_others"}, {"keeperAssetId", foreign.to_string()}},
       Program::desktop,
       pending},
      {{{"groupId", trio.to_string()}, {"action", "archive_others"}, {"keeperAssetId", foreign.to_string()}},
       Program::server,
       nullptr},
      {{{"groupId", alone.to_string()}, {"action", "archive_others"}, {"keeperAssetId", keeper.to_string()}},
       Program::desktop,
       "error: batch operations require between 1 and 500 unique assets"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog.call("resolve_curation_group", c.input, c.program), c.expected) << c.input;
  EXPECT_EQ(state_of(dismissable), "dismissed");
  // None of the rows aimed at the group of three, refused or answered with null, may have settled
  // it or left a batch behind; the steps below need it pending.
  EXPECT_EQ(state_of(trio), "pending");
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_batch_operations"), "0");

  const nlohmann::json archived = catalog.call(
      "resolve_curation_group",
      {{"groupId", trio.to_string()}, {"action", "archive_others"}, {"keeperAssetId", keeper.to_string()}});
  EXPECT_EQ(archived["action"], "archive");
  EXPECT_EQ(archived["targetValue"], true);
  EXPECT_EQ(archived["selectedCount"], 2);
  EXPECT_EQ(archived["changedCount"], 2);
  EXPECT_EQ(state_of(trio), "accepted");
  // false sorts before true, so the keeper comes last in the text. The other two are archived at
  // version 1, while the keeper is untouched at version 0.
  EXPECT_EQ(catalog.value("SELECT string_agg(is_archived::text || organization_version, ',' ORDER BY asset_id = $1) "
                          "FROM assets WHERE asset_id = ANY($2::uuid[])",
                          {keeper, "{" + keeper.to_string() + "," + other.to_string() + "," + third.to_string() + "}"}),
            "true1,true1,false0");
  EXPECT_EQ(catalog.call("latest_undoable_batch_operation", nlohmann::json::object())["operationId"],
            archived["operationId"]);
  // The undo without conflicts puts the group back to review.
  const nlohmann::json undone = catalog.call("undo_batch_asset_state", {{"operationId", archived["operationId"]}});
  EXPECT_EQ(undone["restoredCount"], 2) << undone;
  EXPECT_EQ(state_of(trio), "pending");

  // Archived again, one member un-archived by hand: the undo conflicts and the group stays accepted.
  const nlohmann::json again = catalog.call(
      "resolve_curation_group",
      {{"groupId", trio.to_string()}, {"action", "archive_others"}, {"keeperAssetId", keeper.to_string()}});
  // Changing the third asset after the batch is what creates the conflict: the undo restores the
  // other asset and leaves this one alone, giving 1 restored and 1 conflicted.
  catalog.call("apply_batch_asset_state", {{"assetIds", {third.to_string()}}, {"action", "archive"}, {"targetValue", false}});
  const nlohmann::json conflicted = catalog.call("undo_batch_asset_state", {{"operationId", again["operationId"]}});
  EXPECT_EQ(conflicted["restoredCount"], 1);
  EXPECT_EQ(conflicted["conflictedCount"], 1);
  EXPECT_EQ(state_of(trio), "accepted");

  // "bad" is not a valid id, yet both programs answer that analysis is not available, so that
  // check comes before the id is parsed.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "bad"}}), "error: local curation analysis is unavailable");
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "bad"}}, Program::server),
            "error: server curation runtime is not configured");
}

}  // namespace
}  // namespace ambrisa::commands
