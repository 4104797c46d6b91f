/*
 * Checks what the catalog returns for an asset: its usable source files, its original, its review
 * state and the library that holds a path. The database tests build spaces, sources and assets
 * through the shared fixture, then look them up by asset id alone or limited to a space. Finding
 * nothing is a success with an empty list or empty optional, while an error means that the call
 * itself failed. Two tests without a database cover the parsers for media kind and blob hash, and
 * the last one feeds hand-made rows to decode_asset_row to show that bad stored values surface
 * with those parsers' messages.
 */
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/assets.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog {
namespace {

using testing::CatalogTest;

class OriginalsTest : public CatalogTest {};

// Joins root and path into one string per file, so a single vector comparison checks the order,
// the roots and that no extra file slipped in.
std::vector<std::string> paths(const std::vector<AssetSourceFile>& files) {
  std::vector<std::string> result;
  for (const auto& f : files) result.push_back(f.root_path + "|" + f.relative_path);
  return result;
}

TEST_F(OriginalsTest, SourcesComeGroupedByRootThenPathAndSkipMissingFiles) {
  Uuid space = make_space();
  // D: is created before C:, and b.jpg before a.jpg, so insertion order is not the expected order
  // and the test cannot pass by luck of storage.
  Uuid d_root = make_source(space, "D:/Photos");
  Uuid c_root = make_source(space, "C:/Pictures");
  Uuid asset = make_asset(space, d_root, {.relative_path = "b.jpg"});
  add_file(d_root, asset, "a.jpg", "hashed");
  // A file whose processing failed is still listed as a source; only the missing one drops out.
  add_file(c_root, asset, "z.jpg", "failed");
  add_file(c_root, asset, "gone.jpg", "missing");
  // z.jpg must still be returned, so an offline library does not hide its files.
  sql("UPDATE managed_libraries SET availability = 'offline' WHERE library_id = $1", {c_root});

  auto files = fetch_asset_original_sources(pool(), asset);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"C:/Pictures|z.jpg", "D:/Photos|a.jpg", "D:/Photos|b.jpg"}));
  EXPECT_EQ((*files)[0].original_blob_hash.hex, blob_of(asset));
  EXPECT_EQ((*files)[0].observed_byte_length, 1000);
  EXPECT_EQ((*files)[0].mime_type, "image/jpeg");

  auto scoped = fetch_asset_original_sources(pool(), space, asset);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->size(), 3U);
  // Asking from another space gives an empty list rather than an error.
  auto foreign = fetch_asset_original_sources(pool(), make_space(), asset);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->empty());
}

// The two lookups differ on purpose here: the file list is empty for trashed, missing or
// metadata-less assets, yet fetch_asset_original still finds each of them. Archiving hides
// nothing.
TEST_F(OriginalsTest, AssetsWithoutUsableFilesGiveEmptyLists) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/photos");
  struct Case {
    testing::AssetSpec spec;
    std::size_t files;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{{{.trashed = true}, 0, "trashed"},
                                         {{.file_state = "missing"}, 0, "missing"},
                                         {{.metadata = false}, 0, "no metadata"},
                                         {{.archived = true}, 1, "archived"}}) {
    Uuid asset = make_asset(space, source, c.spec);
    auto files = fetch_asset_original_sources(pool(), asset);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), c.files) << c.what;
    auto original = fetch_asset_original(pool(), asset);
    // The outer check says that the query succeeded, the inner one that it found a row. Both are
    // needed before the double dereference below.
    ASSERT_TRUE(original && *original) << c.what;
    EXPECT_EQ((*original)->space_id, space);
  }
}

// The asset lives in other, and space plays the foreign one. Each scoped lookup is tried with both
// where it matters, so a missing space condition would show up as a value where none is expected.
TEST_F(OriginalsTest, LookupsByIdAloneFindAnySpaceAndScopedOnesDoNot) {
  Uuid space = make_space();
  Uuid other = make_space();
  Uuid source = make_source(other, "/photos");
  Uuid asset = make_asset(other, source, {.media_kind = "raw_image", .rating = 3, .pick_state = "picked",
                                          .color_label = "red", .relative_path = "x.cr3"});
  auto original = fetch_asset_original(pool(), asset);
  ASSERT_TRUE(original && *original);
  EXPECT_EQ((*original)->space_id, other);
  EXPECT_EQ((*original)->media_kind, MediaKind::RawImage);
  EXPECT_EQ((*original)->original_blob_hash.hex, blob_of(asset));
  auto scoped = fetch_asset_original(pool(), space, asset);
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(*scoped);

  auto review = fetch_asset_review_state(pool(), other, asset);
  ASSERT_TRUE(review && *review);
  EXPECT_EQ((*review)->rating, 3);
  EXPECT_EQ((*review)->pick_state, "picked");
  EXPECT_EQ((*review)->color_label, "red");
  auto foreign_review = fetch_asset_review_state(pool(), space, asset);
  ASSERT_TRUE(foreign_review);
  EXPECT_FALSE(*foreign_review);

  auto library = fetch_asset_source_library(pool(), asset, other, "x.cr3");
  ASSERT_TRUE(library && *library);
  EXPECT_EQ(**library, source);
  auto foreign_library = fetch_asset_source_library(pool(), asset, space, "x.cr3");
  ASSERT_TRUE(foreign_library);
  EXPECT_FALSE(*foreign_library);
  // The same path bound to the asset in a second source names no single source.
  add_file(make_source(other, "/copy"), asset, "x.cr3");
  // Two sources now hold x.cr3 for this asset, so the answer is empty instead of an arbitrary
  // pick.
  auto ambiguous = fetch_asset_source_library(pool(), asset, other, "x.cr3");
  ASSERT_TRUE(ambiguous);
  EXPECT_FALSE(*ambiguous);
  auto unknown = fetch_asset_original(pool(), Uuid::random_v4());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(MediaKindFromDb, MatchesExactlyAndCarriesTheStoredText) {
  EXPECT_EQ(media_kind_from_db("live_zevir").value(), MediaKind::LiveZevir);
  // Wrong letter case is refused, not folded. The message repeats the text as stored, so for the
  // empty string it ends right after the colon and space.
  for (std::string_view text : {"Image", "VIDEO", "", "raw"}) {
    auto kind = media_kind_from_db(text);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().message(), "database returned an invalid media kind: " + std::string(text));
  }
}

TEST(ParseBlobHash, FoldsCaseAndRefusesOtherShapes) {
  EXPECT_EQ(parse_blob_hash(std::string(64, 'A')).value().hex, std::string(64, 'a'));
  // One character short, one too many, the right length with a letter outside hexadecimal (63 + 1
  // = 64), and empty.
  for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto hash = parse_blob_hash(text);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "blob hash must be a 64-character hexadecimal SHA-256 digest");
  }
}

}  // namespace
}  // namespace ambrisa::db::catalog

namespace ambrisa::db::catalog {
namespace {

class AssetRowTest : public testing::CatalogTest {};

TEST_F(AssetRowTest, BadStoredValuesFailTheRowWithTheirMessage) {
  // Supplies the columns the decoder needs apart from the three under test, which are appended as
  // parameters. The nulls carry explicit types, so that they arrive with the column type and not
  // as untyped text.
  const std::string columns =
      "gen_random_uuid() AS asset_id, 'image/jpeg' AS mime_type, NULL::timestamptz AS captured_at, NULL::float8 AS "
      "latitude, NULL::float8 AS longitude, NULL::text AS camera_make, NULL::text AS camera_model, NULL::text AS "
      "lens_make, NULL::text AS lens_model, NULL::int AS iso, NULL::float8 AS f_number, NULL::float8 AS "
      "focal_length_mm, NULL::int AS pixel_width, NULL::int AS pixel_height, NULL::bigint AS duration_millis, "
      "NULL::smallint AS orientation, false AS is_favorite, false AS is_archived, false AS is_trashed, 2::smallint AS "
      "rating, '' AS color_label, ";
  struct Case {
    std::string hash, kind, pick;
    std::optional<std::string> error;
  };
  // Upper case on purpose: the good row also shows that decoding folds the hash to lower case.
  const std::string good_hash(64, 'A');
  // Each bad row spoils a single column, so the expected message does not depend on the order in
  // which columns are checked.
  for (const Case& c : std::vector<Case>{
           {good_hash, "image", "picked", std::nullopt},
           {good_hash, "Image", "picked", "database returned an invalid media kind: Image"},
           {good_hash, "video", "starred", "pick state must be unflagged, picked, or rejected: starred"},
           {"abc", "video", "picked", "blob hash must be a 64-character hexadecimal SHA-256 digest"},
       }) {
    auto rows = sql("SELECT " + columns + "$1::text AS original_blob_hash, $2::text AS media_kind, $3::text AS pick_state",
                    {c.hash, c.kind, c.pick});
    ASSERT_EQ(rows.size(), 1U);
    auto asset = decode_asset_row(rows[0]);
    if (c.error) {
      ASSERT_FALSE(asset) << c.kind;
      EXPECT_EQ(asset.error().message(), *c.error);
    } else {
      ASSERT_TRUE(asset) << asset.error().message();
      EXPECT_EQ(asset->original_blob_hash.hex, std::string(64, 'a'));
      // The query selects no source_path at all, and the decoder takes that as an empty value.
      EXPECT_FALSE(asset->source_path);
    }
  }
  // Unlike source_path, the hash column is required: without it the row fails with an error that
  // names the column.
  auto missing = sql("SELECT gen_random_uuid() AS asset_id");
  auto asset = decode_asset_row(missing[0]);
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().message(), "no column found for name: original_blob_hash");
}

}  // namespace
}  // namespace ambrisa::db::catalog
