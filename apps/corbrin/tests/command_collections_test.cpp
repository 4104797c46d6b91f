// Collections and stacks through the server's command endpoint over a real
// catalog: a collection's life with its revisions, pages and refusals, and the
// stack listings read back after a write.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Drives the collection and stack commands through the endpoint and checks the JSON that comes
// back. The first test is one chain: each write must present the collection's current revision,
// taken from the listing or from the previous write's reply, so its calls cannot be reordered.
// Refusals are tried along the way, and the closing delete still succeeds with the last revision
// seen, which shows that they changed nothing. The second test creates a stack and reads it back
// through both the list of stacks and the list of its members.
class Collections : public testing::CommandTest {};

TEST_F(Collections, LifeOfACollectionWithRevisions) {
  const Uuid source = make_source(scratch_);
  // The times fall by a day from a to c, so timeline order is a, b, c. The order set later, c, a,
  // b, is neither that nor its reverse, so no sort by time can pass for the stored order.
  const std::string a = make_asset(source, {.timeline_at = "2024-05-03 12:00:00+00"}).to_string();
  const std::string b = make_asset(source, {.timeline_at = "2024-05-02 12:00:00+00"}).to_string();
  const std::string c = make_asset(source, {.timeline_at = "2024-05-01 12:00:00+00"}).to_string();
  const std::string space_id = space().to_string();

  EXPECT_EQ(call("collections", {{"spaceId", space_id}}), nlohmann::json::array());
  const std::string id = call("create_collection", {{"spaceId", space_id}, {"title", "Trip"}}).get<std::string>();
  auto listed = call("collections", {{"spaceId", space_id}});
  // ASSERT ends the test on a wrong count, before listed[0] is read below.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["collectionId"], id);
  EXPECT_EQ(listed[0]["title"], "Trip");
  EXPECT_EQ(listed[0]["itemCount"], 0);
  // The create reply holds only the id, so the first revision has to come from the listing.
  const std::int64_t first = listed[0]["revision"].get<std::int64_t>();

  auto added = call("add_assets_to_collection",
                    {{"spaceId", space_id}, {"collectionId", id}, {"assetIds", {a, b, c}}, {"expectedRevision", first}});
  EXPECT_EQ(added["changedCount"], 3);
  const std::int64_t second = added["revision"].get<std::int64_t>();
  // Only growth is required, not a step of one, so the test does not depend on how revisions are
  // numbered.
  EXPECT_GT(second, first);

  // A change against the old revision is refused with the catalog's sentence.
  auto stale = reply_of("rename_collection",
                        {{"spaceId", space_id}, {"collectionId", id}, {"title", "Old"}, {"expectedRevision", first}}, 409);
  EXPECT_EQ(stale["error"]["message"], "collection mutation revision is stale");

  // The list must name all three members and carry the newest revision; the title change refused
  // above has not used that revision up.
  auto reordered = call("reorder_collection", {{"spaceId", space_id},
                                               {"collectionId", id},
                                               {"orderedAssetIds", {c, a, b}},
                                               {"expectedRevision", second}});
  const std::int64_t third = reordered["revision"].get<std::int64_t>();
  // Pages follow the collection's order, two at a time, then the cursor.
  auto page = call("collection_assets", {{"spaceId", space_id}, {"collectionId", id}, {"limit", 2}});
  ASSERT_EQ(page["assets"].size(), 2u);
  EXPECT_EQ(page["assets"][0]["identity"]["asset_id"], c);
  EXPECT_EQ(page["assets"][1]["identity"]["asset_id"], a);
  // Two of three members fit on this page, so a cursor object comes back. It goes unchanged into
  // "after" below, and the last page answers null in its place.
  ASSERT_TRUE(page["next"].is_object());
  auto rest = call("collection_assets", {{"spaceId", space_id}, {"collectionId", id}, {"after", page["next"]}, {"limit", 2}});
  ASSERT_EQ(rest["assets"].size(), 1u);
  EXPECT_EQ(rest["assets"][0]["identity"]["asset_id"], b);
  EXPECT_TRUE(rest["next"].is_null());

  // The current revision is sent, so the request fails for its short list and not as stale with
  // 409.
  auto order = reply_of("reorder_collection",
                        {{"spaceId", space_id}, {"collectionId", id}, {"orderedAssetIds", {a}}, {"expectedRevision", third}},
                        400);
  EXPECT_EQ(order["error"]["message"], "collection order must contain every member exactly once");

  // One refused call: the command, its input, and the status and exact message expected back.
  struct Refusal {
    std::string operation;
    nlohmann::json input;
    long status;
    std::string message;
  };
  // The limits are tested one step beyond the edge: 501 for a page of 500, 1001 ids for a batch of
  // 1000. Those ids are all the same asset, already a member, yet the answer is about the batch
  // size.
  const Refusal refusals[] = {
      {"collections", {{"spaceId", Uuid::random_v4().to_string()}}, 400,
       "requested space does not match the active desktop space"},
      {"create_collection", {{"spaceId", space_id}, {"title", "   "}}, 400,
       "collection title is blank, too long, or invalid"},
      {"collection_assets", {{"spaceId", space_id}, {"collectionId", id}, {"limit", 501}}, 400,
       "collection pages are limited to 500 items"},
      {"collection_assets",
       {{"spaceId", space_id}, {"collectionId", id}, {"limit", 5}, {"after", {{"position", -1}, {"assetId", a}}}}, 400,
       "collection cursor position must be non-negative"},
      {"add_assets_to_collection",
       {{"spaceId", space_id}, {"collectionId", id}, {"assetIds", std::vector<std::string>(1001, a)},
        {"expectedRevision", third}},
       400, "collection asset batches are limited to 1000 items"},
      {"add_assets_to_collection",
       {{"spaceId", space_id}, {"collectionId", id}, {"assetIds", {"nope"}}, {"expectedRevision", third}}, 400,
       "assetIds must contain UUIDs"},
      {"delete_collection", {{"spaceId", space_id}, {"collectionId", id}}, 400, "expectedRevision must be an integer"},
  };
  for (const Refusal& one : refusals) {
    // The input is cut to 200 characters because the row with 1001 ids would otherwise put about
    // 39,000 into the trace.
    SCOPED_TRACE(one.operation + " " + one.input.dump().substr(0, 200));
    auto reply = reply_of(one.operation, one.input, one.status);
    EXPECT_EQ(reply["error"]["message"], one.message);
  }

  // The revision from the reorder is still accepted, so no refused call has advanced it.
  EXPECT_EQ(call("delete_collection", {{"spaceId", space_id}, {"collectionId", id}, {"expectedRevision", third}}), true);
  EXPECT_EQ(call("collections", {{"spaceId", space_id}}), nlohmann::json::array());
}

TEST_F(Collections, StacksReadBackAfterAWrite) {
  const Uuid source = make_source(scratch_);
  const std::string a = make_asset(source, {.timeline_at = "2024-05-03 12:00:00+00"}).to_string();
  const std::string b = make_asset(source, {.timeline_at = "2024-05-02 12:00:00+00"}).to_string();
  EXPECT_EQ(call("stacks", nlohmann::json::object()), nlohmann::json::array());
  // The primary asset is also listed among the members and is counted once: assetCount and the
  // member list below both give 2.
  const std::string stack = call("create_stack", {{"primaryAssetId", a}, {"assetIds", {a, b}}}).get<std::string>();
  auto stacks = call("stacks", nlohmann::json::object());
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0]["stackId"], stack);
  EXPECT_EQ(stacks[0]["primaryAssetId"], a);
  EXPECT_EQ(stacks[0]["assetCount"], 2);
  auto members = call("stack_assets", {{"stackId", stack}});
  ASSERT_EQ(members.size(), 2u);
  // An id that is not a UUID is a bad request, not an empty member list.
  auto missing = reply_of("stack_assets", {{"stackId", "x"}}, 400);
  EXPECT_EQ(missing["error"]["code"], "invalid_request");
}

}  // namespace
}  // namespace corbrin
