// Albums over a real catalog: trimmed titles, appended positions, renumbering
// after removals and refusals that leave nothing behind.
#include <gtest/gtest.h>

#include "ambrisa/db/catalog/albums.hpp"
#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::db::catalog::trim_white_space;

using ambrisa::platform::Uuid;

class CommandAlbum : public testing::CommandTest {
 protected:
  // "asset-index:position" of the members in (position, asset_id) order.
  std::vector<std::string> members(const std::string& album, const std::vector<std::string>& assets) {
    std::vector<std::string> out;
    for (const auto& row : sql("SELECT asset_id::text AS id, position FROM album_assets WHERE album_id = $1 ORDER BY "
                               "position, asset_id",
                               {*Uuid::parse(album)})) {
      const std::string id = row.get<std::string>("id").value_or("");
      const auto index = std::find(assets.begin(), assets.end(), id) - assets.begin();
      out.push_back(std::string(1, static_cast<char>('A' + index)) + ":" +
                    std::to_string(row.get<std::int64_t>("position").value_or(-1)));
    }
    return out;
  }
  long quiet_status(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    const long status = post(operation, input.dump()).status;
    ::testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(CommandAlbum, PositionsStayOrderedAcrossAddsAndRemovals) {
  const Uuid source = make_source(scratch_);
  std::vector<std::string> a;
  for (int i = 0; i < 5; ++i) a.push_back(make_asset(source).to_string());
  const std::string album = call("create_album", {{"title", " \tTrip\u3000"}}).get<std::string>();
  EXPECT_EQ(sql("SELECT title FROM albums")[0].get<std::string>("title").value_or(""), "Trip");

  EXPECT_EQ(call("add_assets_to_album", {{"albumId", album}, {"assetIds", {a[0], a[1], a[0]}}}), 2);
  EXPECT_EQ(members(album, a), (std::vector<std::string>{"A:0", "B:1"}));
  // A member keeps its place; the position reserved for it stays free.
  EXPECT_EQ(call("add_assets_to_album", {{"albumId", album}, {"assetIds", {a[1], a[2]}}}), 1);
  EXPECT_EQ(members(album, a), (std::vector<std::string>{"A:0", "B:1", "C:3"}));
  EXPECT_EQ(call("add_assets_to_album", {{"albumId", album}, {"assetIds", {a[3], a[4]}}}), 2);
  EXPECT_EQ(call("remove_assets_from_album", {{"albumId", album}, {"assetIds", {a[0], a[3]}}}), 2);
  EXPECT_EQ(members(album, a), (std::vector<std::string>{"B:0", "C:1", "E:2"}));
  EXPECT_EQ(call("remove_assets_from_album", {{"albumId", album}, {"assetIds", {a[0]}}}), 0);
  EXPECT_EQ(call("remove_assets_from_album", {{"albumId", Uuid::random_v4().to_string()}, {"assetIds", {a[1]}}}), 0);
  EXPECT_EQ(members(album, a), (std::vector<std::string>{"B:0", "C:1", "E:2"}));

  // An unknown asset, an unknown album and a blank title are refused whole.
  EXPECT_EQ(quiet_status("add_assets_to_album", {{"albumId", album}, {"assetIds", {a[0], Uuid::random_v4().to_string()}}}), 500);
  EXPECT_EQ(quiet_status("add_assets_to_album", {{"albumId", Uuid::random_v4().to_string()}, {"assetIds", {a[0]}}}), 500);
  EXPECT_EQ(quiet_status("create_album", {{"title", "  "}}), 500);
  EXPECT_EQ(members(album, a), (std::vector<std::string>{"B:0", "C:1", "E:2"}));

  EXPECT_EQ(call("rename_album", {{"albumId", album}, {"title", "Trip"}}), false);
  EXPECT_EQ(call("rename_album", {{"albumId", album}, {"title", "Summer "}}), true);
  EXPECT_EQ(call("delete_album", {{"albumId", album}}), true);
  EXPECT_EQ(call("delete_album", {{"albumId", album}}), false);
  EXPECT_EQ(sql("SELECT count(*) AS n FROM album_assets")[0].get<std::int64_t>("n").value_or(-1), 0);
}

TEST(CommandText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u00a0 a b\u2003\n"), "a b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace corbrin
