// Rename, move and copy of originals, the recoverable trash and its restore,
// through the real server over a real catalog and real files in a library root.
#include <gtest/gtest.h>

#include <fstream>

#include "ambrisa/library/remote_files.hpp"
#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;
namespace fs = std::filesystem;

// Checks the file commands in three places after a call: the JSON reply, the files below the
// library folder and the catalog's rows. The fixture creates and registers that folder; a helper
// then writes a file together with the rows that tie it to an asset, and small readers look up the
// content, the source path and the trash mark. Successful commands go through call, refused ones
// through failure, which splits the reply into status, code and message. Paths are relative to the
// library folder, and a rename, move or trash changes the path that the next call has to send.
class CommandFileOps : public testing::CommandTest {
 protected:
  // The library folder, a child of scratch_; the relative paths in commands and rows start here.
  fs::path root;
  // Id of the source registered for root, used in the rows that tie a file to its asset.
  Uuid library;

  void SetUp() override {
    // The base set-up has to run first, because scratch_ and the catalog are used right after it.
    CommandTest::SetUp();
    root = scratch_ / "library";
    fs::create_directories(root);
    library = make_source(root);
  }

  // A file that cannot be opened reads as an empty string, so the tests check for absence with
  // fs::exists instead. Binary mode keeps the bytes as they are.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An asset whose original is a real, hashed file at `relative`.
  Uuid original(const std::string& relative, const std::string& content) {
    fs::create_directories((root / relative).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the next line hashes it.
    std::ofstream(root / relative, std::ios::binary) << content;
    const std::string hash = ambrisa::library::ingest_file_sha256(root / relative).value();
    const Uuid asset = Uuid::random_v4();
    // The rows go in from blob to asset to file to source, so each names only what is already
    // there. This insert has no conflict clause, and the tests give each original its own content,
    // hence its own hash.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space(), hash});
    // Length and hash are those of the real file, but the modified time is a fixed 5 that does not
    // come from the disk.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, $3, 5, $4, 'hashed')",
        {library, relative, static_cast<std::int64_t>(content.size()), hash});
    sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, $3)",
        {library, relative, hash});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
    return asset;
  }

  // No source row, or more than one, gives an empty string, so a match with a path also proves
  // that the asset has exactly one source.
  std::string source_of(const Uuid& asset) {
    auto rows = sql("SELECT relative_path FROM asset_sources WHERE asset_id = $1", {asset});
    return rows.size() == 1 ? rows[0].get<std::string>("relative_path").value_or("") : "";
  }
  // The first row is read without a size check, so the asset must exist.
  bool trashed(const Uuid& asset) {
    return sql("SELECT trashed_at IS NOT NULL AS t FROM assets WHERE asset_id = $1", {asset})[0].get<bool>("t").value_or(false);
  }

  // Status, code and message of a failing call; the server's log line is kept out of the test output.
  std::tuple<long, std::string, std::string> failure(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    // The raw post is used because the caller compares the status itself.
    auto response = post(operation, input.dump());
    ::testing::internal::GetCapturedStderr();
    // Parsing with exceptions off gives a discarded value for a body that is not JSON, which the
    // next line catches.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    // A reply without an error comes back with an empty code and the whole body as message, so a
    // call that wrongly succeeds shows its answer in the failed comparison.
    if (body.is_discarded() || !body.contains("error")) return {response.status, "", response.body};
    return {response.status, body["error"]["code"], body["error"]["message"]};
  }
};

TEST_F(CommandFileOps, RenameMoveAndCopyAnswerTheAppliedOperation) {
  const Uuid asset = original("2024/IMG_1.jpg", "first");
  // Only a name is sent, with two spaces on either side. The applied path has lost the spaces and
  // kept the folder, giving 2024/IMG_2.jpg.
  auto renamed = call("rename_asset",
                      {{"assetId", asset.to_string()}, {"sourceRelativePath", "2024/IMG_1.jpg"}, {"targetName", "  IMG_2.jpg  "}});
  EXPECT_EQ(renamed["state"], "applied");
  EXPECT_EQ(renamed["operationKind"], "rename");
  EXPECT_EQ(renamed["targetRelativePath"], "2024/IMG_2.jpg");
  EXPECT_EQ(renamed["spaceId"], space().to_string());
  EXPECT_EQ(renamed["libraryId"], library.to_string());
  EXPECT_TRUE(renamed["completedAt"].is_string());
  EXPECT_TRUE(renamed["error"].is_null());
  EXPECT_EQ(renamed["sidecarRenames"], nlohmann::json::array());
  EXPECT_EQ(read(root / "2024/IMG_2.jpg"), "first");
  // The catalog's source row has followed the file, and the move below has to name this new path.
  EXPECT_EQ(source_of(asset), "2024/IMG_2.jpg");

  // The folder trips/2025 does not exist yet; the command creates it on the way.
  auto moved = call("move_asset", {{"assetId", asset.to_string()},
                                   {"sourceRelativePath", "2024/IMG_2.jpg"},
                                   {"targetRelativePath", "trips/2025/beach.jpg"}});
  EXPECT_EQ(moved["state"], "applied");
  EXPECT_FALSE(fs::exists(root / "2024/IMG_2.jpg"));
  EXPECT_EQ(read(root / "trips/2025/beach.jpg"), "first");

  auto copied = call("copy_asset", {{"assetId", asset.to_string()},
                                    {"sourceRelativePath", "trips/2025/beach.jpg"},
                                    {"targetRelativePath", "trips/beach-copy.jpg"}});
  EXPECT_EQ(copied["state"], "applied");
  // Progress matches the content's length: "first" is five bytes.
  EXPECT_EQ(copied["progressCompleted"], 5);
  EXPECT_EQ(read(root / "trips/beach-copy.jpg"), "first");
  // Unlike a move, a copy leaves the source file where it was.
  EXPECT_EQ(read(root / "trips/2025/beach.jpg"), "first");
}

TEST_F(CommandFileOps, Refusals) {
  const Uuid asset = original("2024/IMG_1.jpg", "one");
  original("2024/taken.jpg", "two");
  const Uuid gone = original("2024/gone.jpg", "three");
  // The rows for this file stay while the file itself goes, so catalog and disk disagree for the
  // 409 case in the table.
  fs::remove(root / "2024/gone.jpg");
  const std::string id = asset.to_string();
  const std::string missing = "the Asset source is missing or ambiguous";
  // Builds an input for the first asset. A null target leaves the key out altogether, which lets a
  // row test a missing target.
  auto request = [&](const std::string& source, const std::string& key, const nlohmann::json& target) {
    nlohmann::json input = {{"assetId", id}, {"sourceRelativePath", source}};
    if (!target.is_null()) input[key] = target;
    return input;
  };
  // The rows share one state, which works because each is refused without touching the asset or
  // its file. Paths match by letter case, so IMG_1.JPG is a missing source. The name with a zero
  // byte needs explicit lengths, as a literal would end at that byte: 7 for the name, and 37 + 7 =
  // 44 for the message. In a batch, a malformed id is a 400, while the same asset twice is a 500
  // with the general message.
  struct Case {
    std::string operation;
    nlohmann::json input;
    long status;
    std::string message;  // the general message for library and catalog errors
  } cases[] = {
      {"move_asset", {{"assetId", "x"}}, 400, "assetId must be a UUID"},
      {"move_asset", {{"assetId", id}}, 400, "sourceRelativePath is required"},
      {"move_asset", {{"assetId", id}, {"sourceRelativePath", 7}}, 400, "sourceRelativePath must be a string"},
      {"rename_asset", nlohmann::json::array(), 400, "command input must be an object"},
      // The source is resolved before the target is read.
      {"rename_asset", request("2024/nope.jpg", "targetName", nullptr), 400, missing},
      {"copy_asset", request("2024/IMG_1.JPG", "targetRelativePath", nullptr), 400, missing},
      {"rename_asset", request("2024/IMG_1.jpg", "targetName", nullptr), 400, "targetName is required"},
      {"move_asset", request("2024/IMG_1.jpg", "targetRelativePath", 3), 400, "targetRelativePath must be a string"},
      // A target the client chose badly is answered with the library's own message.
      {"rename_asset", request("2024/IMG_1.jpg", "targetName", "../up.jpg"), 400,
       "invalid same-directory rename target: ../up.jpg"},
      {"rename_asset", request("2024/IMG_1.jpg", "targetName", "CON.jpg"), 400,
       "invalid same-directory rename target: CON.jpg"},
      {"move_asset", request("2024/IMG_1.jpg", "targetRelativePath", "../../escape.jpg"), 400,
       "invalid managed-library move target: ../../escape.jpg"},
      {"move_asset", request("2024/IMG_1.jpg", "targetRelativePath", "/tmp/abs.jpg"), 400,
       "invalid managed-library move target: /tmp/abs.jpg"},
      {"move_asset", request("2024/IMG_1.jpg", "targetRelativePath", std::string("a\0b.jpg", 7)), 400,
       std::string("invalid managed-library move target: a\0b.jpg", 44)},
      {"copy_asset", request("2024/IMG_1.jpg", "targetRelativePath", ".ambrisa-trash/x.jpg"), 400,
       "invalid managed-library move target: .ambrisa-trash/x.jpg"},
      {"copy_asset", request("2024/IMG_1.jpg", "targetRelativePath", "2024/taken.jpg"), 409,
       "file operation source, target, or fingerprint conflicts with current state"},
      {"rename_asset", request("2024/IMG_1.jpg", "targetName", "taken.jpg"), 409,
       "file operation source, target, or fingerprint conflicts with current state"},
      // The source left the disk since the scan: the file system no longer matches the catalog.
      {"move_asset",
       {{"assetId", gone.to_string()}, {"sourceRelativePath", "2024/gone.jpg"}, {"targetRelativePath", "x.jpg"}}, 409,
       "file operation conflicts with the current filesystem or catalog state: 2024/gone.jpg"},
      {"recoverably_trash_asset", {{"assetId", id}, {"sourceRelativePath", "2024/other.jpg"}}, 400, missing},
      {"restore_recoverably_trashed_asset", {{"assetId", "nope"}}, 400, "assetId must be a UUID"},
      {"recoverably_trash_assets", nlohmann::json::object(), 400, "assets is required"},
      {"recoverably_trash_assets", nlohmann::json::array(), 400, "assets is required"},
      {"recoverably_trash_assets", {{"assets", nlohmann::json::array()}}, 400,
       "recoverable Trash accepts between 1 and 500 Assets"},
      {"recoverably_trash_assets",
       {{"assets", {{{"assetId", id}, {"sourceRelativePath", "2024/IMG_1.jpg"}}, {{"assetId", "bad"}, {"sourceRelativePath", "x"}}}}},
       400, "assetId must be a UUID"},
      {"recoverably_trash_assets",
       {{"assets", {{{"assetId", id}, {"sourceRelativePath", "2024/IMG_1.jpg"}}, {{"assetId", id}, {"sourceRelativePath", "2024/IMG_1.jpg"}}}}},
       500, "library operation failed"},
  };
  for (const auto& c : cases) {
    auto [status, code, message] = failure(c.operation, c.input);
    EXPECT_EQ(status, c.status) << c.operation << " " << c.input.dump();
    // The code follows from the status: 400 is invalid_request, 409 is conflict, and the one
    // status left in the table, 500, is library_error.
    EXPECT_EQ(code, c.status == 400 ? "invalid_request" : c.status == 409 ? "conflict" : "library_error") << c.input.dump();
    EXPECT_EQ(message, c.message) << c.operation << " " << c.input.dump();
  }
  // A null under "assets" is present but malformed, so it gets a different message from an absent
  // key. Only the start is compared, as the rest carries the detail of the failure.
  auto [null_status, null_code, null_message] = failure("recoverably_trash_assets", {{"assets", nullptr}});
  EXPECT_EQ(null_status, 400);
  EXPECT_TRUE(null_message.starts_with("assets are invalid: ")) << null_message;
  // One more than the 500 allowed. The entries are all the same asset, yet the answer is about the
  // size and not the general failure that a repeated asset gets in the table.
  std::vector<nlohmann::json> many(501, {{"assetId", id}, {"sourceRelativePath", "2024/IMG_1.jpg"}});
  EXPECT_EQ(std::get<2>(failure("recoverably_trash_assets", {{"assets", many}})),
            "recoverable Trash accepts between 1 and 500 Assets");

  // Nothing moved, nothing trashed; only the missing file's operation was recorded, as failed.
  EXPECT_EQ(read(root / "2024/IMG_1.jpg"), "one");
  EXPECT_EQ(read(root / "2024/taken.jpg"), "two");
  EXPECT_EQ(source_of(asset), "2024/IMG_1.jpg");
  EXPECT_FALSE(trashed(asset));
  // The whole journal is read, without a filter. One row means that refusals for a bad or an
  // occupied target leave no record.
  auto journal = sql("SELECT state FROM file_operations");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].get<std::string>("state").value_or(""), "failed");
}

TEST_F(CommandFileOps, AnotherSpacesAssetBehavesAsMissing) {
  const Uuid asset = original("2024/IMG_1.jpg", "one");
  const Uuid elsewhere = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {elsewhere});
  // The space is changed only after the file and its rows are in place, so the asset's space is
  // the only thing that differs from a normal one.
  sql("UPDATE assets SET space_id = $2 WHERE asset_id = $1", {asset, elsewhere});
  auto [status, code, message] = failure("recoverably_trash_asset",
                                         {{"assetId", asset.to_string()}, {"sourceRelativePath", "2024/IMG_1.jpg"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message, "the Asset source is missing or ambiguous");
  // Restoring a foreign asset answers null, just as for an asset with nothing to restore, so the
  // reply does not reveal that it exists.
  EXPECT_TRUE(call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}}).is_null());
  EXPECT_TRUE(fs::exists(root / "2024/IMG_1.jpg"));
}

TEST_F(CommandFileOps, TrashThenRestoreBringsTheFileAndTheRowBack) {
  const Uuid asset = original("2024/IMG_1.jpg", "keep me");
  // An asset that was never trashed has nothing to restore: the answer is null and not an error.
  EXPECT_TRUE(call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}}).is_null());

  auto trashed_op = call("recoverably_trash_asset",
                         {{"assetId", asset.to_string()}, {"sourceRelativePath", "2024/IMG_1.jpg"}});
  const std::string operation = trashed_op["operationId"];
  // The trash path is the operation's own folder followed by the full old path, so trashing the
  // same path in two operations does not collide.
  const std::string in_trash = ".ambrisa-trash/" + operation + "/2024/IMG_1.jpg";
  EXPECT_EQ(trashed_op["operationKind"], "recoverable_trash");
  EXPECT_EQ(trashed_op["state"], "applied");
  EXPECT_EQ(trashed_op["targetRelativePath"], in_trash);
  EXPECT_FALSE(fs::exists(root / "2024/IMG_1.jpg"));
  EXPECT_EQ(read(root / in_trash), "keep me");
  EXPECT_TRUE(trashed(asset));
  // The source row points into the trash folder, so the calls below name the right current path
  // and are refused because the asset is trashed.
  EXPECT_EQ(source_of(asset), in_trash);
  // A trashed asset's original cannot be trashed or moved again.
  EXPECT_EQ(std::get<0>(failure("recoverably_trash_asset", {{"assetId", asset.to_string()}, {"sourceRelativePath", in_trash}})), 500);
  EXPECT_EQ(std::get<0>(failure("move_asset", {{"assetId", asset.to_string()},
                                               {"sourceRelativePath", in_trash},
                                               {"targetRelativePath", "back.jpg"}})),
            500);

  // Only the asset id is sent; the server finds the operation and the old path by itself.
  auto restored = call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}});
  // Restoring returns the trash operation itself, now rolled back, with the same id as before.
  EXPECT_EQ(restored["operationId"], operation);
  EXPECT_EQ(restored["state"], "rolled_back");
  EXPECT_EQ(read(root / "2024/IMG_1.jpg"), "keep me");
  EXPECT_FALSE(fs::exists(root / in_trash));
  EXPECT_FALSE(trashed(asset));
  EXPECT_EQ(source_of(asset), "2024/IMG_1.jpg");
  // Once rolled back, the operation cannot be restored a second time, and the answer is null
  // again.
  EXPECT_TRUE(call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}}).is_null());

  const Uuid other = original("2024/IMG_2.jpg", "second");
  // The first asset goes into the trash a second time here, so a restore leaves it fit to be
  // trashed again.
  auto batch = call("recoverably_trash_assets",
                    {{"assets",
                      {{{"assetId", asset.to_string()}, {"sourceRelativePath", "2024/IMG_1.jpg"}},
                       {{"assetId", other.to_string()}, {"sourceRelativePath", "2024/IMG_2.jpg"}}}}});
  ASSERT_EQ(batch.size(), 2u);
  // The reply has one operation per asset, in the order of the request.
  EXPECT_EQ(batch[0]["sourceRelativePath"], "2024/IMG_1.jpg");
  EXPECT_EQ(batch[1]["sourceRelativePath"], "2024/IMG_2.jpg");
  EXPECT_TRUE(trashed(asset));
  EXPECT_TRUE(trashed(other));
}

TEST_F(CommandFileOps, TrashTakesTheMediaGroupPartnerAlongAndRestoreBringsItBack) {
  const Uuid raw = original("2024/IMG_1.CR2", "raw");
  const Uuid jpeg = original("2024/IMG_1.JPG", "jpeg");
  // The test writes the pairing itself, with the raw file as primary and the JPEG as companion;
  // the original helper creates no group.
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
      {Uuid::random_v4(), space(), raw, jpeg});
  // Only the raw file is named in the request; the JPEG has to come along through the group.
  auto trashed_op = call("recoverably_trash_asset", {{"assetId", raw.to_string()}, {"sourceRelativePath", "2024/IMG_1.CR2"}});
  const std::string folder = ".ambrisa-trash/" + trashed_op["operationId"].get<std::string>() + "/2024/";
  // The partner is reported inside the primary's operation. The size is asserted first because
  // entry 0 is read next.
  ASSERT_EQ(trashed_op["sidecarRenames"].size(), 1u);
  EXPECT_EQ(trashed_op["sidecarRenames"][0]["targetRelativePath"], folder + "IMG_1.JPG");
  EXPECT_EQ(read(root / (folder + "IMG_1.JPG")), "jpeg");
  EXPECT_TRUE(trashed(raw));
  EXPECT_TRUE(trashed(jpeg));
  // Both files share one operation folder, and the partner's source row is updated as well as its
  // file.
  EXPECT_EQ(source_of(jpeg), folder + "IMG_1.JPG");

  // Again only the raw asset is named, yet both files, both trash marks and the partner's source
  // row must come back.
  call("restore_recoverably_trashed_asset", {{"assetId", raw.to_string()}});
  EXPECT_FALSE(trashed(raw));
  EXPECT_FALSE(trashed(jpeg));
  EXPECT_EQ(read(root / "2024/IMG_1.JPG"), "jpeg");
  EXPECT_EQ(read(root / "2024/IMG_1.CR2"), "raw");
  EXPECT_EQ(source_of(jpeg), "2024/IMG_1.JPG");
}

}  // namespace
}  // namespace corbrin
