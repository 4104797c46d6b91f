// The edit document commands over a migrated catalog: the saved document
// with its managed paths brought up to date and its recipe hash, and the
// edit-branch gallery's pages, cursor and page-size checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "dispatcher_catalog_test.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using nlohmann::json;
using platform::Uuid;

// Works through the dispatcher, database and AppState of its base class, and adds a folder on disk
// for the commands that deal with files. Helpers build an asset with a document and branches; each
// test then changes rows or files and checks what the commands reply.
class EditDocumentCommands : public testing::DispatcherCatalogTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since the next line already uses app_. The data root is
    // moved into the temporary folder, where the LUT test places its file.
    DispatcherCatalogTest::SetUp();
    app_->data_root = folder_.path / "data";
  }

  // An asset with a saved edit document and its root branch; the root is never listed.
  struct Edited {
    Uuid asset, document, root;
  };
  // Leaves the document at revision 1, so a test that saves again has to pass 1 as the expected
  // revision.
  Edited edited() {
    const Edited made{Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4()};
    sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {made.asset.to_string()});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
        "encode(sha256($3::bytea), 'hex'), 'image', '2024-05-01 12:00:00+00')",
        {made.asset, app_->space_id, made.asset.to_string()});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {made.asset});
    save(made);
    branch(made, made.root, std::nullopt, "2024-01-01 00:00:00+00");
    return made;
  }
  // Saves the next revision of the asset's document.
  void save(const Edited& on, const json& operations = json::array(), std::int64_t revision = 0) {
    db::catalog::EditDocumentWrite write;
    write.source_blob_hash = blob_of(on.asset);
    write.engine_build = "build-1";
    write.document_id = on.document;
    write.asset_id = on.asset;
    write.operations = operations;
    write.expected_revision = revision;
    auto saved = db::catalog::save_edit_document(database_.pool(), app_->space_id, write);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  }
  // Must stay equal to the encode(sha256(...), 'hex') of the inserts, which hash the same id text.
  // A document whose hash differs from the asset's original is refused as belonging to an older
  // one.
  static std::string blob_of(const Uuid& asset) { return platform::sha256_hex(asset.to_string()); }

  void branch(const Edited& on, const Uuid& id, std::optional<Uuid> parent, const std::string& created_at) {
    sql("INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, "
        "fork_revision, parent_branch_id, created_at) VALUES ($1, $2, $1::text, $3, 1, 1, $4, $5::timestamptz)",
        {id, on.document, blob_of(on.asset), parent, created_at});
  }

  // The reply comes back whether it is a success or a rejection. Tests of failures compare `value`
  // directly, since it then holds the plain message and not JSON.
  Reply invoke(const json& args, const std::string& command = "zevir_edit_branch_gallery_page") {
    return testing::call(*dispatcher_, tasks_, command, args.dump());
  }
  json page(const json& args) {
    const Reply reply = invoke(args);
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.ok ? json::parse(reply.value) : json::object();
  }
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["branch"]["branchId"]);
    return out;
  }

  // Holds the data root, the photo library and the cache folder of the tests, so no path outside
  // it is written.
  desktop_test::TempFolder folder_;
};

TEST_F(EditDocumentCommands, PagesFollowTheCursorTheyHandOut) {
  EXPECT_EQ(invoke(json::object()).value, R"({"items":[],"next":null})");
  const Edited photo = edited();
  Uuid low = Uuid::random_v4(), high = Uuid::random_v4();
  // Sorted so that the expected order of the tie is known: the gallery puts the greater id first.
  if (high < low) std::swap(low, high);
  const Uuid newest = Uuid::random_v4();
  // Two branches of one instant, with sub-millisecond digits, and a newer one.
  branch(photo, low, photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, high, photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, newest, high, "2024-04-01 00:00:00+00");

  // The page ends inside the tie, at high. Only a cursor made of both time and id can go on with
  // low without repeating high or skipping low.
  const json first = page({{"limit", 2}});
  EXPECT_EQ(ids(first), (std::vector<std::string>{newest.to_string(), high.to_string()}));
  EXPECT_EQ(first["items"][0]["asset"]["identity"]["asset_id"], photo.asset.to_string());
  EXPECT_EQ(first["next"]["branchId"], high.to_string());
  // The cursor is passed back just as it was received, as a client would do.
  const json second = page({{"limit", 2}, {"after", first["next"]}});
  EXPECT_EQ(ids(second), (std::vector<std::string>{low.to_string()}));
  EXPECT_TRUE(second["next"].is_null());
  // No limit is 80, null the same.
  EXPECT_EQ(ids(page({{"limit", nullptr}, {"after", nullptr}})).size(), 3u);
}

TEST_F(EditDocumentCommands, SavedDocumentsAndTheirRecipeHashes) {
  const Edited photo = edited();
  const json asset = {{"assetId", photo.asset.to_string()}};
  // A LUT stored in this machine's folder under its blob, recorded elsewhere.
  const std::filesystem::path luts = app_->data_root / "edit-assets" / "luts";
  std::filesystem::create_directories(luts);
  // A LUT of size 2 has 2 x 2 x 2 = 8 rows, with red changing fastest.
  const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  const std::string blob = platform::sha256_hex(cube);
  // The stored file is named after the hash of its content. That is how the command finds it from
  // `lutBlob` although `lutPath` points to a place that does not exist here.
  desktop_test::write_file(luts / (blob + ".cube"), cube);
  const json lut = {{"kind", "lut3d"}, {"lutBlob", blob}, {"lutPath", "/elsewhere/look.cube"}, {"strength", 0.5}};
  // edited() saved revision 1, so this save expects 1 and makes revision 2, the number read back
  // below.
  save(photo, json::array({lut}), 1);

  const Reply document = invoke(asset, "rapid_edit_document");
  ASSERT_TRUE(document.ok) << document.value;
  const json read = json::parse(document.value);
  EXPECT_EQ(read["revision"], 2);
  EXPECT_EQ(read["operations"][0]["lutPath"], (luts / (blob + ".cube")).string());
  // The catalog keeps the recorded path.
  EXPECT_EQ(invoke(asset, "rapid_edit_document").value, document.value);

  const Reply hash = invoke(asset, "rapid_edit_recipe_hash");
  ASSERT_TRUE(hash.ok) << hash.value;
  // The reply is a JSON string, so it is parsed before counting; the raw text is two characters
  // longer because of its quotes.
  EXPECT_EQ(json::parse(hash.value).get<std::string>().size(), 64u);
  EXPECT_EQ(invoke(asset, "rapid_edit_recipe_hash").value, hash.value);
  // Removing the operation must change the hash, while the two calls before it, with nothing saved
  // between them, must agree.
  save(photo, json::array(), 2);
  EXPECT_NE(invoke(asset, "rapid_edit_recipe_hash").value, hash.value);

  // No document, unknown asset, unreadable operations, another original.
  const Edited bare{Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4()};
  sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {bare.asset.to_string()});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
      "encode(sha256($1::text::bytea), 'hex'), 'image', now())",
      {bare.asset, app_->space_id});
  for (const char* command : {"rapid_edit_document", "rapid_edit_recipe_hash"}) {
    // An asset that exists but was never edited gives null, which is a different answer from the
    // error for an id that is not in the catalog.
    EXPECT_EQ(invoke({{"assetId", bare.asset.to_string()}}, command).value, "null") << command;
    EXPECT_EQ(invoke({{"assetId", Uuid::random_v4().to_string()}}, command).value, "Asset no longer exists");
  }
  // Written straight into the table, past save_edit_document, to get operations that the reader
  // cannot understand. Both commands must report them.
  sql("UPDATE zevir_edit_documents SET operations = '[{\"kind\":\"nothing\"}]'::jsonb WHERE asset_id = $1",
      {photo.asset});
  EXPECT_TRUE(invoke(asset, "rapid_edit_document").value.starts_with("saved edit operations are invalid: "));
  EXPECT_TRUE(invoke(asset, "rapid_edit_recipe_hash").value.starts_with("saved edit operations are invalid: "));
  // Puts readable operations back, so that the next refusals can only come from the changed
  // original.
  sql("UPDATE zevir_edit_documents SET operations = '[]'::jsonb WHERE asset_id = $1", {photo.asset});
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('e', 64))");
  // The asset gets a new original while the document keeps the hash it was saved with. Both
  // commands refuse, but only the document command adds advice on what to do.
  sql("UPDATE assets SET original_blob_hash = repeat('e', 64) WHERE asset_id = $1", {photo.asset});
  EXPECT_EQ(invoke(asset, "rapid_edit_document").value,
            "saved edit document belongs to an older original; reconnect or create a new edit");
  EXPECT_EQ(invoke(asset, "rapid_edit_recipe_hash").value, "saved edit document belongs to an older original");
}

TEST_F(EditDocumentCommands, OriginalBlobsAndTheirAssets) {
  const Edited photo = edited();
  const std::string blob = blob_of(photo.asset);
  // Its one source file, catalogued with the size and time it has on disk.
  const std::filesystem::path root = folder_.path / "photos";
  // Five bytes, matching the observed_byte_length of 5 in the row below and the length the command
  // reports.
  desktop_test::write_file(root / "p" / "a.jpg", "hello");
  struct stat st {};
  ASSERT_EQ(::stat((root / "p" / "a.jpg").c_str(), &st), 0);
  // Nanoseconds since the epoch, as the catalog column holds them: 2 seconds and 5 nanoseconds
  // become 2,000,000,005. The seconds are widened to 64 bits before multiplying, because the
  // product would overflow 32 bits.
  const std::int64_t modified = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const Uuid library = Uuid::random_v4();
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
      {library, app_->space_id, root.string()});
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "blob_hash, state) VALUES ($1, 'p/a.jpg', 5, $2, $3, 'hashed')",
      {library, modified, blob});
  // Ties the file to the asset. The length is asked for by asset, so it needs this row to reach
  // the file.
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, 'p/a.jpg', $2)", {library, photo.asset});
  app_->library_context = std::make_shared<library::LibraryContext>(database_.pool(), folder_.path / "cache");
  // The same blob as the original of an asset of another space.
  const Uuid elsewhere = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {elsewhere});
  const Uuid foreign = Uuid::random_v4();
  // This blob is 64 times the letter f, and the only asset using it lies in the other space.
  // Looking it up from the app's own space must therefore find nothing.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('f', 64))");
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
      "repeat('f', 64), 'image', now())",
      {foreign, elsewhere});

  const json asset = {{"assetId", photo.asset.to_string()}};
  // The expected text goes through json(...).dump() because the reply is a JSON string with
  // quotes. The byte length is a bare number.
  EXPECT_EQ(invoke(asset, "rapid_asset_original_blob").value, json(blob).dump());
  EXPECT_EQ(invoke(asset, "asset_original_byte_length").value, "5");
  EXPECT_EQ(invoke({{"blobHash", blob}}, "zevir_asset_id_for_original_blob").value, json(photo.asset.to_string()).dump());
  // A hash in capitals must find the same asset, although the catalog stores it in lower case.
  std::string upper = blob;
  // std::toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(invoke({{"blobHash", upper}}, "zevir_asset_id_for_original_blob").value, json(photo.asset.to_string()).dump());

  const std::string invalid = "invalid capture blob hash: blob hash must be a 64-character hexadecimal SHA-256 digest";
  // One character too few (63), one too many (65), and the right length of 64 with a g, which is
  // not a hexadecimal digit.
  for (const std::string& bad : {blob.substr(1), blob + "0", blob.substr(1) + "g"}) {
    EXPECT_EQ(invoke({{"blobHash", bad}}, "zevir_asset_id_for_original_blob").value, invalid) << bad;
  }
  // A well-formed hash with no asset in this space is null, not an error.
  EXPECT_EQ(invoke({{"blobHash", std::string(64, 'f')}}, "zevir_asset_id_for_original_blob").value, "null");
  // An asset of another space is answered as if it did not exist. The length command differs from
  // this one: for an unknown asset it gives null.
  EXPECT_EQ(invoke({{"assetId", foreign.to_string()}}, "rapid_asset_original_blob").value, "Asset no longer exists");
  EXPECT_EQ(invoke({{"assetId", Uuid::random_v4().to_string()}}, "asset_original_byte_length").value, "null");
  // The file is still on disk and only its catalog state changes, so the length must depend on
  // that state and not on the file alone.
  sql("UPDATE library_files SET state = 'missing' WHERE library_id = $1", {library});
  EXPECT_EQ(invoke(asset, "asset_original_byte_length").value, "null");
}

TEST_F(EditDocumentCommands, RefusesPageSizesAndCursorsItCannotUse) {
  const std::string size_error = "edit branch gallery page size must be between 1 and 200";
  struct Case {
    json args;
    std::string message;
  };
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so the
  // first case is {"limit":0}. The size error belongs to the command's range check, while 65536
  // and both cursors are turned down when the arguments are read.
  const Case cases[] = {
      {{{"limit", 0}}, size_error},
      {{{"limit", 201}}, size_error},
      {{{"limit", 65536}}, "Command zevir_edit_branch_gallery_page has an invalid argument `limit`: "},
      {{{"after", {{"createdAt", "yesterday"}, {"branchId", Uuid::random_v4().to_string()}}}},
       "Command zevir_edit_branch_gallery_page has an invalid argument `after`: "},
      {{{"after", {{"createdAt", "2024-03-01T10:00:00Z"}}}},
       "Command zevir_edit_branch_gallery_page has an invalid argument `after`: "},
  };
  for (const auto& c : cases) {
    const Reply reply = invoke(c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    EXPECT_TRUE(reply.value.find(c.message) != std::string::npos) << c.args.dump() << ": " << reply.value;
  }
  // Both ends of the range are accepted. No branches are needed, because an empty page is also a
  // success.
  EXPECT_TRUE(invoke({{"limit", 1}}).ok);
  EXPECT_TRUE(invoke({{"limit", 200}}).ok);
}

// An asset's compositions: those it is the primary asset of, newest first,
// ties by id; another asset's and another space's are not listed.
TEST_F(EditDocumentCommands, CompositionsOfTheirPrimaryAsset) {
  const Edited photo = edited();
  const Edited other = edited();
  Uuid low = Uuid::random_v4(), high = Uuid::random_v4();
  // Here a tie is listed with the smaller id first, the opposite of the gallery, so low is
  // expected before high.
  if (high < low) std::swap(low, high);
  const Uuid newest = Uuid::random_v4(), elsewhere = Uuid::random_v4(), foreign = Uuid::random_v4();
  const Uuid foreign_space = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {foreign_space});
  // The document's keys are deliberately out of alphabetical order, which lets the check below see
  // in what order the reply writes them.
  const auto composition = [&](const Uuid& id, const Uuid& space, const Uuid& asset, const std::string& updated_at) {
    sql("INSERT INTO zevir_compositions (composition_id, space_id, primary_asset_id, kind, document, updated_at) "
        "VALUES ($1, $2, $3, 'hdr', '{\"sources\": [], \"b\": 1, \"a\": 2}', $4::timestamptz)",
        {id, space, asset, updated_at});
  };
  // high goes in before low, so the order of insertion cannot produce the expected result by
  // chance. The two rows that must stay out have the latest times and would come first if the
  // command let them through.
  composition(high, app_->space_id, photo.asset, "2024-03-01 10:00:00+00");
  composition(low, app_->space_id, photo.asset, "2024-03-01 10:00:00+00");
  composition(newest, app_->space_id, photo.asset, "2024-03-02 10:00:00.5+00");
  composition(elsewhere, app_->space_id, other.asset, "2024-03-03 10:00:00+00");
  composition(foreign, foreign_space, photo.asset, "2024-03-04 10:00:00+00");

  const Reply listed = invoke({{"assetId", photo.asset.to_string()}}, "rapid_compositions");
  ASSERT_TRUE(listed.ok) << listed.value;
  // ordered_json keeps the keys as they stand in the reply. The plain json type sorts them, which
  // would hide the order that the document check is about.
  const auto reply = nlohmann::ordered_json::parse(listed.value);
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0]["compositionId"], newest.to_string());
  EXPECT_EQ(reply[1]["compositionId"], low.to_string());
  EXPECT_EQ(reply[2]["compositionId"], high.to_string());
  // The half second stored as .5 is written with three decimals and a Z for UTC.
  EXPECT_EQ(reply[0]["updatedAt"], "2024-03-02T10:00:00.500Z");
  EXPECT_EQ(reply[0]["document"].dump(), R"({"a":2,"b":1,"sources":[]})");
  // These two look at the raw text, because the position of the fields and the explicit nulls for
  // unset outputs are part of what is checked.
  EXPECT_TRUE(listed.value.starts_with(R"([{"compositionId":")")) << listed.value;
  EXPECT_NE(listed.value.find(R"(,"outputBlob":null,"outputPath":null,"state":"draft","createdAt":")"),
            std::string::npos)
      << listed.value;

  // An unknown asset gives an empty list here, where the document commands answer with an error.
  EXPECT_EQ(invoke({{"assetId", Uuid::random_v4().to_string()}}, "rapid_compositions").value, "[]");
  const Reply bad = invoke({{"assetId", "x"}}, "rapid_compositions");
  EXPECT_FALSE(bad.ok);
  // The message is the UUID parser's own, with no command or argument name in front.
  EXPECT_EQ(bad.value, Uuid::parse("x").error());
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
