// An S3-compatible and a WebDAV source (the suite's test servers: s3rver and
// rclone's WebDAV server) scanned and ingested like a local folder, through
// the mirror below the cache root.
#include "handler_fixture.hpp"
#include "test_servers.hpp"

#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/tessit/handlers/remote_mirror.hpp"

namespace ambrisa::tessit::handlers::testing {
namespace {

using library::testing::S3Server;
using library::testing::WebDavServer;

// Scans sources held on S3 and WebDAV test servers and checks that their media files end up hashed
// in the catalog and copied into a local mirror. Each server test fills a store, registers it
// through add_remote, runs the scan handler with scan_remote, and compares the catalog rows and
// the mirror folder with what the store holds. The credential store is shared between registration
// and the handler, so it is attached to the library context before a test body runs. The last test
// needs no server or catalog and works on file names and a scratch folder.
class RemoteScanTest : public HandlerTest {
 protected:
  RemoteScanTest() {
    store_ = std::make_shared<library::CredentialStore>(dir_ / "credentials.json", dir_ / "keys");
    context_->library.attach_credentials(store_);
  }

  // The secret goes into the credential store under the label plus "-ref", and the row carries
  // only that reference: label "s3-photos" gives "s3-photos-ref". The label also fills root_path,
  // where a local library would have a folder, and the tests pass the same label to scan_remote.
  Uuid add_remote(const std::string& label, const std::string& kind, const std::string& config,
                  const library::StoredCredential& secret) {
    EXPECT_TRUE(store_->put_credential(label + "-ref", secret));
    const auto id = Uuid::random_v4();
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config, "
        "credential_ref) VALUES ($1, $2, $3, $4, $5::jsonb, $6)",
        {id, space_, label, kind, config, label + "-ref"});
    return id;
  }

  // Calls the handler directly instead of through a worker, so its count or error comes straight
  // back to the test. The random key and scanId make every call a new scan, which lets one test
  // scan a library repeatedly. The payload is pasted together without JSON escaping, so a label
  // must not contain quotes or backslashes.
  std::expected<std::uint64_t, library::LibraryError> scan_remote(const Uuid& library, const std::string& label) {
    auto job = claim(db::JobKind::ImportScan, "scan:" + Uuid::random_v4().to_string(),
                     R"({"libraryId":")" + library.to_string() + R"(","scanId":")" + Uuid::random_v4().to_string() +
                         R"(","rootPath":")" + label + R"("})");
    std::atomic<bool> canceled{false};
    return create_scan_and_discover_files(context(), job, canceled);
  }

  // The colour names the scratch file as well as the picture, so different colours give files with
  // different contents. Binary mode keeps the bytes exactly as they are on disk.
  std::string jpeg_bytes(const std::string& colour) {
    const auto path = make_jpeg("scratch/" + colour + ".jpg", colour);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Folds the whole library into one string in path order, so a single comparison catches extra,
  // absent and wrongly settled files alike.
  std::string files_of(const Uuid& library) {
    return text_of("SELECT string_agg(relative_path || ':' || state, ',' ORDER BY relative_path) AS v FROM "
                   "library_files WHERE library_id = $1",
                   {library});
  }

  // Each library has its own folder, named by its id, so equal relative paths in two libraries
  // cannot collide.
  fs::path mirror(const Uuid& library) { return dir_ / "cache" / "remote-sources" / library.to_string(); }

  std::shared_ptr<library::CredentialStore> store_;
};

TEST_F(RemoteScanTest, AnS3SourceIsMirroredAndIngestedLikeAFolder) {
  S3Server server;
  server.put_bytes("lib/2024/a.jpg", jpeg_bytes("red"));
  server.put_bytes("lib/2024/trip/b.jpg", jpeg_bytes("blue"));
  // This object lies under the scanned prefix too, so only its type can keep it out of the count
  // of 2 and out of the mirror.
  server.put_bytes("lib/notes.txt", "not media");
  library::StoredCredential secret;
  secret.access_key_id = S3Server::kAccessKey;
  secret.secret_access_key = S3Server::kSecretKey;
  const auto library = add_remote("s3-photos", "s3-compatible",
                                  R"({"type":"s3-compatible","endpoint":")" + server.endpoint() +
                                      R"(","bucket":"photos","prefix":"lib","region":"us-east-1"})",
                                  secret);
  auto scanned = scan_remote(library, "s3-photos");
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(*scanned, 2u);
  EXPECT_EQ(drain(), std::vector<std::string>{});
  // Paths are stored relative to the configured prefix: the object lib/2024/a.jpg becomes
  // 2024/a.jpg.
  EXPECT_EQ(files_of(library), "2024/a.jpg:hashed,2024/trip/b.jpg:hashed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM asset_sources WHERE library_id = $1", {library}), 2);
  EXPECT_TRUE(fs::is_regular_file(mirror(library) / "2024/trip/b.jpg"));
  EXPECT_FALSE(fs::exists(mirror(library) / "notes.txt"));
  // The follow-up job gets the mirror folder as its root, because the label in root_path is not a
  // place on disk.
  EXPECT_EQ(text_of("SELECT payload->>'rootPath' AS v FROM jobs WHERE kind = 'observe_media_pairs'"),
            mirror(library).string());

  // A second pass reuses every copy; an object gone from the store leaves the
  // mirror and its file turns missing.
  const auto before = fs::last_write_time(mirror(library) / "2024/a.jpg");
  // Emptying the table means the count of hash jobs below sees only what the second scan queued.
  sql("DELETE FROM jobs");
  ASSERT_TRUE(scan_remote(library, "s3-photos"));
  EXPECT_EQ(fs::last_write_time(mirror(library) / "2024/a.jpg"), before);
  EXPECT_EQ(count("SELECT count(*) AS n FROM jobs WHERE kind = 'hash_asset'"), 0);
  // The object is deleted by its full key, prefix included, while the catalog and the mirror know
  // it as 2024/trip/b.jpg.
  library::testing::run_python(
      "import sys, botocore.session\n"
      "s = botocore.session.get_session().create_client('s3', endpoint_url=sys.argv[1], region_name='us-east-1',"
      " aws_access_key_id='S3RVER', aws_secret_access_key='S3RVER')\n"
      "s.delete_object(Bucket='photos', Key='lib/2024/trip/b.jpg')\n",
      {server.endpoint()});
  ASSERT_TRUE(scan_remote(library, "s3-photos"));
  EXPECT_FALSE(fs::exists(mirror(library) / "2024/trip/b.jpg"));
  // The row of the vanished object stays in the catalog with a new state; only the mirrored copy
  // is deleted.
  EXPECT_EQ(files_of(library), "2024/a.jpg:hashed,2024/trip/b.jpg:missing");
}

TEST_F(RemoteScanTest, AWebDavSourceIsMirroredAndIngestedLikeAFolder) {
  WebDavServer server;
  // Files are written straight into the folder the server serves, so no upload is needed. The
  // "root" in the config plays the part of the S3 prefix: photos/2024/c.jpg is listed as
  // 2024/c.jpg.
  library::testing::write_file(server.folder() / "photos" / "2024" / "c.jpg", jpeg_bytes("green"));
  library::testing::write_file(server.folder() / "photos" / "d.jpg", jpeg_bytes("yellow"));
  library::testing::write_file(server.folder() / "photos" / "d.xmp", "<x/>");
  library::StoredCredential secret;
  secret.username = WebDavServer::kUser;
  secret.password = WebDavServer::kPassword;
  const auto library = add_remote("dav-photos", "webdav",
                                  R"({"type":"webdav","endpoint":")" + server.endpoint() + R"(","root":"photos"})",
                                  secret);
  auto scanned = scan_remote(library, "dav-photos");
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_EQ(files_of(library), "2024/c.jpg:hashed,d.jpg:hashed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM assets a JOIN asset_sources s ON s.asset_id = a.asset_id WHERE "
                  "s.library_id = $1",
                  {library}),
            2);
  // The mirrored copy carries the store's modification time, so a later pass
  // recognises it unchanged.
  EXPECT_EQ(fs::file_size(mirror(library) / "d.jpg"), fs::file_size(server.folder() / "photos" / "d.jpg"));
}

TEST_F(RemoteScanTest, AStoreThatRefusesTheCredentialsFailsTheScan) {
  S3Server server;
  // Saving the wrong keys succeeds, so the refusal can only appear once the scan talks to the
  // server.
  library::StoredCredential secret;
  secret.access_key_id = "NOBODY";
  secret.secret_access_key = "wrong";
  const auto library = add_remote("s3-denied", "s3-compatible",
                                  R"({"type":"s3-compatible","endpoint":")" + server.endpoint() +
                                      R"(","bucket":"photos","prefix":"lib","region":"us-east-1"})",
                                  secret);
  auto scanned = scan_remote(library, "s3-denied");
  ASSERT_FALSE(scanned);
  EXPECT_FALSE(scanned.error().message().empty());
  // A refused scan must leave no file rows behind, otherwise the library would look partly filled.
  EXPECT_EQ(count("SELECT count(*) AS n FROM library_files WHERE library_id = $1", {library}), 0);
}

TEST(RemoteMirror, MediaFilterAndPrune) {
  // The extension is matched without regard to case, and folders in front of the name do not
  // matter.
  for (const char* media : {"a.JPG", "x/y.heic", "v.webm", "r.dng"}) EXPECT_TRUE(is_remote_media_file(media)) << media;
  // A bare ".jpg" is a name without an extension, "jpg" has no dot, and in "a.jpeg.partial" only
  // the last extension counts.
  for (const char* other : {"a.xmp", "notes.txt", ".jpg", "jpg", "a.jpeg.partial"}) {
    EXPECT_FALSE(is_remote_media_file(other)) << other;
  }
  const auto root = fs::temp_directory_path() / ("mirror-" + Uuid::random_v4().to_string());
  fs::create_directories(root / "2024");
  for (const char* name : {"2024/keep.jpg", "2024/gone.jpg", "2024/a.stage-1.partial", "old.txt"}) {
    std::ofstream(root / name) << "x";
  }
  // Only the listed path is to be kept, so gone.jpg and old.txt are deleted whatever their type.
  // The .partial file survives although it is not listed.
  prune_remote_mirror(root, {"2024/keep.jpg"});
  EXPECT_TRUE(fs::exists(root / "2024/keep.jpg"));
  EXPECT_TRUE(fs::exists(root / "2024/a.stage-1.partial"));
  EXPECT_FALSE(fs::exists(root / "2024/gone.jpg"));
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  // The checks above are EXPECT and not ASSERT, so the folder is removed even when one of them
  // fails.
  fs::remove_all(root);
}

}  // namespace
}  // namespace ambrisa::tessit::handlers::testing
