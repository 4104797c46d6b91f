// Server catalog backups through the API over a real catalog and the real
// PostgreSQL tools: the unconfigured refusal, confinement to the backup root,
// a dump that the validation accepts, the dump tool's failures and the
// refusal of an online restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"
#include "command_fixture.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandTest;

std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Sets a variable for the test's span; the server reads it at the time of each call.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

class CommandBackup : public CommandTest {
 protected:
  void restart(std::optional<fs::path> backup_root) {
    server_.reset();
    state_.backup_root = std::move(backup_root);
    state_.database_url = db_->url();
    server_ = std::make_unique<testing::TestServer>(state_);
  }
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = scratch_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

TEST_F(CommandBackup, UnconfiguredBackupsAreRefusedBeforeTheInput) {
  restart(std::nullopt);
  const std::string refused = error_body("forbidden", "backend catalog backup is not configured");
  for (const char* operation : {"create_catalog_backup", "validate_catalog_backup"}) {
    for (const char* body : {"{}", "[]", R"({"destinationRoot":"relative"})"}) {
      const auto response = post(operation, body);
      EXPECT_EQ(response.status, 403) << operation << " " << body;
      EXPECT_EQ(response.body, refused);
    }
  }
}

TEST_F(CommandBackup, BackupValidateAndRestoreRefusal) {
  const auto bin = ambrisa::runtime::find_postgres_bin_folder();
  ASSERT_TRUE(bin);
  ScopedEnv dump("AMBRISA_PG_DUMP", (*bin / "pg_dump").string());
  ScopedEnv restore("AMBRISA_PG_RESTORE", (*bin / "pg_restore").string());
  const fs::path root = scratch_ / "backups";
  fs::create_directories(root / "nested");
  fs::create_directories(scratch_ / "outside");
  fs::create_directory_symlink(scratch_ / "outside", root / "link-out");
  restart(root);
  const fs::path canonical_root = fs::canonical(root);

  // A member that is not a string means the root itself.
  const json made = call("create_catalog_backup", {{"destinationRoot", 5}});
  const fs::path folder = made["directory"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), canonical_root);
  EXPECT_TRUE(folder.filename().string().starts_with("ambrisa-catalog-backup-"));
  const json& manifest = made["manifest"];
  EXPECT_EQ(manifest["format"], "ambrisa.catalog-backup.v1");
  EXPECT_EQ(manifest["dumpFile"], "catalog.dump");
  EXPECT_EQ(manifest["dumpByteLength"], fs::file_size(folder / "catalog.dump"));
  EXPECT_EQ(manifest["dumpSha256"].get<std::string>().size(), 64U);
  EXPECT_EQ(entries(folder), 2U);
  // The file keeps the manifest's own member order; the reply sorts by name.
  std::ifstream file(folder / "manifest.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"ambrisa.catalog-backup.v1\",\n  \"createdAt\": ")) << text;

  const json checked = call("validate_catalog_backup", {{"backupDirectory", folder.string()}});
  EXPECT_EQ(checked["directory"], folder.string());
  EXPECT_EQ(checked["manifest"], manifest);
  // Into a folder below the root.
  const json nested = call("create_catalog_backup", {{"destinationRoot", (root / "nested").string()}});
  EXPECT_EQ(fs::path(nested["directory"].get<std::string>()).parent_path(), canonical_root / "nested");

  // A changed dump is caught by its digest.
  {
    std::fstream dump_file(folder / "catalog.dump", std::ios::in | std::ios::out | std::ios::binary);
    dump_file.seekp(-1, std::ios::end);
    dump_file.put('\x7f');
  }
  struct Case {
    std::string operation;
    json input;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"validate_catalog_backup", {{"backupDirectory", folder.string()}}, 409,
       error_body("conflict", "catalog backup hash does not match manifest")},
      // The root itself holds folders, not a backup.
      {"validate_catalog_backup", json::object(), 409, error_body("conflict", "catalog backup contains a non-regular file")},
      {"create_catalog_backup", {{"destinationRoot", "relative/path"}}, 400,
       error_body("invalid_request", "destinationRoot must be absolute")},
      {"validate_catalog_backup", {{"backupDirectory", "x"}}, 400,
       error_body("invalid_request", "backupDirectory must be absolute")},
      {"create_catalog_backup", {{"destinationRoot", (root / "nested" / ".." / ".." / "outside").string()}}, 403,
       error_body("forbidden", "backup path is outside AMBRISA_BACKUP_ROOT")},
      {"create_catalog_backup", {{"destinationRoot", (root / "link-out").string()}}, 403,
       error_body("forbidden", "backup path is outside AMBRISA_BACKUP_ROOT")},
      {"create_catalog_backup", {{"destinationRoot", (folder / "catalog.dump").string()}}, 400,
       error_body("invalid_request", "backup path must be an existing directory")},
      {"restore_catalog_backup", json::object(), 400, error_body("invalid_request", "confirmation is required")},
      {"restore_catalog_backup", {{"confirmation", "restore"}}, 400,
       error_body("invalid_request", "type RESTORE to activate this catalog backup")},
      {"restore_catalog_backup", {{"confirmation", " RESTORE"}}, 400,
       error_body("invalid_request", "type RESTORE to activate this catalog backup")},
      {"restore_catalog_backup", {{"confirmation", "RESTORE"}}, 409,
       error_body("conflict", "online catalog restore is unavailable on this backend; no catalog data was changed")},
  };
  for (const Case& c : cases) {
    const auto response = post(c.operation, c.input.dump());
    EXPECT_EQ(response.status, c.status) << c.operation << " " << c.input.dump() << ": " << response.body;
    EXPECT_EQ(response.body, c.body) << c.operation << " " << c.input.dump();
  }
  const auto missing = post("create_catalog_backup", json{{"destinationRoot", (root / "none").string()}}.dump());
  EXPECT_EQ(missing.status, 409) << missing.body;
  EXPECT_EQ(entries(scratch_ / "outside"), 0U);
}

TEST_F(CommandBackup, DumpToolFailures) {
  const fs::path root = scratch_ / "backups";
  fs::create_directories(root);
  restart(root);
  {
    ScopedEnv dump("AMBRISA_PG_DUMP", script("fails", "exit 1").string());
    const auto response = post("create_catalog_backup", "{}");
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, error_body("conflict", "catalog backup failed with status exit code: 1"));
    EXPECT_EQ(entries(root), 0U) << "the new folder is removed";
  }
  {
    ScopedEnv dump("AMBRISA_PG_DUMP",
                   script("empty", R"(while [ $# -gt 0 ]; do [ "$1" = --file ] && : > "$2"; shift; done)").string());
    const auto response = post("create_catalog_backup", "{}");
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, error_body("conflict", "catalog backup dump is empty"));
    ASSERT_EQ(entries(root), 1U);
    const fs::path left = fs::directory_iterator(root)->path();
    EXPECT_TRUE(fs::exists(left / "catalog.dump"));
    EXPECT_FALSE(fs::exists(left / "manifest.json"));
    fs::remove_all(left);
  }
  {
    // Exit 0 without an archive: the rename finds nothing.
    ScopedEnv dump("AMBRISA_PG_DUMP", script("silent", "exit 0").string());
    EXPECT_EQ(post("create_catalog_backup", "{}").status, 409);
  }
  {
    ScopedEnv dump("AMBRISA_PG_DUMP", (scratch_ / "no-such-program").string());
    const auto response = post("create_catalog_backup", "{}");
    EXPECT_EQ(response.status, 409);
    EXPECT_TRUE(response.body.find("catalog backup command failed: ") != std::string::npos) << response.body;
  }
  // The password reaches the tool only through PGPASSWORD, never as an argument.
  server_.reset();
  state_.database_url = "postgresql://reader:s%40cret@db.invalid:5432/catalog?sslmode=disable";
  server_ = std::make_unique<testing::TestServer>(state_);
  {
    const fs::path seen = scratch_ / "seen";
    ScopedEnv dump("AMBRISA_PG_DUMP",
                   script("spy", "echo \"$@\" > " + seen.string() + "; echo \"$PGPASSWORD\" >> " + seen.string() +
                                     "; exit 3")
                       .string());
    EXPECT_EQ(post("create_catalog_backup", "{}").body,
              error_body("conflict", "catalog backup failed with status exit code: 3"));
    std::ifstream in(seen);
    std::string arguments, password;
    std::getline(in, arguments);
    std::getline(in, password);
    EXPECT_TRUE(arguments.ends_with("--dbname postgresql://reader@db.invalid:5432/catalog?sslmode=disable")) << arguments;
    EXPECT_EQ(arguments.find("cret"), std::string::npos);
    EXPECT_EQ(password, "s@cret");
  }
  for (const char* url : {"postgresql://h/db?sslpassword=x", "postgresql://h/db?Secret_Token=x",
                          "postgresql://h/db?PassFile=x", "mysql://h/db", "postgresql+ssl://h/db"}) {
    server_.reset();
    state_.database_url = url;
    server_ = std::make_unique<testing::TestServer>(state_);
    EXPECT_EQ(post("create_catalog_backup", "{}").body,
              error_body("invalid_request", "catalog database URL cannot be passed safely to pg_dump"))
        << url;
  }
}

// Original media through the API: the three originals are copied once each,
// a second run reuses them, a damaged copy fails the run, and the restore puts
// them back under a new root for each source.
TEST_F(CommandBackup, OriginalMediaBackupAndRestore) {
  const fs::path library_root = scratch_ / "library";
  fs::create_directories(library_root / "2024");
  const auto library = make_source(library_root);
  std::vector<std::string> ids;
  for (int size : {10, 20, 30}) {
    const std::string relative = "2024/" + std::to_string(size) + ".jpg";
    std::ofstream(library_root / relative, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'a' + size / 10);
    const std::string hash = ambrisa::library::ingest_file_sha256(library_root / relative).value();
    struct stat st {};
    ASSERT_EQ(::stat((library_root / relative).c_str(), &st), 0);
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const auto asset = ambrisa::platform::Uuid::random_v4();
    ids.push_back(asset.to_string());
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space(), hash});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, $3, $5, $4, 'hashed')",
        {library, relative, static_cast<std::int64_t>(size), hash, modified});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library, relative, asset});
  }
  // Trashed assets are backed up too.
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {ambrisa::platform::Uuid::parse(ids[0]).value()});
  std::sort(ids.begin(), ids.end());
  const fs::path destination = scratch_ / "media-backup";
  const json first = call("create_original_media_backup", {{"destinationRoot", destination.string()}});
  EXPECT_EQ(first["assetCount"], 3);
  EXPECT_EQ(first["resourceCount"], 3);
  EXPECT_EQ(first["copiedBytes"], 60);
  EXPECT_EQ(first["missingCount"], 0);
  EXPECT_EQ(first["complete"], true);
  ASSERT_EQ(first["entries"].size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& entry = first["entries"][i];
    EXPECT_EQ(entry["assetId"], ids[i]);
    EXPECT_EQ(entry["state"], "verified");
    EXPECT_EQ(entry["providerKind"], "filesystem");
    EXPECT_EQ(entry["sourceId"], library.to_string());
    EXPECT_EQ(entry["archivePath"], "originals/" + entry["blobHash"].get<std::string>());
  }
  EXPECT_EQ(entries(destination / "originals"), 3U);
  EXPECT_TRUE(fs::exists(destination / "original-media-manifest.json"));
  const json second = call("create_original_media_backup", {{"destinationRoot", destination.string()}});
  EXPECT_EQ(second["entries"], first["entries"]);

  // A copy altered since is refused, naming it.
  const fs::path copy = destination / first["entries"][1]["archivePath"].get<std::string>();
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << "changed";
  ::testing::internal::CaptureStderr();
  const auto damaged = post("create_original_media_backup", json{{"destinationRoot", destination.string()}}.dump());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.body, error_body("library_error", "library operation failed"));
  EXPECT_NE(log.find("corbrin library command failed: file changed after discovery and must be scanned again: " +
                     copy.string()),
            std::string::npos)
      << log;

  // Without the damaged copy the next run copies it again.
  fs::remove(copy);
  EXPECT_EQ(call("create_original_media_backup", {{"destinationRoot", destination.string()}})["entries"], first["entries"]);

  // Back under a new root: one folder per source, the source rebound to it.
  const fs::path restore_root = scratch_ / "restored";
  const json report =
      call("restore_original_media_backup", {{"backupDirectory", destination.string()}, {"restoreRoot", restore_root.string()}});
  EXPECT_EQ(report["restoredAssetCount"], 3);
  EXPECT_EQ(report["restoredBytes"], 60);
  EXPECT_EQ(report["sourceCount"], 1);
  EXPECT_TRUE(fs::exists(restore_root / "sources" / library.to_string() / "2024" / "20.jpg"));

  struct Case {
    std::string operation;
    json input;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"create_original_media_backup", json::object(), 400, error_body("invalid_request", "destinationRoot is required")},
      {"restore_original_media_backup", {{"backupDirectory", destination.string()}}, 400,
       error_body("invalid_request", "restoreRoot is required")},
      {"restore_original_media_backup", {{"backupDirectory", 1}, {"restoreRoot", "/x"}}, 400,
       error_body("invalid_request", "backupDirectory must be a string")},
      {"restore_original_media_backup", {{"backupDirectory", (scratch_ / "empty").string()}, {"restoreRoot", restore_root.string()}},
       500, error_body("library_error", "library operation failed")},
      {"create_original_media_backup", {{"destinationRoot", "relative"}}, 500,
       error_body("library_error", "library operation failed")},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto response = post(c.operation, c.input.dump());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, c.status) << c.operation << " " << c.input.dump();
    EXPECT_EQ(response.body, c.body) << c.operation << " " << c.input.dump();
  }
}

}  // namespace
}  // namespace corbrin
