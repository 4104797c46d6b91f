// The organising commands of the desktop over a migrated catalog: album order
// after removals and moves, smart-album predicates, collection revisions,
// stacks, and another space's identifiers answered as unknown ones.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/uuid_text.hpp"
#include "dispatcher_catalog_test.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using platform::Uuid;

// Calls the organising commands by name and checks their replies, their refusal messages and,
// where a reply does not show enough, the rows behind them. The fixture adds a second space and
// one library of the active space, and `asset` seeds its rows with plain SQL. Command calls go
// through `invoke`; `ok` and `refused` wrap it to demand success or failure and return the parsed
// value or the raw message. Steps within a test build on the catalog that earlier steps left, so
// their order matters. The UUID table needs no fixture.
class Organise : public testing::DispatcherCatalogTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the rows below are written to its catalog and the library
    // row uses the space id held by `app_`.
    DispatcherCatalogTest::SetUp();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {other_space_});
    library_ = Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')",
        {library_, app_->space_id});
  }

  // An asset of the space (or of `space`) with metadata and one present file.
  std::string asset(const std::string& timeline_at = "2024-05-01 12:00:00+00", std::optional<Uuid> space = {},
                    const std::string& media_kind = "image") {
    const Uuid id = Uuid::random_v4();
    const Uuid owner = space.value_or(app_->space_id);
    // The content hash is the SHA-256 of the id's text, so two assets never share a blob. The same
    // expression is repeated in the asset and file rows, which is what ties them together.
    sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {id.to_string()});
    // Placeholders go by number and not by place: `$5` is the media kind and `$4` the timeline
    // time, though the kind comes first in the row.
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
        "encode(sha256($3::bytea), 'hex'), $5, $4::timestamptz)",
        {id, owner, id.to_string(), timeline_at, media_kind});
    // The MIME type is `image/jpeg` even for an asset made with the kind `video`; the two columns
    // are independent here.
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {id});
    // `library_` belongs to the active space, so an asset of another space gets neither a file nor
    // a source row.
    if (owner == app_->space_id) {
      const std::string path = "p/" + id.to_string() + ".jpg";
      // The state `hashed` together with the matching blob hash is what makes the file count as
      // present content. The motion component test changes this state to see the source become
      // unavailable.
      sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
          "blob_hash, state) VALUES ($1, $2, 1, 1, encode(sha256($3::bytea), 'hex'), 'hashed')",
          {library_, path, id.to_string()});
      sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library_, path, id});
    }
    return id.to_string();
  }

  Reply invoke(const std::string& name, const nlohmann::json& args) {
    return testing::call(*dispatcher_, tasks_, name, args.dump());
  }
  // Parsing is told not to throw, so a reply that is not JSON shows up as a failed expectation
  // with its text. EXPECT is used because the ASSERT macros return without a value and do not
  // compile in a function that returns one.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) {
    Reply reply = invoke(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value;
    auto value = nlohmann::json::parse(reply.value, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << reply.value;
    return value;
  }
  std::string refused(const std::string& name, const nlohmann::json& args) {
    Reply reply = invoke(name, args);
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value;
    return reply.value;
  }

  // Member letters with their positions, in album order.
  std::string album_order(const std::string& album, const std::vector<std::string>& assets) {
    std::string out;
    for (const auto& row : sql("SELECT asset_id::text AS id, position FROM album_assets WHERE album_id = $1 ORDER BY "
                               "position, asset_id",
                               {*Uuid::parse(album)})) {
      // An id that is not in `assets` gives an index equal to its size, so with five assets it
      // would show as `f`. A missing position shows as -1.
      const auto index = std::find(assets.begin(), assets.end(), row.get<std::string>("id").value_or("")) - assets.begin();
      if (!out.empty()) out += " ";
      out += std::string(1, static_cast<char>('a' + index)) + "=" +
             std::to_string(row.get<std::int64_t>("position").value_or(-1));
    }
    return out;
  }

  Uuid other_space_ = Uuid::random_v4();
  Uuid library_;
};

TEST(UuidText, MessagesNameTheFault) {
  // Character offsets count from 0 in the text as given: the bad last character of a 36-character
  // UUID is at 35, and a leading brace moves it to 36. Groups also count from 0, so group 4 is the
  // fifth, which should have 12 digits. Text without hyphens is measured as a whole, so 33 digits
  // are a length fault.
  const std::pair<std::string, std::string> cases[] = {
      {"1234", "invalid length: found 4"},
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c8x", "invalid length: found 33"},
      {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", "invalid character: found `z` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cz}", "invalid character: found `z` at 36"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 0"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = commands::parse_uuid_text(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
  // The plain, upper-case, braced and URN spellings all give one value, which prints in lower case
  // with hyphens.
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = commands::parse_uuid_text(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST_F(Organise, AlbumPositionsAfterRemovalsAndMoves) {
  std::vector<std::string> a;
  for (int i = 0; i < 5; ++i) a.push_back(asset());
  // The title is sent with blanks round it and is listed as `Trip` at the end of the test.
  const std::string album = ok("create_album", {{"title", " Trip "}}).get<std::string>();
  EXPECT_EQ(ok("add_assets_to_album", {{"albumId", album}, {"assetIds", a}}), 5);
  // Three ids are sent, but the random one is no member, so the count is 2. The members left close
  // up to 0, 1, 2.
  EXPECT_EQ(ok("remove_assets_from_album", {{"albumId", album}, {"assetIds", {a[1], a[3], Uuid::random_v4().to_string()}}}), 2);
  EXPECT_EQ(album_order(album, a), "a=0 c=1 e=2");

  // Holes from elsewhere: moves swap with the nearest neighbour however far.
  sql("UPDATE album_assets SET position = CASE position WHEN 1 THEN 5 WHEN 2 THEN 7 ELSE 0 END WHERE album_id = $1",
      {*Uuid::parse(album)});
  // `asset` is an index into `a`, so 0, 2 and 4 stand for the letters a, c and e. `order` is the
  // album after the move, also when nothing moved.
  struct Move {
    int asset;
    const char* direction;
    bool moved;
    const char* order;
  };
  // From a=0 c=5 e=7, moving e earlier swaps its position with that of c and gives e=5 c=7; the
  // stored numbers change hands and the holes stay. The last two rows move the first member
  // earlier and the last one later, which have no neighbour to swap with, so the answer is false
  // and not an error.
  const Move moves[] = {
      {4, "earlier", true, "a=0 e=5 c=7"}, {4, "later", true, "a=0 c=5 e=7"}, {0, "later", true, "c=0 a=5 e=7"},
      {2, "earlier", false, "c=0 a=5 e=7"}, {4, "later", false, "c=0 a=5 e=7"},
  };
  // Every row starts from the order the row before it left, so rows cannot be shuffled or dropped
  // singly.
  for (const Move& m : moves) {
    EXPECT_EQ(ok("move_album_asset", {{"albumId", album}, {"assetId", a[m.asset]}, {"direction", m.direction}}),
              m.moved)
        << m.asset << " " << m.direction;
    EXPECT_EQ(album_order(album, a), m.order);
  }
  // Removing one member renumbers the rest 0..n-1 in their order.
  EXPECT_EQ(ok("remove_assets_from_album", {{"albumId", album}, {"assetIds", {a[0]}}}), 1);
  // The removal closes the holes as well: c=0 a=5 e=7 without a becomes c=0 e=1.
  EXPECT_EQ(album_order(album, a), "c=0 e=1");

  // The direction is matched with its case, so `Earlier` is refused although c could be named in a
  // valid move.
  EXPECT_EQ(refused("move_album_asset", {{"albumId", album}, {"assetId", a[2]}, {"direction", "Earlier"}}),
            "album move direction must be earlier or later");
  // This asset was taken out of the album near the start of the test.
  EXPECT_EQ(refused("move_album_asset", {{"albumId", album}, {"assetId", a[1]}, {"direction", "later"}}),
            "asset is not a member of the requested album");
  // Both ids are malformed and two characters long, so the message is the same whichever is read
  // first.
  EXPECT_EQ(refused("move_album_asset", {{"albumId", "12"}, {"assetId", "34"}, {"direction", "later"}}),
            "invalid length: found 2");
  // The page follows the stored positions, which puts c before e.
  const nlohmann::json page = ok("album_assets", {{"albumId", album}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["identity"]["asset_id"], a[2]);
  EXPECT_EQ(refused("album_assets", {{"albumId", album}, {"limit", 0}}), "timeline page size must be between 1 and 500");

  // The desktop writes keys in declaration order.
  Reply listed = invoke("albums", nlohmann::json::object());
  ASSERT_TRUE(listed.ok);
  // The text is compared unparsed, because a parsed object has its keys sorted and could not show
  // the order they were written in.
  EXPECT_TRUE(listed.value.starts_with("[{\"albumId\":\"" + album + "\",\"title\":\"Trip\",\"itemCount\":2,"))
      << listed.value;
}

TEST_F(Organise, SmartAlbumPredicatesAsATable) {
  struct Definition {
    nlohmann::json predicates;
    std::string message;  // empty: saved
  };
  // The tag has to exist before the table is built, since a tag predicate is saved only if its tag
  // belongs to the space.
  const std::string tag = ok("create_tag", {{"path", "Trips"}}).get<std::string>();
  // The rows sit on the edges of the rules. A rating of 5 passes and 6 does not. One ISO bound is
  // enough, but two null bounds, a minimum above the maximum, or 2147483648, one past the largest
  // signed 32-bit number, are refused. A capture range whose start equals its end is refused as
  // well. An empty colour label is allowed while a blank camera make is not, and the same tag may
  // be given twice.
  const Definition definitions[] = {
      {{{{"kind", "rating_at_least"}, {"value", 5}}}, ""},
      {{{{"kind", "rating_at_least"}, {"value", 6}}}, "rating must be between zero and five"},
      {{{{"kind", "pick_state"}, {"value", "Picked"}}}, "pick state must be unflagged, picked, or rejected: Picked"},
      {{{{"kind", "media_kind"}, {"value", "zevir"}}}, "database returned an invalid media kind: zevir"},
      {{{{"kind", "color_label"}, {"value", ""}}}, ""},
      {{{{"kind", "color_label"}, {"value", "a\tb"}}}, "color label must contain at most 64 non-control characters"},
      {{{{"kind", "iso_range"}, {"maximum", 800}}}, ""},
      {{{{"kind", "iso_range"}, {"minimum", nullptr}, {"maximum", nullptr}}},
       "smart album requires between 1 and 12 valid predicates"},
      {{{{"kind", "iso_range"}, {"minimum", 800}, {"maximum", 100}}},
       "smart album requires between 1 and 12 valid predicates"},
      {{{{"kind", "iso_range"}, {"minimum", 2147483648}}}, "smart album requires between 1 and 12 valid predicates"},
      {{{{"kind", "captured_between"}, {"startAt", "2024-01-01T00:00:00Z"}, {"endAt", "2024-01-01T00:00:00Z"}}},
       "smart album requires between 1 and 12 valid predicates"},
      {{{{"kind", "camera_make"}, {"value", "   "}}}, "smart album requires between 1 and 12 valid predicates"},
      {{{{"kind", "tag"}, {"tagId", tag}}, {{"kind", "tag"}, {"tagId", tag}}}, ""},
      {{{{"kind", "tag"}, {"tagId", Uuid::random_v4().to_string()}}},
       "smart album tag must belong to the requested library"},
      {nlohmann::json::array(), "smart album requires between 1 and 12 valid predicates"},
  };
  int n = 0;
  for (const Definition& d : definitions) {
    // The running number gives every definition its own title, so titles cannot be the reason for
    // a refusal.
    const nlohmann::json args = {{"title", "Album " + std::to_string(n++)},
                                 {"matchMode", "all"},
                                 {"predicates", d.predicates},
                                 {"sortOrder", "timeline_desc"}};
    if (d.message.empty()) {
      EXPECT_TRUE(invoke("create_smart_album", args).ok) << d.predicates.dump();
    } else {
      EXPECT_EQ(refused("create_smart_album", args), d.message) << d.predicates.dump();
    }
  }
  // A predicate the reader refuses is the bridge's invalid-argument message.
  const std::string bridge = refused("create_smart_album", {{"title", "x"},
                                                            {"matchMode", "all"},
                                                            {"predicates", {{{"kind", "rating_at_least"}, {"value", 256}}}},
                                                            {"sortOrder", "timeline_desc"}});
  // A rating of 6 got as far as the rating rule, whereas 256 already fails while the argument is
  // being read. Only the start of the message is compared, leaving the reader's own detail free.
  EXPECT_TRUE(bridge.starts_with("Command create_smart_album has an invalid argument `predicates`")) << bridge;

  // Evaluation: which assets each predicate selects.
  const std::string older = asset("2024-01-01 10:00:00+00");
  const std::string newer = asset("2024-06-01 10:00:00+00");
  // By time the order is older (January), plain (March), newer (June), so a descending timeline
  // lists newer, plain, older.
  const std::string plain = asset("2024-03-01 10:00:00+00");
  // Each asset gets its own marks: older is the favourite with rating 4, newer has rating 5, the
  // pick, the label and the camera data, and plain has nothing but the tag.
  sql("UPDATE assets SET is_favorite = true, rating = 4 WHERE asset_id = $1", {*Uuid::parse(older)});
  sql("UPDATE assets SET rating = 5, pick_state = 'picked', color_label = 'red' WHERE asset_id = $1",
      {*Uuid::parse(newer)});
  sql("UPDATE asset_metadata SET camera_make = 'Fujifilm', iso = 400, latitude = 1, longitude = 2 WHERE asset_id = $1",
      {*Uuid::parse(newer)});
  sql("INSERT INTO asset_tags (asset_id, tag_id) VALUES ($1, $2)", {*Uuid::parse(plain), *Uuid::parse(tag)});
  // `ids` holds the expected assets in the expected order, so a row checks the sorting as well as
  // the selection.
  struct Evaluation {
    nlohmann::json predicates;
    std::string match_mode;
    std::string sort_order;
    std::vector<std::string> ids;
  };
  // Favourite or rating 5 selects older and newer under `any`, but nothing under `all`, as no
  // asset has both. Label and camera values match despite outer blanks, and the camera make in any
  // case. An empty label selects the assets without one. The ISO maximum is inclusive, since 400
  // matches 100 to 400. The capture range includes its start and excludes its end: newer, taken
  // exactly at the end, is left out.
  const Evaluation evaluations[] = {
      {{{{"kind", "favorite"}, {"value", true}}}, "all", "timeline_desc", {older}},
      {{{{"kind", "rating_at_least"}, {"value", 4}}}, "all", "rating_desc", {newer, older}},
      {{{{"kind", "favorite"}, {"value", true}}, {{"kind", "rating_at_least"}, {"value", 5}}}, "any", "timeline_asc",
       {older, newer}},
      {{{{"kind", "favorite"}, {"value", true}}, {{"kind", "rating_at_least"}, {"value", 5}}}, "all", "timeline_desc",
       {}},
      {{{{"kind", "pick_state"}, {"value", "picked"}}}, "all", "timeline_desc", {newer}},
      {{{{"kind", "color_label"}, {"value", " red "}}}, "all", "timeline_desc", {newer}},
      {{{{"kind", "color_label"}, {"value", ""}}}, "all", "timeline_desc", {plain, older}},
      {{{{"kind", "camera_make"}, {"value", " FUJIFILM "}}}, "all", "timeline_desc", {newer}},
      {{{{"kind", "iso_range"}, {"minimum", 100}, {"maximum", 400}}}, "all", "timeline_desc", {newer}},
      {{{{"kind", "iso_range"}, {"maximum", 100}}}, "all", "timeline_desc", {}},
      {{{{"kind", "has_location"}, {"value", false}}}, "all", "timeline_desc", {plain, older}},
      {{{{"kind", "captured_between"}, {"startAt", "2024-01-01T10:00:00Z"}, {"endAt", "2024-06-01T10:00:00Z"}}},
       "all", "timeline_asc", {older, plain}},
      {{{{"kind", "tag"}, {"tagId", tag}}}, "all", "timeline_desc", {plain}},
      {{{{"kind", "media_kind"}, {"value", "video"}}}, "all", "timeline_desc", {}},
  };
  for (const Evaluation& e : evaluations) {
    // `filter_assets` evaluates the predicates directly, so nothing has to be saved first.
    const nlohmann::json page = ok("filter_assets", {{"matchMode", e.match_mode},
                                                     {"predicates", e.predicates},
                                                     {"sortOrder", e.sort_order}});
    std::vector<std::string> ids;
    for (const auto& item : page) ids.push_back(item["identity"]["asset_id"].get<std::string>());
    EXPECT_EQ(ids, e.ids) << e.predicates.dump() << " " << e.match_mode;
  }
  // A saved smart album whose tag was deleted since still runs and selects nothing.
  const std::string saved = ok("create_smart_album", {{"title", "Tagged"},
                                                      {"matchMode", "any"},
                                                      {"predicates", {{{"kind", "tag"}, {"tagId", tag}},
                                                                      {{"kind", "pick_state"}, {"value", "picked"}}}},
                                                      {"sortOrder", "timeline_desc"}})
                                .get<std::string>();
  // The row is deleted with SQL, so the saved predicate goes on naming a tag that is gone. Under
  // `any` the pick predicate still selects newer, while plain, which carried the tag, no longer
  // appears.
  sql("DELETE FROM tags WHERE tag_id = $1", {*Uuid::parse(tag)});
  const nlohmann::json page = ok("smart_album_assets", {{"smartAlbumId", saved}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["identity"]["asset_id"], newer);
  // The `after` cursor is read as a UUID, so text that is not one is refused with the UUID
  // reader's message.
  EXPECT_EQ(refused("smart_album_assets", {{"smartAlbumId", saved}, {"after", "x"}}), "invalid length: found 1");

  const nlohmann::json options = ok("recognized_filter_options", nlohmann::json::object());
  // The options come from values found in the catalog, each listed once: three assets share one
  // MIME type and one media kind, and the assets without a camera make add no entry.
  EXPECT_EQ(options["cameraMakes"], nlohmann::json::array({"Fujifilm"}));
  EXPECT_EQ(options["formats"], nlohmann::json::array({"image/jpeg"}));
  EXPECT_EQ(options["mediaKinds"], nlohmann::json::array({"image"}));
}

TEST_F(Organise, CollectionRevisionsAndOrder) {
  const std::string space = app_->space_id.to_string();
  std::vector<std::string> a;
  for (int i = 0; i < 4; ++i) a.push_back(asset());
  const std::string collection = ok("create_collection", {{"spaceId", space}, {"title", " Picks "}}).get<std::string>();
  // The key for the ids differs between commands, `assetIds` for adding and removing and
  // `orderedAssetIds` for reordering. The raw reply is returned, so the same helper serves
  // accepted and refused changes.
  auto mutation = [&](const std::string& name, const std::string& ids_key, std::vector<std::string> ids,
                      std::int64_t revision) {
    return invoke(name, {{"spaceId", space}, {"collectionId", collection}, {ids_key, ids}, {"expectedRevision", revision}});
  };
  // The first asset is named twice but added once, so the changed count is 3. A new collection is
  // at revision 0 and the whole call raises it by one, not by one for each asset.
  Reply added = mutation("add_assets_to_collection", "assetIds", {a[0], a[1], a[0], a[2]}, 0);
  ASSERT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.value, "{\"collectionId\":\"" + collection + "\",\"revision\":1,\"changedCount\":3}");
  // A stale revision is refused even for a change that would be empty.
  EXPECT_EQ(mutation("add_assets_to_collection", "assetIds", {a[0]}, 0).value, "collection mutation revision is stale");
  // With the current revision the same empty change is accepted, and the revision stays at 1
  // because nothing changed.
  EXPECT_EQ(mutation("add_assets_to_collection", "assetIds", {a[0]}, 1).value,
            "{\"collectionId\":\"" + collection + "\",\"revision\":1,\"changedCount\":0}");
  // The asset exists, but in the other space, so the whole call is refused.
  EXPECT_EQ(mutation("add_assets_to_collection", "assetIds", {asset("2024-01-01 00:00:00+00", other_space_)}, 1).value,
            "collection assets must all belong to the requested Space");

  // Members far beyond the usual positions still reorder and renumber.
  sql("UPDATE zevir_collection_assets SET position = position * 1000000 + 1000000 WHERE collection_id = $1",
      {*Uuid::parse(collection)});
  // Going from a0, a1, a2 to a2, a0, a1 moves all three members, so the count is 3 and the
  // revision goes to 2.
  EXPECT_EQ(mutation("reorder_collection", "orderedAssetIds", {a[2], a[0], a[1]}, 1).value,
            "{\"collectionId\":\"" + collection + "\",\"revision\":2,\"changedCount\":3}");
  // Sending the order already stored changes nothing and keeps the revision.
  EXPECT_EQ(mutation("reorder_collection", "orderedAssetIds", {a[2], a[0], a[1]}, 2).value,
            "{\"collectionId\":\"" + collection + "\",\"revision\":2,\"changedCount\":0}");
  // Both bad orders have the right length of 3: this one repeats a member and the next names an
  // asset that is not in the collection. Comparing the lengths alone would let them through.
  EXPECT_EQ(mutation("reorder_collection", "orderedAssetIds", {a[2], a[0], a[0]}, 2).value,
            "collection order must contain every member exactly once");
  EXPECT_EQ(mutation("reorder_collection", "orderedAssetIds", {a[2], a[0], a[3]}, 2).value,
            "collection order must contain every member exactly once");
  ASSERT_TRUE(mutation("add_assets_to_collection", "assetIds", {a[3]}, 2).ok);
  // The add just before raised the revision from 2 to 3, and this removal takes it to 4.
  EXPECT_EQ(mutation("remove_assets_from_collection", "assetIds", {a[0]}, 3).value,
            "{\"collectionId\":\"" + collection + "\",\"revision\":4,\"changedCount\":1}");
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& row : sql("SELECT asset_id::text AS id, position FROM zevir_collection_assets WHERE collection_id = "
                             "$1 ORDER BY position",
                             {*Uuid::parse(collection)})) {
    order.emplace_back(row.get<std::string>("id").value_or(""), row.get<std::int64_t>("position").value_or(-1));
  }
  // The members stood as a2, a0, a1, a3; without a0 the rest close up to 0, 1, 2, so the removal
  // renumbers too.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{a[2], 0}, {a[1], 1}, {a[3], 2}}));

  // Pages: keyset cursor and the next cursor.
  const nlohmann::json first =
      ok("collection_assets", {{"spaceId", space}, {"collectionId", collection}, {"limit", 2}});
  ASSERT_EQ(first["assets"].size(), 2u);
  // The cursor is the position and id of the last item on the page, here the second member at
  // position 1.
  EXPECT_EQ(first["next"], (nlohmann::json{{"position", 1}, {"assetId", a[1]}}));
  const nlohmann::json second = ok("collection_assets", {{"spaceId", space},
                                                         {"collectionId", collection},
                                                         {"after", first["next"]},
                                                         {"limit", 2}});
  ASSERT_EQ(second["assets"].size(), 1u);
  // The second page holds the one member left over, and a null cursor marks the end.
  EXPECT_EQ(second["next"], nullptr);
  EXPECT_EQ(refused("collection_assets", {{"spaceId", space}, {"collectionId", collection}, {"limit", 501}}),
            "collection pages are limited to 500 items");
  // The cursor comes from the caller, so its position is checked before it is used.
  EXPECT_EQ(refused("collection_assets", {{"spaceId", space},
                                          {"collectionId", collection},
                                          {"after", {{"position", -1}, {"assetId", a[0]}}},
                                          {"limit", 5}}),
            "collection cursor position must be non-negative");

  const nlohmann::json listed = ok("collections", {{"spaceId", space}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Picks");
  // Revision 4 stands for the two adds, the reorder and the removal that changed something; the
  // empty and refused calls in between left no trace.
  EXPECT_EQ(listed[0]["revision"], 4);
  EXPECT_EQ(listed[0]["itemCount"], 3);

  // The title was stored without its blanks, so `Picks` equals it, and the rename counts as no
  // change and keeps the revision.
  Reply renamed = invoke("rename_collection", {{"spaceId", space}, {"collectionId", collection}, {"title", "Picks"},
                                               {"expectedRevision", 4}});
  EXPECT_EQ(renamed.value, "{\"collectionId\":\"" + collection + "\",\"revision\":4,\"changedCount\":0}");
  EXPECT_EQ(refused("delete_collection", {{"spaceId", space}, {"collectionId", collection}, {"expectedRevision", 3}}),
            "collection mutation revision is stale");
  EXPECT_EQ(refused("create_collection", {{"spaceId", space}, {"title", std::string(121, 'x')}}),
            "collection title is blank, too long, or invalid");
  // Naming a space other than the active one is refused outright, before any question of what it
  // contains.
  EXPECT_EQ(refused("collections", {{"spaceId", other_space_.to_string()}}),
            "requested space does not match the active desktop space");
  // A second delete with the same revision answers false and is not called stale, since the
  // collection is no longer there to compare with.
  EXPECT_EQ(ok("delete_collection", {{"spaceId", space}, {"collectionId", collection}, {"expectedRevision", 4}}), true);
  EXPECT_EQ(ok("delete_collection", {{"spaceId", space}, {"collectionId", collection}, {"expectedRevision", 4}}), false);
}

TEST_F(Organise, AnotherSpacesIdsBehaveAsMissing) {
  const std::string mine = asset();
  const std::string theirs = asset("2024-01-01 00:00:00+00", other_space_);
  const Uuid album = Uuid::random_v4();
  sql("INSERT INTO albums (album_id, space_id, title) VALUES ($1, $2, 'Theirs')", {album, other_space_});
  sql("INSERT INTO album_assets (album_id, asset_id, position) VALUES ($1, $2, 0)", {album, *Uuid::parse(theirs)});
  const Uuid tag = Uuid::random_v4();
  sql("INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $2, 'Theirs')", {tag, other_space_});
  const Uuid collection = Uuid::random_v4();
  sql("INSERT INTO zevir_collections (collection_id, space_id, title) VALUES ($1, $2, 'Theirs')",
      {collection, other_space_});
  // Built in a lambda that is called at once, so the second asset and the raw id stay out of the
  // test's scope. The stack row goes in before its members, which refer to it.
  const std::string stack =
      [&] {
        const std::string second = asset("2024-01-02 00:00:00+00", other_space_);
        const Uuid id = Uuid::random_v4();
        sql("INSERT INTO stacks (stack_id, space_id, primary_asset_id) VALUES ($1, $2, $3)",
            {id, other_space_, *Uuid::parse(theirs)});
        sql("INSERT INTO stack_assets (stack_id, asset_id, position) VALUES ($1, $2, 0), ($1, $3, 1)",
            {id, *Uuid::parse(theirs), *Uuid::parse(second)});
        return id.to_string();
      }();
  const std::string space = app_->space_id.to_string();

  // Renaming, deleting and listing answer false or an empty list for the foreign album, as they
  // would for an id nobody uses. Adding and moving are refused with a message instead.
  EXPECT_EQ(ok("rename_album", {{"albumId", album.to_string()}, {"title", "Mine"}}), false);
  EXPECT_EQ(ok("delete_album", {{"albumId", album.to_string()}}), false);
  EXPECT_EQ(ok("album_assets", {{"albumId", album.to_string()}}), nlohmann::json::array());
  EXPECT_EQ(refused("add_assets_to_album", {{"albumId", album.to_string()}, {"assetIds", {mine}}}),
            "album does not exist in the requested library");
  // The asset really is a member of that album. The refusal shows that the album is looked up
  // within the active space.
  EXPECT_EQ(refused("move_album_asset", {{"albumId", album.to_string()}, {"assetId", theirs}, {"direction", "later"}}),
            "asset is not a member of the requested album");
  EXPECT_EQ(ok("tag_assets", {{"tagId", tag.to_string()}}), nlohmann::json::array());
  // A cursor that is another space's asset is answered as an unknown one.
  const std::string mine_tag = ok("create_tag", {{"path", "Mine"}}).get<std::string>();
  // The tag is given a member first, so the empty page that follows is due to the foreign cursor
  // and not to an empty tag.
  EXPECT_EQ(ok("add_assets_to_tag", {{"tagId", mine_tag}, {"assetIds", {mine}}}), 1);
  EXPECT_EQ(ok("tag_assets", {{"tagId", mine_tag}, {"after", theirs}}), nlohmann::json::array());
  EXPECT_EQ(refused("add_assets_to_tag", {{"tagId", tag.to_string()}, {"assetIds", {mine}}}),
            "tag does not exist in the requested library");
  EXPECT_EQ(ok("remove_assets_from_tag", {{"tagId", tag.to_string()}, {"assetIds", {theirs}}}), 0);
  EXPECT_EQ(refused("collection_assets", {{"spaceId", space}, {"collectionId", collection.to_string()}, {"limit", 5}}),
            "collection does not exist in the requested Space");
  EXPECT_EQ(refused("rename_collection", {{"spaceId", space}, {"collectionId", collection.to_string()},
                                          {"title", "x"}, {"expectedRevision", 0}}),
            "collection does not exist in the requested Space");
  EXPECT_EQ(ok("delete_collection", {{"spaceId", space}, {"collectionId", collection.to_string()}, {"expectedRevision", 0}}),
            false);
  EXPECT_EQ(ok("stacks", nlohmann::json::object()), nlohmann::json::array());
  EXPECT_EQ(refused("stack_assets", {{"stackId", stack}}), "stack was not found in this Space");
  EXPECT_EQ(ok("set_stack_primary", {{"stackId", stack}, {"assetId", theirs}}), false);
  EXPECT_EQ(ok("delete_stack", {{"stackId", stack}}), false);
  // One foreign asset among the members is enough to refuse the stack, even though the primary is
  // the space's own.
  EXPECT_EQ(refused("create_stack", {{"primaryAssetId", mine}, {"assetIds", {mine, theirs}}}),
            "every stack asset must belong to the requested space");
  // Counted over all spaces: the foreign stack is still there after the delete, and the refused
  // create added none.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM stacks")[0].get<std::int64_t>("n").value_or(-1), 1);
}

TEST_F(Organise, Stacks) {
  const std::string a = asset(), b = asset(), c = asset();
  // One asset is too few. The next case has two different assets once the repeated one is dropped,
  // but they do not include the primary.
  EXPECT_EQ(refused("create_stack", {{"primaryAssetId", a}, {"assetIds", {a}}}),
            "a stack requires at least two unique assets and must include its primary asset");
  EXPECT_EQ(refused("create_stack", {{"primaryAssetId", a}, {"assetIds", {b, c, b}}}),
            "a stack requires at least two unique assets and must include its primary asset");
  // The primary is named second on purpose: the members keep the order in which they were sent,
  // and the primary is not moved to the front.
  const std::string stack = ok("create_stack", {{"primaryAssetId", b}, {"assetIds", {c, b, a}}}).get<std::string>();
  Reply listed = invoke("stacks", nlohmann::json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, "[{\"stackId\":\"" + stack + "\",\"spaceId\":\"" + app_->space_id.to_string() +
                              "\",\"primaryAssetId\":\"" + b + "\",\"assetCount\":3,\"assetIds\":[\"" + c + "\",\"" +
                              b + "\",\"" + a + "\"]}]");
  const nlohmann::json members = ok("stack_assets", {{"stackId", stack}});
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["identity"]["asset_id"], c);
  EXPECT_EQ(members[2]["identity"]["asset_id"], a);
  // An asset is in one stack at most: the second stack is rolled back whole.
  const std::string d = asset();
  EXPECT_FALSE(invoke("create_stack", {{"primaryAssetId", d}, {"assetIds", {d, a}}}).ok);
  EXPECT_EQ(sql("SELECT count(*) AS n FROM stacks")[0].get<std::int64_t>("n").value_or(-1), 1);
  // The new primary must be a member already. The asset tried next belongs to the stack that was
  // rolled back, so it is no member and the answer is false.
  EXPECT_EQ(ok("set_stack_primary", {{"stackId", stack}, {"assetId", a}}), true);
  EXPECT_EQ(ok("set_stack_primary", {{"stackId", stack}, {"assetId", d}}), false);
  EXPECT_EQ(ok("delete_stack", {{"stackId", stack}}), true);
  EXPECT_EQ(ok("delete_stack", {{"stackId", stack}}), false);
}

TEST_F(Organise, MediaPairConfirmationAndGroups) {
  const std::string still = asset("2024-05-01 12:00:00+00", std::nullopt, "image");
  const std::string motion = asset("2024-05-01 12:00:00+00", std::nullopt, "video");
  // Sixty-four characters, the length of a SHA-256 digest in hex. Its content does not matter as
  // long as the confirmation sends the same text.
  const std::string digest(64, 'a');
  // The pair's two files as the library holds them.
  sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) SELECT library_id, relative_path, "
      "blob_hash FROM library_files WHERE library_id = $1",
      {library_});
  // The hashes are worked out again from the two asset ids, so they equal those of the library
  // files. The evidence is stored with `z` before `a`, which gives the key order check further
  // down something to sort.
  sql("INSERT INTO media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind, "
      "primary_blob_hash, companion_blob_hash, parser_version, evidence_digest, evidence, observation_state) VALUES "
      "($1, $2, $3, 'live_zevir', encode(sha256($4::bytea), 'hex'), encode(sha256($5::bytea), 'hex'), '1', $6, "
      "'{\"z\":1,\"a\":2}', 'candidate')",
      {library_, "p/" + still + ".jpg", "p/" + motion + ".jpg", still, motion, digest});
  const nlohmann::json confirm = {{"libraryId", library_.to_string()},
                                  {"primaryRelativePath", "p/" + still + ".jpg"},
                                  {"companionRelativePath", "p/" + motion + ".jpg"},
                                  {"pairKind", "live_zevir"},
                                  {"evidenceDigest", digest}};
  const nlohmann::json group = ok("confirm_media_pair_group", confirm);
  // The request names files by library and path; the reply names the assets those files belong to.
  EXPECT_EQ(group["primaryAssetId"], still);
  EXPECT_EQ(group["companionAssetId"], motion);
  // Confirming the same pair again returns the existing group, although the observation has left
  // the candidate state by then.
  EXPECT_EQ(ok("confirm_media_pair_group", confirm)["groupId"], group["groupId"]);

  nlohmann::json wrong_kind = confirm;
  // The kind is matched with its case, so a capital letter makes it invalid.
  wrong_kind["pairKind"] = "Live_zevir";
  EXPECT_EQ(refused("confirm_media_pair_group", wrong_kind),
            "media pair observation input is invalid: pair kind is invalid");
  nlohmann::json old_digest = confirm;
  // Everything but the digest still fits. A confirmation based on evidence other than the stored
  // one is refused.
  old_digest["evidenceDigest"] = std::string(64, 'b');
  EXPECT_EQ(refused("confirm_media_pair_group", old_digest),
            "media pair observation is not a current candidate with matching live source Assets");

  const nlohmann::json observations = ok("media_pair_observations", nlohmann::json::object());
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0]["observationState"], "confirmed");
  EXPECT_EQ(observations[0]["sourcesAvailable"], true);
  // A stored JSON value comes back with its keys in byte order.
  Reply listed = invoke("media_pair_observations", nlohmann::json::object());
  // The search is done on the raw reply, because parsing would sort the keys and hide the order
  // that was sent.
  EXPECT_NE(listed.value.find("\"evidence\":{\"a\":2,\"z\":1}"), std::string::npos) << listed.value;
  EXPECT_EQ(ok("media_groups", nlohmann::json::object()).size(), 1u);
  // The group is found through its primary asset only; asking with the companion answers null.
  EXPECT_EQ(ok("live_zevir_group", {{"assetId", still}})["groupId"], group["groupId"]);
  EXPECT_EQ(ok("live_zevir_group", {{"assetId", motion}}), nullptr);
  const nlohmann::json pair = ok("media_group_assets", {{"groupId", group["groupId"]}});
  ASSERT_EQ(pair.size(), 2u);
  // The primary comes first and the companion second.
  EXPECT_EQ(pair[1]["identity"]["asset_id"], motion);
  EXPECT_EQ(refused("media_group_assets", {{"groupId", Uuid::random_v4().to_string()}}),
            "media group was not found in this Space");
  // The companion no longer shows on its own.
  const nlohmann::json page = ok("filter_assets", {{"matchMode", "any"},
                                                   {"predicates", {{{"kind", "media_kind"}, {"value", "video"}}}},
                                                   {"sortOrder", "timeline_desc"}});
  // The companion is the only asset of the kind `video`, so the empty page can only mean that it
  // is held back.
  EXPECT_EQ(page, nlohmann::json::array());
  EXPECT_EQ(ok("sidecar_observations", nlohmann::json::object()), nlohmann::json::array());

  // The current Motion Zevir component, with its source read as available
  // only while a hashed file holds the component's source content.
  EXPECT_EQ(ok("motion_zevir_component", {{"assetId", still}}), nullptr);
  // The source hash is copied from the asset row, so it matches the hashed library file and the
  // source starts out available.
  sql("INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version, "
      "evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length) SELECT "
      "$1, asset_id, space_id, original_blob_hash, '1', $2, '{}', 'image/jpeg', 'video/mp4', 'h264', 100, 2000 FROM "
      "assets WHERE asset_id = $3",
      {Uuid::random_v4(), digest, *Uuid::parse(still)});
  const nlohmann::json component = ok("motion_zevir_component", {{"assetId", still}});
  EXPECT_EQ(component["videoOffset"], 100);
  // The insert gives no presentation timestamp, and the reply shows that as null and not as 0.
  EXPECT_EQ(component["presentationTimestampUs"], nullptr);
  EXPECT_EQ(component["sourceAvailable"], true);
  // Only the file's state changes; its hash still matches. The component is still returned, now
  // with its source marked unavailable.
  sql("UPDATE library_files SET state = 'discovered' WHERE relative_path = $1", {"p/" + still + ".jpg"});
  EXPECT_EQ(ok("motion_zevir_component", {{"assetId", still}})["sourceAvailable"], false);
  EXPECT_EQ(refused("motion_zevir_component", {{"assetId", "1234"}}), "invalid length: found 4");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
