// The sources family against a real catalog and real folders: folder
// imports, availability, rescans, rebinding a moved root, folder views,
// providers with their checks, and S3 and WebDAV sources on the test servers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_servers.hpp"

namespace ambrisa::commands {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using library::testing::S3Server;
using library::testing::TempDir;
using library::testing::WebDavServer;

// Gives each test its own temporary folder and a context whose library part has a thumbnail cache
// and a credential store. Scans are queued but not run by these tests, so scan jobs stay in the
// state the commands gave them unless a test changes it by SQL.
class SourcesTest : public ::testing::Test {
 public:
  // The context holds a pointer to this pool. Members are destroyed in reverse order, so the
  // database must stay declared first to outlive the context and the store.
  testsupport::MigratedDatabase database;
  TempDir dir;
  CommandContext context;
  // Shared with the library context, so a test can read back through it what a command has saved.
  std::shared_ptr<library::CredentialStore> store;

  // The store is created before the library context, which takes it as an argument. The context
  // needs its space id before the row is inserted, as that row is written with the same id.
  void SetUp() override {
    context.catalog = &database.pool();
    context.space = Uuid::random_v4();
    store = std::make_shared<library::CredentialStore>(dir.path() / "credentials.json", dir.path() / "keys");
    context.library_context = std::make_shared<library::LibraryContext>(database.pool(), dir.path() / "cache", store);
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {context.space});
  }

  // Takes a connection for each statement, so it cannot be used for a transaction over several
  // calls. On failure the database's own message is added to the test output.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The query has to name its result column n. If the query fails or the column has no value the
  // result is -1, which no real count equals, so the comparison in the test fails.
  std::int64_t count(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(text, params);
    if (!row) return -1;
    return row->get<std::int64_t>("n").value_or(-1);
  }

  // Reports a failed command together with its message but does not stop the test, and then
  // returns a null JSON value. Leave out the input for operations without arguments; an empty
  // object is sent.
  nlohmann::json ok(std::string_view name, const nlohmann::json& input = nlohmann::json::object()) {
    auto reply = run_operation(context, name, input, Program::desktop);
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : describe(reply.error()));
    return reply ? *reply : nlohmann::json();
  }

  // The message the desktop shows for a failed call.
  std::string fails(std::string_view name, const nlohmann::json& input = nlohmann::json::object()) {
    auto reply = run_operation(context, name, input, Program::desktop);
    EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
    // An unexpected success yields an empty string, so the caller's comparison with a message
    // fails as well.
    return reply ? std::string() : describe(reply.error());
  }

  // The detail wins over the message when there is one. It is the fuller text, with paths and ids,
  // that the tests compare.
  static std::string describe(const CommandError& error) {
    CommandErrorText text = describe_command_error(error);
    return text.log_detail ? *text.log_detail : text.message;
  }

  // Parents are created too, and a folder that exists is fine, so "many/3" works and a name can be
  // asked for twice.
  fs::path folder(const std::string& name) {
    fs::path path = dir.path() / name;
    fs::create_directories(path);
    return path;
  }

  // Puts a file on disk and writes the rows that tie it to an asset directly, so a test has a
  // known asset without running a scan. The order is blob, asset, metadata, file and then the link
  // between file and asset. The link comes last because it names the other two.
  Uuid add_asset_file(const Uuid& library, const fs::path& root, const std::string& relative,
                      const std::string& bytes) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << bytes;
    // The digest is taken from the written file and not from the string, so blob and file agree.
    // If the file cannot be read, 64 zeros stand in to keep the length of a digest.
    auto digest = platform::sha256_file(root / relative);
    const std::string hash = digest ? digest->sha256 : std::string(64, '0');
    const Uuid asset = Uuid::random_v4();
    // Two files with the same bytes have the same digest and share one blob row, so a second
    // insert must be allowed to do nothing.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, context.space, hash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, 1, 'discovered')",
        {library, relative, static_cast<std::int64_t>(bytes.size())});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
    return asset;
  }
};

// First come lists that must be refused as a whole, then a full list of 32 with a duplicate, then
// a repeat of a single folder.
TEST_F(SourcesTest, ImportChecksTheWholeListBeforeItWrites) {
  const fs::path photos = folder("Photos");
  // Differs from Photos in case alone. The import below must treat both spellings as one source.
  const fs::path shouting = folder("PHOTOS");
  std::ofstream(dir.path() / "file.jpg") << "x";
  // The folders are really created, so the list of 33 can be refused for its length and for no
  // other reason.
  auto many = [&](int n) {
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; i < n; ++i) paths.push_back(folder("many/" + std::to_string(i)).string());
    return paths;
  };
  struct Case {
    const char* name;
    nlohmann::json paths;
    std::string message;
  };
  // In the last two cases the first path is good and the second is bad. If the import wrote as it
  // went, the good one would leave a row behind, and the count after the loop would find it.
  const Case cases[] = {
      {"none", nlohmann::json::array(), "folder import accepts between 1 and 32 roots, received 0"},
      {"33", many(33), "folder import accepts between 1 and 32 roots, received 33"},
      {"relative", {photos.string(), "Pictures/2024"},
       "folder import root must be an absolute path: Pictures/2024"},
      {"file", {photos.string(), (dir.path() / "file.jpg").string()},
       "managed library root is not a directory: " + fs::canonical(dir.path() / "file.jpg").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails("import_libraries", {{"paths", c.paths}}), c.message) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM managed_libraries"), 0) << "a refused list writes nothing";

  // 32 folders, one of them spelt twice and one only differing in case: one source each distinct folder.
  nlohmann::json paths = many(31);
  paths.push_back(photos.string());
  paths.push_back(shouting.string());
  paths.push_back((photos / ".." / "Photos").string());
  ASSERT_EQ(paths.size(), 34U);
  // The limit is applied to the list as given: 34 entries are refused although several of them
  // name the same folder.
  EXPECT_NE(fails("import_libraries", {{"paths", paths}}).find("received 34"), std::string::npos);
  // Removes the last two spellings, leaving 31 numbered folders and Photos. Adding PHOTOS makes
  // 33, and dropping the first entry brings the list to exactly 32, the largest allowed.
  paths.erase(paths.end() - 2, paths.end());
  paths.push_back(shouting.string());
  ASSERT_EQ(paths.size(), 33U);
  paths.erase(paths.begin());
  const nlohmann::json receipts = ok("import_libraries", {{"paths", paths}});
  // Of the 32 entries, 30 are numbered folders and two are spellings of Photos, so 31 sources
  // remain.
  ASSERT_EQ(receipts.size(), 31U) << "PHOTOS is Photos in another case";
  EXPECT_EQ(count("SELECT count(*) AS n FROM managed_libraries WHERE space_id = $1", {context.space}), 31);
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'import_scan'"), 31);
  // Each new source is bound to the system library at import, without a call to attach it.
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_source_bindings binding JOIN zevir_libraries library ON "
                  "library.library_id = binding.library_id WHERE library.is_system"),
            31);

  // The same folder again: the same source, and the queued scan job stands for it.
  const nlohmann::json again = ok("import_library", {{"path", photos.string()}});
  // Photos follows the 30 numbered folders and PHOTOS adds no receipt of its own, so the last
  // receipt is the one for Photos.
  const nlohmann::json first = receipts.back();
  EXPECT_EQ(again["libraryId"], first["libraryId"]);
  EXPECT_EQ(again["scanJobId"], first["scanJobId"]);
  // The job is shared, but each request still gets a scan id of its own.
  EXPECT_NE(again["scanId"], first["scanId"]);
}

// Availability is checked when the sources are listed. Removing the folder and creating it again
// therefore shows in the next listing, with no other call in between.
TEST_F(SourcesTest, AnOfflineRootTurnsOnlineInOneCall) {
  const fs::path root = dir.path() / "Card";
  fs::create_directories(root);
  const std::string id = ok("import_library", {{"path", root.string()}})["libraryId"];
  // The source keeps its row when its folder disappears; the listing below still has one entry.
  fs::remove_all(root);
  nlohmann::json listed = ok("library_sources");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["availability"], "offline");
  EXPECT_EQ(listed[0]["lastError"], "Source is not currently reachable");
  // A rescan is refused at once for an offline source, so no job is queued that could find nothing
  // to read.
  EXPECT_EQ(fails("rescan_source", {{"libraryId", id}}), "managed library source is offline: " + id);

  fs::create_directories(root);
  listed = ok("library_sources");
  EXPECT_EQ(listed[0]["availability"], "online");
  // The error text from the offline listing is cleared by the same call that finds the folder
  // again.
  EXPECT_TRUE(listed[0]["lastError"].is_null());
  EXPECT_TRUE(listed[0]["displayName"].is_null());
  EXPECT_EQ(listed[0]["sourceKind"], "local");
  EXPECT_TRUE(listed[0]["lastCheckedAt"].is_string());

  const nlohmann::json summary = ok("rescan_all_sources");
  // One source exists and it is online, so one is scheduled and none is skipped.
  EXPECT_EQ(summary, (nlohmann::json{{"scheduled", 1}, {"skipped", 0}}));
}

// The import has already queued a scan, so both rescans join that job. That is why the count stays
// at 1 after three requests.
TEST_F(SourcesTest, TwoRescansMakeOneJob) {
  const std::string id = ok("import_library", {{"path", folder("Trips").string()}})["libraryId"];
  const nlohmann::json one = ok("rescan_source", {{"libraryId", id}});
  const nlohmann::json two = ok("rescan_source", {{"libraryId", id}});
  EXPECT_EQ(one["scanJobId"], two["scanJobId"]);
  EXPECT_NE(one["scanId"], two["scanId"]);
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'import_scan' AND payload->>'libraryId' = $1", {id}),
            1);
  // A source of another space is not found.
  CommandContext other = context;
  other.space = Uuid::random_v4();
  auto foreign = run_operation(other, "rescan_source", {{"libraryId", id}}, Program::desktop);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(describe(foreign.error()), "managed library source was not found: " + id);
}

// Every file and folder under a tree, links not followed, so a refused call
// can be shown to have made nothing.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The relative path is worked out from the text, without resolving links. A link is therefore
    // listed under its own name and not under that of its target.
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

// Covers refused paths, a dangling link, accepted paths and the rescan that follows. The refused
// part compares the whole tree before and after, since an error message alone would not show a
// folder made on the way.
TEST_F(SourcesTest, ManagedFoldersStayInsideTheRootAndRescanTheSource) {
  const fs::path root = folder("Managed");
  const fs::path outside = folder("Outside");
  const nlohmann::json imported = ok("import_library", {{"path", root.string()}});
  const std::string id = imported["libraryId"];
  std::ofstream(root / "notes.txt") << "x";
  // Two links set up the two sides of the rule: away leads out of the root and must be refused,
  // alias leads to a folder inside it and must work.
  fs::create_directory_symlink(outside, root / "away");
  fs::create_directories(root / "Albums");
  fs::create_directory_symlink(root / "Albums", root / "alias");

  struct Refused {
    const char* name;
    std::string path;
    std::string message;
  };
  // This message comes from the rules on the text of the path. The other one, about escaping the
  // root, is used for paths that look fine and turn out wrong on disk, through a link or a file in
  // the way.
  const std::string invalid = "invalid managed-library move target: ";
  const std::string escaped = "asset source path escaped its managed root: ";
  // Slashes at both ends are trimmed before the check, so "/../" is reported as ".." and "///" as
  // nothing. The control characters U+0080 to U+009F are written as their two UTF-8 bytes. One
  // literal is split after \x85 because the F of Folder is a hex digit and would be read as part
  // of the escape.
  const Refused refused[] = {
      {"empty", "", invalid},
      {"only slashes", "///", invalid},
      {"backslash", "2024\\Trips", invalid + "2024\\Trips"},
      {"tab", "2024/a\tb", invalid + "2024/a\tb"},
      {"newline", "a\nb", invalid + "a\nb"},
      {"delete", "a\x7f", invalid + "a\x7f"},
      {"U+0080", "a\xC2\x80", invalid + "a\xC2\x80"},
      {"U+0085", "New\xC2\x85" "Folder", invalid + "New\xC2\x85" "Folder"},
      {"U+009F", "a\xC2\x9F/b", invalid + "a\xC2\x9F/b"},
      {"doubled slash", "2024//Trips", invalid + "2024//Trips"},
      {"dot", "2024/./Trips", invalid + "2024/./Trips"},
      {"dot dot", "2024/../../Outside", invalid + "2024/../../Outside"},
      {"lone dot dot", "/../", invalid + ".."},
      {"trash at the top", ".ambrisa-trash/restored", invalid + ".ambrisa-trash/restored"},
      {"trash itself", "/.ambrisa-trash/", invalid + ".ambrisa-trash"},
      {"link out of the root", "away/new", escaped + "away/new"},
      {"link itself out of the root", "away", escaped + "away"},
      {"a file on the way", "notes.txt/new", escaped + "notes.txt/new"},
      {"a file at the end", "notes.txt", escaped + "notes.txt"},
  };
  // Taken after the links and notes.txt are in place, so they count as part of the expected state.
  const std::set<std::string> before = tree(root);
  for (const Refused& c : refused) {
    EXPECT_EQ(fails("create_managed_folder", {{"libraryId", id}, {"relativePath", c.path}}), c.message) << c.name;
    EXPECT_EQ(tree(root), before) << c.name << ": a refused path creates nothing";
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made through the link";

  // A link to a folder outside that does not exist yet is never created through.
  fs::create_directory_symlink(outside / "missing", root / "gone");
  EXPECT_EQ(fails("create_managed_folder", {{"libraryId", id}, {"relativePath", "gone/new"}}), "File exists");
  EXPECT_TRUE(fs::is_empty(outside));
  // Removes the link and not its target, which does not exist anyway.
  fs::remove(root / "gone");

  // Good paths: nested new folders, slashes trimmed, the trash name deeper
  // down, characters next to the refused range, an existing folder, a link
  // that stays inside the root.
  struct Created {
    const char* name;
    std::string path;
    fs::path folder;
  };
  // The order matters: "existing folder" relies on 2024 having been made by the nested case. The
  // no-break space U+00A0 is the first character after the refused control range and has to pass.
  // The trash name is refused at the top of the root but allowed deeper down. Through alias, the
  // new folder ends up in Albums.
  const Created created[] = {
      {"nested", "2024/Trips/Day 1", root / "2024/Trips/Day 1"},
      {"trimmed", "//Scans/", root / "Scans"},
      {"trash deeper down", "Albums/.ambrisa-trash", root / "Albums/.ambrisa-trash"},
      {"no-break space and accents", "Caf\xC3\xA9\xC2\xA0No\xC2\xA0" "1", root / "Caf\xC3\xA9\xC2\xA0No\xC2\xA0" "1"},
      {"existing folder", "2024", root / "2024"},
      {"link inside the root", "alias/Summer", root / "Albums/Summer"},
  };
  for (const Created& c : created) {
    const nlohmann::json queued = ok("create_managed_folder", {{"libraryId", id}, {"relativePath", c.path}});
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.name;
    // The reply is the rescan's receipt: while the import's scan is still
    // queued, that one job stands for the rescan too.
    EXPECT_EQ(queued["libraryId"], id) << c.name;
    EXPECT_EQ(queued["scanJobId"], imported["scanJobId"]) << c.name;
    ASSERT_TRUE(queued["scanId"].is_string()) << c.name;
    EXPECT_NE(queued["scanId"], imported["scanId"]) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'import_scan' AND payload->>'libraryId' = $1", {id}),
            1);
  EXPECT_TRUE(fs::is_empty(outside));

  // Once that scan has run, a new folder queues a new scan of the source's root.
  sql("UPDATE jobs SET state = 'succeeded' WHERE kind = 'import_scan'");
  const nlohmann::json fresh = ok("create_managed_folder", {{"libraryId", id}, {"relativePath", "2025"}});
  EXPECT_TRUE(fs::is_directory(root / "2025"));
  EXPECT_NE(fresh["scanJobId"], imported["scanJobId"]);
  // Checks the queued job against the receipt and the source: its key is built from the library
  // id, and its root is the canonical path of the whole source, not the new 2025 folder.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE job_id = $1::uuid AND space_id = $2 AND kind = 'import_scan' "
                  "AND state = 'queued' AND deduplication_key = $3 AND payload->>'libraryId' = $4 AND "
                  "payload->>'scanId' = $5 AND payload->>'rootPath' = $6",
                  {fresh["scanJobId"].get<std::string>(), context.space, "library:" + id + ":scan", id,
                   fresh["scanId"].get<std::string>(), fs::canonical(root).string()}),
            1);

  // A source that is unknown, or belongs to another space, is not found.
  const std::string stranger = Uuid::random_v4().to_string();
  EXPECT_EQ(fails("create_managed_folder", {{"libraryId", stranger}, {"relativePath", "x"}}),
            "managed library source was not found: " + stranger);
  CommandContext other = context;
  other.space = Uuid::random_v4();
  auto foreign =
      run_operation(other, "create_managed_folder", {{"libraryId", id}, {"relativePath", "Foreign"}}, Program::desktop);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(describe(foreign.error()), "managed library source was not found: " + id);
  // The refusal for another space comes before the disk is touched.
  EXPECT_FALSE(fs::exists(root / "Foreign"));
}

// The folder is renamed on disk and the source has to follow without losing its assets. A wrong
// target, a folder with wrong content and a relative path are tried first.
TEST_F(SourcesTest, AMovedRootReboundKeepsEveryAsset) {
  const fs::path old_root = folder("Old");
  const Uuid id = *Uuid::parse(ok("import_library", {{"path", old_root.string()}})["libraryId"].get<std::string>());
  const Uuid first = add_asset_file(id, old_root, "2024/a.jpg", "first bytes");
  // This second asset is not named in the reconnect call. It is there to show that the other files
  // of the source are carried along.
  add_asset_file(id, old_root, "2024/b.jpg", "second bytes");
  const fs::path new_root = dir.path() / "New";
  // After the rename the old root no longer exists, so the source cannot be reached under its
  // stored path.
  fs::rename(old_root, new_root);

  // A file in place of the folder, then a source that is not a folder source.
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EQ(fails("rebind_source_root", {{"sourceId", id.to_string()}, {"path", (dir.path() / "plain").string()}}),
            "managed library root is not a directory: " + fs::canonical(dir.path() / "plain").string());

  // Reconnecting from one asset proves the folder: same relative path, same bytes.
  const fs::path decoy = folder("Decoy");
  fs::create_directories(decoy / "2024");
  // Same relative path and same length as the original, 11 bytes, with the last letter changed. A
  // check of name and size would accept it; comparing the digest does not.
  std::ofstream(decoy / "2024/a.jpg") << "first bytez";
  EXPECT_EQ(fails("rapid_reconnect_original", {{"assetId", first.to_string()}, {"rootPath", decoy.string()}}),
            "the selected root contains a file with a different Blob identity");
  // "New" would be the right folder if it were resolved against the temporary directory. It is
  // refused because a root has to be absolute.
  EXPECT_EQ(fails("rapid_reconnect_original", {{"assetId", first.to_string()}, {"rootPath", "New"}}),
            "reconnect root must be an existing absolute directory");
  const nlohmann::json rebound =
      ok("rapid_reconnect_original", {{"assetId", first.to_string()}, {"rootPath", new_root.string()}});
  // The source keeps its id, which is what keeps the rows of its assets valid. Its availability
  // goes back to unknown until it is next checked.
  EXPECT_EQ(rebound["libraryId"], id.to_string());
  EXPECT_EQ(rebound["rootPath"], fs::canonical(new_root).string());
  EXPECT_EQ(rebound["availability"], "unknown");
  // Both files are still linked, although just the first was used as proof.
  EXPECT_EQ(count("SELECT count(*) AS n FROM asset_sources WHERE library_id = $1", {id}), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_source_bindings WHERE source_id = $1", {id}), 1);
  // The scan job for this source names the new root, so the files will be looked for there.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'import_scan' AND payload->>'rootPath' = $1",
                  {fs::canonical(new_root).string()}),
            1);
}

// Three files give the folders a, a/b and a/b/sub. The views have to count files in subfolders,
// page through them, and show nothing of this source to another space.
TEST_F(SourcesTest, FolderViewsStayInsideTheSpace) {
  const fs::path root = folder("Lib");
  const std::string id = ok("import_library", {{"path", root.string()}})["libraryId"];
  const Uuid library = *Uuid::parse(id);
  add_asset_file(library, root, "a/b/x.jpg", "x");
  add_asset_file(library, root, "a/b/sub/y.jpg", "y");
  add_asset_file(library, root, "a/top.jpg", "t");

  // The limit of 1 applies to the assets and not to the children, which is why two children come
  // back. Slashes around the prefix are trimmed.
  const nlohmann::json page = ok("folder_browse", {{"libraryId", id}, {"prefix", "/a/b/"}, {"limit", 1}});
  ASSERT_EQ(page["children"].size(), 2U);
  EXPECT_EQ(page["children"][0]["name"], "sub");
  EXPECT_EQ(page["children"][0]["relativePath"], "a/b/sub");
  EXPECT_EQ(page["children"][0]["isFolder"], true);
  EXPECT_EQ(page["children"][1]["relativePath"], "a/b/x.jpg");
  ASSERT_EQ(page["assets"].size(), 1U);
  // Assets of subfolders are part of the page. They are ordered by path, and a/b/sub/y.jpg sorts
  // before a/b/x.jpg. The cursor is the path of the last asset returned.
  EXPECT_EQ(page["assets"][0]["sourcePath"], "a/b/sub/y.jpg");
  EXPECT_EQ(page["nextPath"], "a/b/sub/y.jpg");
  const nlohmann::json next = ok("folder_browse", {{"libraryId", id},
                                                    {"prefix", "a/b"},
                                                    {"afterPath", page["nextPath"]},
                                                    {"afterAssetId", page["nextAssetId"]},
                                                    {"limit", 1}});
  // Children come with the first page alone, so a client that pages on does not get them twice.
  EXPECT_EQ(next["children"], nlohmann::json::array());
  ASSERT_EQ(next["assets"].size(), 1U);
  // The second asset is the last one, so there is no further cursor.
  EXPECT_TRUE(next["nextPath"].is_null());
  // A cursor has two parts, path and asset id, and half of one is refused.
  EXPECT_EQ(fails("folder_browse", {{"libraryId", id}, {"prefix", ""}, {"afterPath", "a"}}),
            "folder page cursor must contain both path and asset identity");
  EXPECT_EQ(fails("folder_browse", {{"libraryId", id}, {"prefix", ""}, {"limit", 501}}),
            "timeline page size must be between 1 and 500");

  // The query is trimmed and case is ignored. Two folders have a b in their path, a/b and a/b/sub,
  // while a has none. The count of 2 for a/b includes the file in sub.
  const nlohmann::json found = ok("folder_search", {{"libraryId", id}, {"query", " B "}});
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0]["relativePath"], "a/b");
  EXPECT_EQ(found[0]["itemCount"], 2);
  // Stored without the outer slashes. A path with ".." inside is refused and not resolved.
  EXPECT_EQ(ok("set_folder_favorite", {{"libraryId", id}, {"relativePath", "/a/b/"}, {"favorite", true}}), true);
  EXPECT_EQ(fails("set_folder_favorite", {{"libraryId", id}, {"relativePath", "a/../b"}, {"favorite", true}}),
            "invalid managed folder path");
  // An empty query sets no condition and lists the one favourite.
  const nlohmann::json favorites = ok("favorite_folders", {{"libraryId", id}, {"query", ""}});
  ASSERT_EQ(favorites.size(), 1U);
  EXPECT_EQ(favorites[0]["itemCount"], 2);

  // The same identifier seen from another space: unknown everywhere.
  CommandContext other = context;
  other.space = Uuid::random_v4();
  auto browse = run_operation(other, "folder_browse", {{"libraryId", id}, {"prefix", ""}}, Program::desktop);
  ASSERT_FALSE(browse);
  EXPECT_EQ(describe(browse.error()), "library source does not exist in the requested Space");
  auto search = run_operation(other, "folder_search", {{"libraryId", id}, {"query", "a"}}, Program::desktop);
  ASSERT_TRUE(search);
  EXPECT_EQ(*search, nlohmann::json::array());
  auto favorite = run_operation(other, "favorite_folders", {{"libraryId", id}, {"query", ""}}, Program::desktop);
  ASSERT_TRUE(favorite);
  EXPECT_EQ(*favorite, nlohmann::json::array());

  // Scan receipts: a running scan without items.
  const Uuid scan = Uuid::random_v4();
  // Just the two ids are given, so the state "running" and the empty completion time come from the
  // table's defaults.
  sql("INSERT INTO library_scans (scan_id, library_id) VALUES ($1, $2)", {scan, library});
  const nlohmann::json latest = ok("latest_library_scan_receipts");
  ASSERT_EQ(latest.size(), 1U);
  EXPECT_EQ(latest[0]["state"], "running");
  EXPECT_EQ(latest[0]["discovered"], 0);
  EXPECT_TRUE(latest[0]["completedAt"].is_null());
  // A limit of 0 is accepted here, and a scan without items gives an empty array.
  EXPECT_EQ(ok("library_scan_items", {{"scanId", scan.to_string()}, {"limit", 0}}), nlohmann::json::array());
}

// A provider is checked as a whole before it is stored. The refused ones come first, then one is
// stored, read back, and asked for from another space.
TEST_F(SourcesTest, ProviderValuesAreCheckedBeforeTheyAreStored) {
  const std::string id = ok("import_library", {{"path", folder("P").string()}})["libraryId"];
  // Returns the raw reply and not the text, because the refused cases and the stored one look at
  // different sides of it.
  auto set = [&](const nlohmann::json& provider) {
    return run_operation(context, "set_source_provider", {{"sourceId", id}, {"provider", provider}},
                         Program::desktop);
  };
  struct Case {
    const char* name;
    nlohmann::json provider;
    std::string message;
  };
  // The outer kind and the type tag inside the configuration have to agree. Port 0, a region with
  // a space, an absolute prefix and a path that climbs out with ".." all give one general message
  // that does not say which field was wrong. The credential reference has its own message: a name
  // that looks like a secret is refused.
  const Case cases[] = {
      {"kind and tag differ",
       {{"providerKind", "webdav"}, {"providerConfig", {{"type", "sftp"}, {"host", "h"}, {"port", 22}}}},
       "source provider kind does not match its typed configuration"},
      {"port 0",
       {{"providerKind", "sftp"}, {"providerConfig", {{"type", "sftp"}, {"host", "h"}, {"port", 0}}}},
       "source provider configuration is invalid"},
      {"two-word region",
       {{"providerKind", "s3-compatible"},
        {"providerConfig", {{"type", "s3-compatible"}, {"endpoint", "http://x"}, {"bucket", "b"}, {"region", "eu west"}}}},
       "source provider configuration is invalid"},
      {"prefix leaving its bucket",
       {{"providerKind", "s3-compatible"},
        {"providerConfig", {{"type", "s3-compatible"}, {"endpoint", "http://x"}, {"bucket", "b"}, {"prefix", "a/../.."}}}},
       "source provider configuration is invalid"},
      {"absolute prefix",
       {{"providerKind", "s3-compatible"},
        {"providerConfig", {{"type", "s3-compatible"}, {"endpoint", "http://x"}, {"bucket", "b"}, {"prefix", "/etc"}}}},
       "source provider configuration is invalid"},
      {"webdav root climbing out",
       {{"providerKind", "webdav"}, {"providerConfig", {{"type", "webdav"}, {"endpoint", "http://x"}, {"root", "/a/.."}}}},
       "source provider configuration is invalid"},
      {"secret-looking reference",
       {{"providerKind", "filesystem"}, {"providerConfig", {{"type", "filesystem"}}}, {"credentialRef", "MyToken1"}},
       "credential reference must be an opaque non-secret reference"},
  };
  for (const Case& c : cases) {
    auto reply = set(c.provider);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(describe(reply.error()), c.message) << c.name;
  }
  auto stored = set({{"providerKind", "webdav"},
                     {"providerConfig", {{"type", "webdav"}, {"endpoint", "http://dav.example"}, {"extra", 1}}},
                     {"credentialRef", "dav-home"}});
  ASSERT_TRUE(stored) << describe(stored.error());
  // The unknown member "extra" is dropped, so the reply holds just the known fields.
  EXPECT_EQ((*stored)["providerConfig"], (nlohmann::json{{"type", "webdav"}, {"endpoint", "http://dav.example"}}));
  EXPECT_EQ(ok("source_provider", {{"sourceId", id}}), *stored);
  CommandContext other = context;
  other.space = Uuid::random_v4();
  // For another space the answer is null and not an error, unlike the rescan of a foreign source.
  auto foreign = run_operation(other, "source_provider", {{"sourceId", id}}, Program::desktop);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->is_null());
}

// Runs the whole path for both kinds of remote source: create the source, describe its provider,
// save credentials, ask whether it is ready. The two kinds do the middle steps in opposite order
// to show that either works.
TEST_F(SourcesTest, RemoteSourcesOnTheTestServers) {
  S3Server s3;
  const fs::path photo = dir.path() / "photo.jpg";
  std::ofstream(photo) << "jpeg bytes";
  // Two objects under trip, which is the number the connection test reports.
  s3.put("trip/photo.jpg", photo);
  s3.put("trip/other.jpg", photo);

  // The connection test lists the prefix's top level with the given keys.
  nlohmann::json request{{"endpoint", s3.endpoint()}, {"bucket", s3.bucket()}, {"accessKeyId", S3Server::kAccessKey},
                         {"secretAccessKey", S3Server::kSecretKey}, {"prefix", "trip"}, {"region", "us-east-1"}};
  EXPECT_EQ(ok("test_r2_connection", {{"request", request}}), 2);
  // Refused keys fail the test; the message never repeats the secret.
  request["accessKeyId"] = "NOBODY";
  request["secretAccessKey"] = "not-the-secret";
  const std::string refused = fails("test_r2_connection", {{"request", request}});
  EXPECT_EQ(refused.find("not-the-secret"), std::string::npos) << refused;

  // The spaces around the path are trimmed, as the listing at the end confirms. The reply is the
  // new id itself and not an object.
  const std::string s3_id = ok("create_remote_source", {{"rootPath", " s3://photos/trip "}, {"sourceKind", "cloud"}});
  // Names a credential reference that has nothing saved under it yet. The provider is accepted all
  // the same, and the gap shows up in the readiness check.
  ok("set_source_provider",
     {{"sourceId", s3_id},
      {"provider",
       {{"providerKind", "s3-compatible"},
        {"providerConfig",
         {{"type", "s3-compatible"}, {"endpoint", s3.endpoint()}, {"bucket", s3.bucket()}, {"region", "us-east-1"},
          {"prefix", "trip"}}},
        {"credentialRef", "trip-bucket"}}}});
  nlohmann::json readiness = ok("source_provider_readiness", {{"sourceId", s3_id}});
  EXPECT_EQ(readiness["availability"], "unavailable") << readiness.dump();
  EXPECT_EQ(readiness["error"], "provider credentials or feature pack are unavailable");
  // Saved under the same reference as in the provider, and that is what joins the two. The reply
  // is null, so nothing of the keys comes back.
  EXPECT_TRUE(ok("save_source_credentials", {{"request",
                                              {{"sourceId", s3_id},
                                               {"credentialRef", "trip-bucket"},
                                               {"accessKeyId", S3Server::kAccessKey},
                                               {"secretAccessKey", S3Server::kSecretKey}}}})
                  .is_null());
  readiness = ok("source_provider_readiness", {{"sourceId", s3_id}});
  EXPECT_EQ(readiness["availability"], "online") << readiness.dump();
  EXPECT_EQ(readiness["ready"], true);
  EXPECT_EQ(fails("save_source_credentials", {{"request", {{"sourceId", s3_id}, {"credentialRef", "  "}}}}),
            "credential reference is required");

  WebDavServer dav;
  // The provider's root is "album", so that folder has to exist on the server before the readiness
  // check.
  fs::create_directories(dav.folder() / "album");
  const std::string dav_id = ok("create_remote_source", {{"rootPath", "dav://album"}, {"sourceKind", "network"}});
  // Here the credentials are saved before the provider refers to them.
  ok("save_source_credentials", {{"request",
                                  {{"sourceId", dav_id},
                                   {"credentialRef", "dav-album"},
                                   {"username", WebDavServer::kUser},
                                   {"password", WebDavServer::kPassword}}}});
  ok("set_source_provider",
     {{"sourceId", dav_id},
      {"provider",
       {{"providerKind", "webdav"},
        {"providerConfig", {{"type", "webdav"}, {"endpoint", dav.endpoint()}, {"root", "album"}}},
        {"credentialRef", "dav-album"}}}});
  readiness = ok("source_provider_readiness", {{"sourceId", dav_id}});
  EXPECT_EQ(readiness["availability"], "online") << readiness.dump();

  // The sources list records both remote sources as online through their own probes.
  const nlohmann::json listed = ok("library_sources");
  ASSERT_EQ(listed.size(), 2U);
  for (const auto& source : listed) EXPECT_EQ(source["availability"], "online") << source.dump();
  EXPECT_EQ(listed[0]["rootPath"], "s3://photos/trip");
}

// Follows one source through its bindings: made by import, attached to a second library, detached
// and removed. Refusals are checked at the points where a binding or the system library stands in
// the way.
TEST_F(SourcesTest, LibrariesBindingsAndRemoval) {
  const fs::path root = folder("Bound");
  const std::string source = ok("import_library", {{"path", root.string()}})["libraryId"];
  add_asset_file(*Uuid::parse(source), root, "x.jpg", "x");
  nlohmann::json libraries = ok("zevir_libraries");
  ASSERT_EQ(libraries.size(), 1U);
  // This library was not created by the test. It is the system one that the import needed for its
  // binding.
  EXPECT_EQ(libraries[0]["displayName"], "Library");
  EXPECT_EQ(libraries[0]["isImplicit"], true);
  // Names are compared after trimming and without regard to case, so "  library\t" collides with
  // "Library".
  EXPECT_EQ(fails("create_zevir_library", {{"displayName", "  library\t"}}),
            "zevir Library name is already in use in this Space");
  EXPECT_EQ(fails("create_zevir_library", {{"displayName", std::string(121, 'x')}}),
            "zevir Library name is blank, too long, or already in use");
  const nlohmann::json family = ok("create_zevir_library", {{"displayName", " Family\n"}});
  EXPECT_EQ(family["displayName"], "Family");
  EXPECT_EQ(family["nodeCount"], 0);
  const std::string family_id = family["libraryId"];
  // A source can be in several libraries but has one operation owner. The new edge therefore
  // starts without ownership, and a separate call moves it.
  const nlohmann::json edge = ok("attach_source_to_library", {{"libraryId", family_id}, {"sourceId", source}});
  EXPECT_EQ(edge["operationOwner"], false) << "the system library owns the source already";
  EXPECT_EQ(edge["deviceId"], nullptr);
  EXPECT_EQ(ok("set_source_operation_owner", {{"libraryId", family_id}, {"sourceId", source}})["operationOwner"], true);
  // The source is still bound to both libraries at this point, so deleting it is refused.
  EXPECT_EQ(fails("delete_managed_library", {{"sourceId", source}}),
            "source must be disconnected from every Library before it can be deleted");
  EXPECT_EQ(fails("delete_zevir_library", {{"libraryId", libraries[0]["libraryId"]}}),
            "the system default Zevir Library cannot be deleted");
  const nlohmann::json graph = ok("library_connections");
  // The display name here is the name of the folder, as the source was given none of its own.
  EXPECT_EQ(graph["sources"][0]["displayName"], "Bound");
  // One edge to the system library and one to Family.
  EXPECT_EQ(graph["edges"].size(), 2U);

  EXPECT_EQ(ok("detach_source_from_library", {{"libraryId", family_id}, {"sourceId", source}}), true);
  // Detaching twice does no harm. The second call answers false because there was nothing left to
  // detach.
  EXPECT_EQ(ok("detach_source_from_library", {{"libraryId", family_id}, {"sourceId", source}}), false);
  // Works although the test has detached the source from Family alone, where
  // delete_managed_library asks for every binding to be gone.
  EXPECT_EQ(ok("remove_library_source_from_ambrisa", {{"sourceId", source}}), true);
  // The scan queued by the import is canceled with the source, so it will not run for a source
  // that is gone.
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE state = 'canceled' AND payload->>'libraryId' = $1", {source}),
            1);
  EXPECT_TRUE(fs::exists(root / "x.jpg")) << "files on disk stay";
  // The asset outlives its source, just as the file stays on disk.
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets WHERE space_id = $1", {context.space}), 1);
  EXPECT_EQ(fails("remove_library_source_from_ambrisa", {{"sourceId", source}}),
            "source does not exist in the requested Space");
}

// Devices are written directly, and asking for the directory turns them into members. The later
// calls then build on the admin found there and on the phone.
TEST_F(SourcesTest, MembersGrantsAndWorkspaces) {
  EXPECT_EQ(ok("member_directory"), nlohmann::json::array());
  // Paired an hour before the phone, and the one expected to become admin. The padded name has to
  // come out trimmed.
  const Uuid kitchen = Uuid::random_v4();
  const Uuid phone = Uuid::random_v4();
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, pairing_source, "
      "paired_at, last_seen_at, token_sha256) VALUES ($1, $2, '  Kitchen tablet ', 'android', '1', 'qr', now() - "
      "interval '1 hour', now(), decode(repeat('aa', 32), 'hex'))",
      {kitchen, context.space});
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, pairing_source, "
      "paired_at, last_seen_at, token_sha256) VALUES ($1, $2, 'Phone', 'ios', '1', 'qr', now(), now(), "
      "decode(repeat('bb', 32), 'hex'))",
      {phone, context.space});
  const nlohmann::json members = ok("member_directory");
  ASSERT_EQ(members.size(), 2U);
  // Looked up by role, so the test does not depend on the order of the list. If no admin is found
  // the value stays null and the comparisons below fail.
  nlohmann::json admin;
  for (const auto& m : members) {
    if (m["role"] == "admin") admin = m;
  }
  EXPECT_EQ(admin["displayName"], "Kitchen tablet");
  EXPECT_EQ(admin["uploadSpaceName"], "Kitchen tablet uploads");
  // Braces around a single string build an array with one element, which is the shape of
  // deviceIds.
  EXPECT_EQ(admin["deviceIds"], (nlohmann::json{kitchen.to_string()}));
  EXPECT_EQ(ok("member_directory").size(), 2U) << "a second call links nobody again";
  const nlohmann::json workspaces = ok("workspace_directory");
  // The first workspace appears without being created by the test. It counts one member although
  // the directory has two.
  ASSERT_EQ(workspaces.size(), 1U);
  EXPECT_EQ(workspaces[0]["name"], "Family");
  EXPECT_EQ(workspaces[0]["memberCount"], 1);

  // The name is trimmed before it is stored, so the plain "Trip" in the next call is a duplicate.
  // The kind has to match by exact case, and "Team" is refused.
  const nlohmann::json trip =
      ok("create_workspace", {{"name", "  Trip\t"}, {"workspaceKind", "team"}, {"ownerMemberId", admin["memberId"]}});
  EXPECT_EQ(trip["name"], "Trip");
  EXPECT_EQ(fails("create_workspace", {{"name", "Trip"}, {"workspaceKind", "team"}, {"ownerMemberId", admin["memberId"]}}),
            "workspace name is already in use");
  EXPECT_EQ(fails("create_workspace", {{"name", "X"}, {"workspaceKind", "Team"}, {"ownerMemberId", admin["memberId"]}}),
            "workspace name or type is invalid");

  const std::string library = ok("create_zevir_library", {{"displayName", "Shared"}})["libraryId"];
  const nlohmann::json grant = ok("set_device_library_grant", {{"deviceId", phone.to_string()},
                                                                {"libraryId", library},
                                                                {"granted", true},
                                                                {"isDefaultUploadTarget", true}});
  EXPECT_EQ(grant["isDefaultUploadTarget"], true);
  // After the grant the phone has exactly one default upload target. A second one would make the
  // place of an upload unclear.
  EXPECT_EQ(count("SELECT count(*) AS n FROM device_library_grants WHERE device_id = $1 AND "
                  "is_default_upload_target",
                  {phone}),
            1);
  // Taking the grant away and making the library the default contradict each other, so the call is
  // refused and not half applied.
  EXPECT_EQ(fails("set_device_library_grant", {{"deviceId", phone.to_string()},
                                               {"libraryId", library},
                                               {"granted", false},
                                               {"isDefaultUploadTarget", true}}),
            "a device Library grant cannot be revoked as its default target");
  // With the default flag left out the same revocation goes through. The reply is null because no
  // grant remains to describe.
  EXPECT_TRUE(ok("set_device_library_grant",
                 {{"deviceId", phone.to_string()}, {"libraryId", library}, {"granted", false}})
                  .is_null());
  EXPECT_EQ(ok("set_member_library_access", {{"memberId", admin["memberId"]},
                                             {"libraryId", library},
                                             {"granted", true},
                                             {"defaultUploadTarget", false}}),
            true);
  // An unknown member gets the general message about the space, which does not say which of the
  // ids was wrong.
  EXPECT_EQ(fails("set_member_library_access", {{"memberId", Uuid::random_v4().to_string()},
                                                {"libraryId", library},
                                                {"granted", true},
                                                {"defaultUploadTarget", false}}),
            "source and Library do not belong to the requested Space");
}

// Three files cover the three outcomes: a finished thumbnail is removed, a temporary one is kept
// because it may still be being written, and one outside v3 is not looked at.
TEST_F(SourcesTest, ClearingTheThumbnailCacheKeepsFilesInFlight) {
  // Has to match the cache folder that SetUp gives to the library context.
  const fs::path thumbs = dir.path() / "cache" / "thumbnails";
  const std::string hash(64, 'a');
  fs::create_directories(thumbs / "v3" / "aa" / hash);
  fs::create_directories(thumbs / "old" / "aa" / hash);
  std::ofstream(thumbs / "v3" / "aa" / hash / "grid.webp") << "1234";
  std::ofstream(thumbs / "v3" / "aa" / hash / "grid.tmp.1.webp") << "12";
  std::ofstream(thumbs / "old" / "aa" / hash / "grid.webp") << "12";
  const nlohmann::json report = ok("clear_thumbnail_cache");
  // The figures add up: 2 files scanned, 1 removed and 1 skipped as in flight. The 4 bytes are
  // those of the finished file; the 2 bytes of the temporary one are not counted before or after.
  // The file under "old" appears in no figure.
  EXPECT_EQ(report, (nlohmann::json{{"scannedFiles", 2},   {"removedFiles", 1}, {"removedBytes", 4},
                                    {"bytesBefore", 4},    {"bytesAfter", 0},   {"preservedInFlight", 1},
                                    {"skippedFiles", 1},   {"failedRemovals", 0}}));
  EXPECT_FALSE(fs::exists(thumbs / "v3" / "aa" / hash / "grid.webp"));
  EXPECT_TRUE(fs::exists(thumbs / "v3" / "aa" / hash / "grid.tmp.1.webp"));
  EXPECT_TRUE(fs::exists(thumbs / "old" / "aa" / hash / "grid.webp"));
}

// Gathers everything a caller or a log could see from calls that carry a secret, and searches it
// at the end. The files of the credential store are searched as well.
TEST_F(SourcesTest, SecretsAreNeverEchoedOrLoggedAndAreStoredSealed) {
  // Every reply, message and line of a call that carries a secret, on the
  // paths that succeed and on those that fail.
  const std::string secret = "Qv7-sealed-secret-do-not-show";
  // Holds replies, messages, details, log lines and captured stderr together, so one loop can
  // check them all.
  std::vector<std::string> seen;
  context.log_line = [&seen](const std::string& line) { seen.push_back(line); };
  // Takes either outcome without judging it. What matters here is the text, so ok and fails, which
  // expect one outcome, are not used.
  auto run = [&](std::string_view name, const nlohmann::json& input) {
    auto reply = run_operation(context, name, input, Program::desktop);
    if (reply) {
      seen.push_back(reply->dump());
      return;
    }
    CommandErrorText text = describe_command_error(reply.error());
    seen.push_back(text.message);
    // The detail has to be searched too, since it is the longer text and the likelier place for an
    // input value to appear.
    if (text.log_detail) seen.push_back(*text.log_detail);
  };
  S3Server s3;
  WebDavServer dav;
  const std::string s3_id = ok("create_remote_source", {{"rootPath", "s3://photos/trip"}, {"sourceKind", "cloud"}});
  const std::string dav_id = ok("create_remote_source", {{"rootPath", "dav://album"}, {"sourceKind", "network"}});

  ::testing::internal::CaptureStderr();
  // Standard error is captured from here until after the last call. The session token contains the
  // secret as its first part, so the one search at the end covers both.
  run("save_source_credentials",
      {{"request", {{"sourceId", s3_id}, {"credentialRef", "trip"}, {"accessKeyId", "AKIA-TRIP"},
                    {"secretAccessKey", secret}, {"sessionToken", secret + "-token"}}}});
  run("save_source_credentials",
      {{"request", {{"sourceId", dav_id}, {"credentialRef", "album"}, {"username", "alice"}, {"password", secret}}}});
  // A blank reference and an unknown source id make the call fail while a valid password is
  // present.
  run("save_source_credentials", {{"request", {{"sourceId", dav_id}, {"credentialRef", "  "}, {"password", secret}}}});
  run("save_source_credentials",
      {{"request", {{"sourceId", Uuid::random_v4().to_string()}, {"credentialRef", "x"}, {"password", secret}}}});
  // The password is an array here, so reading it fails on its type. An error that printed the
  // offending value would give the secret away.
  run("save_source_credentials",
      {{"request", {{"sourceId", dav_id}, {"credentialRef", "x"}, {"password", nlohmann::json::array({secret})}}}});
  const nlohmann::json connection{{"endpoint", s3.endpoint()}, {"bucket", s3.bucket()}, {"accessKeyId", "NOBODY"},
                                  {"secretAccessKey", secret}, {"region", "us-east-1"}};
  // The server does not know this access key, so the failure comes from the remote side and not
  // from reading the arguments.
  run("test_r2_connection", {{"request", connection}});
  nlohmann::json typed = connection;
  typed["secretAccessKey"] = nlohmann::json::array({secret});
  run("test_r2_connection", {{"request", typed}});
  nlohmann::json without_bucket = connection;
  // A missing member leads to a message about the request as a whole while the secret is still
  // part of it.
  without_bucket.erase("bucket");
  run("test_r2_connection", {{"request", without_bucket}});
  run("connect_samba_share", {{"path", "\\\\nas\\photos"}, {"username", "alice"}, {"password", secret}});
  run("connect_samba_share", {{"path", "nas/photos"}, {"username", "alice"}, {"password", secret}});
  // The secret sits in two places where it does not belong: in a member the configuration does not
  // list, and inside a prefix of the wrong type.
  run("set_source_provider",
      {{"sourceId", s3_id},
       {"provider",
        {{"providerKind", "s3-compatible"},
         {"providerConfig", {{"type", "s3-compatible"}, {"endpoint", s3.endpoint()}, {"bucket", s3.bucket()},
                             {"secretAccessKey", secret}, {"prefix", nlohmann::json::array({secret})}}},
         {"credentialRef", "trip"}}}});
  run("source_provider_readiness", {{"sourceId", dav_id}});
  // Ends the capture, so the search below also covers whatever was written to standard error
  // during the calls.
  seen.push_back(::testing::internal::GetCapturedStderr());
  for (const std::string& text : seen) EXPECT_EQ(text.find(secret), std::string::npos) << text;

  // Stored, and readable by the store, yet nowhere in its files in the clear.
  auto stored = store->read_stored_credential(library::ProviderKind::WebDav, "album");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->password, secret);
  EXPECT_EQ(store->read_stored_credential(library::ProviderKind::S3Compatible, "trip")->secret_access_key, secret);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // The cache is left out by its name in the path. What remains includes the credentials file
    // and the key folder set up in SetUp.
    if (!entry.is_regular_file() || entry.path().string().find("cache") != std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    // The opening part alone is searched for as well, so a secret that was cut short or split
    // would still be found.
    EXPECT_EQ(bytes.find("Qv7-sealed"), std::string::npos) << entry.path();
    ++files;
  }
  // Guards the loop: if no file had been read, the checks inside it would have passed without
  // testing anything.
  EXPECT_GE(files, 1U);
}

}  // namespace
}  // namespace ambrisa::commands
