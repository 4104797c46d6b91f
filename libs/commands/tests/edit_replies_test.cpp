/*
 * Pins down the exact JSON text of the edit history and edit gallery replies. The tests fill
 * catalog row structs by hand, pass them to the text functions and compare the result, so no
 * database is involved. Key order counts as part of the format, which is why the checks compare
 * strings or parse into ordered_json.
 */
#include "ambrisa/commands/edit_replies.hpp"

#include <gtest/gtest.h>

namespace ambrisa::commands {
namespace {

using platform::Uuid;
namespace catalog = db::catalog;

const Uuid branch_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid asset_id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid space_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC; the extra half second shows
// that milliseconds are printed, as ".500Z".
const db::Timestamp at{std::chrono::seconds{1'700'000'000} + std::chrono::milliseconds{500}};

TEST(EditReplies, HistoryEntriesFromRows) {
  catalog::EditHistoryRow outside;
  outside.revision = 1;
  outside.saved_at = at;
  catalog::EditHistoryRow on_branch = outside;
  on_branch.revision = 2;
  on_branch.branch_id = branch_id;
  on_branch.branch_name = "Warm";
  // The keys go in as kind, hue and are expected as hue, kind, because nlohmann::json keeps object
  // keys sorted.
  on_branch.operations = nlohmann::json::array({{{"kind", "hsl"}, {"hue", 1}}});
  EXPECT_EQ(edit_history_text({}), "[]");
  EXPECT_EQ(edit_history_text({outside, on_branch}),
            R"([{"branchId":null,"branchName":null,"revision":1,"operations":[],"savedAt":"2023-11-14T22:13:20.500Z"},)"
            R"({"branchId":"67e55044-10b1-426f-9247-bb680e5fe0c8","branchName":"Warm","revision":2,)"
            R"("operations":[{"hue":1,"kind":"hsl"}],"savedAt":"2023-11-14T22:13:20.500Z"}])");
}

TEST(EditReplies, GalleryPages) {
  catalog::EditBranchGalleryPage empty;
  EXPECT_EQ(edit_branch_gallery_page_text(empty, space_id), R"({"items":[],"next":null})");

  catalog::EditBranchGalleryPage page;
  catalog::AssetSummary asset;
  asset.asset_id = asset_id;
  asset.original_blob_hash.hex = std::string(64, 'a');
  asset.mime_type = "image/jpeg";
  // Head revision 3, no parent and fork revision 1; the empty parent must appear as null instead
  // of being dropped.
  catalog::EditBranchRow branch{branch_id, "Warm", 3, std::nullopt, 1, true, at};
  page.items.push_back({asset, branch});
  page.next = catalog::EditBranchGalleryCursor{at, branch_id};
  const std::string text = edit_branch_gallery_page_text(page, space_id);
  // ordered_json keeps keys in the order of the text. The plain json type would sort them and hide
  // a change of order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed["items"].size(), 1u);
  EXPECT_EQ(parsed.begin().key(), "items");
  const auto& item = parsed["items"][0];
  EXPECT_EQ(item.begin().key(), "asset");
  // Equality of ordered_json objects depends on key order, so this ties the asset's keys to the
  // order json::to_text writes for the same object.
  EXPECT_EQ(item["asset"],
            nlohmann::ordered_json::parse(json::to_text(nlohmann::json::parse(text)["items"][0]["asset"])));
  EXPECT_NE(item["asset"].dump().find(asset_id.to_string()), std::string::npos);
  EXPECT_EQ(
      item["branch"].dump(),
      R"({"branchId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Warm","headRevision":3,"parentBranchId":null,)"
      R"("forkRevision":1,"isActive":true,"createdAt":"2023-11-14T22:13:20.500Z"})");
  EXPECT_TRUE(text.ends_with(
      R"("next":{"createdAt":"2023-11-14T22:13:20.500Z","branchId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"))
      << text;
}

}  // namespace
}  // namespace ambrisa::commands
