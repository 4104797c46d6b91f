/*
 * Runs original lookup and the source readiness probe against a real catalog database, with local
 * files in a temporary directory and remote objects on an S3 test server. Each case first writes
 * files and rows, then asks for the original, and several change a row by SQL or delete files
 * between calls so that the same asset gives another answer. The order of steps therefore matters:
 * a later check often depends on the damage done just before it. The lookup tests reduce each
 * result to one string, so a path, an empty answer and an error can be compared in the same way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/library/readiness.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::library {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using testing::mtime_nanos;
using OriginalTest = testing::CatalogTest;

// The error branch must come first, because dereferencing an expected that holds an error is
// undefined. "none" means the call succeeded but found no source to open, which is different from
// a failure.
std::string outcome(const std::expected<std::optional<ResolvedOriginal>, LibraryError>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return (*r)->path.string();
}

TEST_F(OriginalTest, LocalFilesMustMatchTheirRecord) {
  auto ctx = context();
  // The deltas are added to the true size and modification time before they are recorded. "size
  // one over" thus records 5 bytes for a file that has 4.
  struct Case {
    std::string name;
    std::int64_t length_delta;
    std::int64_t nanos_delta;
  };
  const std::vector<Case> cases{{"exact", 0, 0}, {"size one over", 1, 0}, {"size one under", -1, 0},
                                {"time one later", 0, 1}, {"time one earlier", 0, -1}};
  // Each case gets its own root directory, library and asset, so rows left by one case cannot
  // supply a candidate to the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    fs::path root = dir.path() / ("root" + std::to_string(i));
    testing::write_file(root / "2024" / "a.jpg", "aaaa");
    testing::write_file(root / "2024" / "b.jpg", "bbbbb");
    // The expected paths are canonical because the resolver returns resolved paths, and a
    // temporary directory may itself lie behind a symlink. fs::canonical needs an existing file,
    // so it runs after the writes.
    fs::path a = fs::canonical(root / "2024" / "a.jpg");
    fs::path b = fs::canonical(root / "2024" / "b.jpg");
    Uuid library = add_library(root.string());
    Uuid asset = add_asset(testing::sha256_hex(c.name));
    add_source(asset, library, "2024/a.jpg", 4 + c.length_delta, mtime_nanos(a) + c.nanos_delta);
    // This second source is recorded correctly in all cases. When a.jpg does not match its record,
    // the lookup must move on to it instead of failing.
    add_source(asset, library, "2024/b.jpg", 5, mtime_nanos(b));
    const bool exact = c.length_delta == 0 && c.nanos_delta == 0;
    auto found = resolve_original_source(ctx, asset);
    EXPECT_EQ(outcome(found), exact ? a.string() : b.string()) << c.name;
    if (exact) {
      EXPECT_EQ((*found)->byte_length, 4u);
      EXPECT_EQ((*found)->library_id, library);
      EXPECT_EQ((*found)->mime_type, "image/jpeg");
      EXPECT_EQ((*found)->relative_path, "2024/a.jpg");
      continue;
    }
    // Without the matching second candidate the changed file is named.
    sql("UPDATE library_files SET observed_byte_length = 6 WHERE library_id = $1 AND relative_path = '2024/b.jpg'",
        {library});
    // Now both candidates disagree with their records, b.jpg because its 5 bytes are recorded as
    // 6. The error names the later one.
    EXPECT_EQ(outcome(resolve_original_source(ctx, asset)),
              "error: asset source changed before the watcher rescan completed: " + b.string())
        << c.name;
    // With b.jpg unlinked, a.jpg is the only candidate left, so the same error now names it.
    sql("DELETE FROM asset_sources WHERE library_id = $1 AND relative_path = '2024/b.jpg'", {library});
    EXPECT_EQ(outcome(resolve_original_source(ctx, asset)),
              "error: asset source changed before the watcher rescan completed: " + a.string())
        << c.name;
  }
  // An unknown asset id is an empty answer, not an error.
  EXPECT_EQ(outcome(resolve_original_source(ctx, Uuid::random_v4())), "none");
}

TEST_F(OriginalTest, MissingTrashedEscapedAndOfflineSources) {
  fs::path root = dir.path() / "photos";
  testing::write_file(root / "a.jpg", "aaaa");
  testing::write_file(dir.path() / "outside.jpg", "oooo");
  fs::create_symlink(dir.path() / "outside.jpg", root / "link.jpg");
  Uuid library = add_library(root.string());
  auto ctx = context();

  Uuid missing = add_asset(testing::sha256_hex("missing"));
  // The file exists and matches in size and time, so only the last argument can keep it from being
  // found.
  add_source(missing, library, "a.jpg", 4, mtime_nanos(root / "a.jpg"), "missing");
  EXPECT_EQ(outcome(resolve_original_source(ctx, missing)), "none");

  Uuid escaped = add_asset(testing::sha256_hex("escaped"));
  // Size and time are taken from the link's target and do match. The refusal can therefore only
  // come from the link leading out of the root.
  add_source(escaped, library, "link.jpg", 4, mtime_nanos(dir.path() / "outside.jpg"));
  EXPECT_EQ(outcome(resolve_original_source(ctx, escaped)),
            "error: asset source path escaped its managed root: link.jpg");

  // A trashed asset has no candidates, but the backup's own list still opens it.
  Uuid trashed = add_asset(testing::sha256_hex("trashed"));
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, 'b.jpg', 4, $2)",
      {library, mtime_nanos(root / "a.jpg")});
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  EXPECT_EQ(outcome(resolve_original_source(ctx, trashed)), "none");
  catalog::OriginalSourceCandidate backup{root.string(), "a.jpg", "image/jpeg", "h", 4, mtime_nanos(root / "a.jpg")};
  EXPECT_EQ(outcome(open_original_source({backup}, ctx, trashed)), fs::canonical(root / "a.jpg").string());
  // A root that no library of the space has is passed over; a bad path too.
  catalog::OriginalSourceCandidate stranger{"/elsewhere", "a.jpg", "image/jpeg", "h", 4, 0};
  // Without the rule on path forms this would lead to the existing a.jpg. The recorded time of 0
  // would then give a "changed" error, so the answer "none" shows that the path is dropped before
  // any file is compared.
  catalog::OriginalSourceCandidate bad_path{root.string(), "x/../a.jpg", "image/jpeg", "h", 4, 0};
  EXPECT_EQ(outcome(open_original_source({stranger, bad_path}, ctx, trashed)), "none");

  // A disconnected root fails the whole call.
  fs::remove_all(root);
  // Removing the root has to come last, since the earlier checks read files below it. The same
  // candidate opened successfully before, so the error is due to the root alone.
  EXPECT_EQ(outcome(open_original_source({backup}, ctx, trashed)), "error: source is offline: " + root.string());
}

TEST_F(OriginalTest, RemoteOriginalComesFromTheVerifiedCache) {
  testing::S3Server server;
  const std::string bytes = testing::pattern_bytes(100'000, 7);
  server.put_bytes("lib/2024/r.jpg", bytes);
  auto store = std::make_shared<CredentialStore>(dir.path() / "credentials.json", dir.path() / "keys");
  StoredCredential secret;
  secret.access_key_id = testing::S3Server::kAccessKey;
  secret.secret_access_key = testing::S3Server::kSecretKey;
  ASSERT_TRUE(store->put_credential("s3/main", secret));
  // The prefix "lib" and the relative path "2024/r.jpg" together form the key "lib/2024/r.jpg"
  // that was uploaded above. The last argument must equal the name under which the credential was
  // stored.
  Uuid library = add_library("s3://photos", "s3-compatible",
                             R"({"type":"s3-compatible","endpoint":")" + server.endpoint() +
                                 R"(","bucket":"photos","prefix":"lib"})",
                             "s3/main");
  // The asset carries the real digest of the uploaded bytes, whereas the local cases hash only a
  // case name.
  Uuid asset = add_asset(testing::sha256_hex(bytes));
  // The recorded time is 0 and the source still opens, so a remote copy is not held to its
  // modification time.
  add_source(asset, library, "2024/r.jpg", static_cast<std::int64_t>(bytes.size()), 0);
  auto ctx = context(store);
  auto found = resolve_original_source(ctx, asset);
  ASSERT_TRUE(found && *found) << outcome(found);
  // The cache is laid out by library id and relative path; the bucket prefix does not appear in
  // it.
  EXPECT_EQ((*found)->path, dir.path() / "cache" / "remote-sources" / library.to_string() / "2024" / "r.jpg");
  EXPECT_EQ((*found)->byte_length, bytes.size());

  // Without stored credentials the source cannot be opened.
  EXPECT_EQ(outcome(resolve_original_source(context(), asset)), "error: provider credentials are unavailable");
  // A negative recorded length never matches a remote copy.
  sql("ALTER TABLE library_files DROP CONSTRAINT library_files_byte_length_nonnegative");
  // The constraint has to be dropped first, or the database would reject the -1. The error then
  // names the cached path, not the remote key.
  sql("UPDATE library_files SET observed_byte_length = -1 WHERE library_id = $1", {library});
  EXPECT_EQ(outcome(resolve_original_source(ctx, asset)),
            "error: asset source changed before the watcher rescan completed: " + (*found)->path.string());
}

TEST_F(OriginalTest, ReadinessProbe) {
  fs::path root = dir.path() / "photos";
  fs::create_directories(root);
  Uuid online = add_library(root.string());
  // This directory is never created, which is what makes the source offline.
  Uuid gone = add_library((dir.path() / "gone").string());
  Uuid sftp = add_library("sftp://host", "sftp", R"({"type":"sftp","host":"h","port":22})");
  // The row names a credential, but the context below is built without a store, so it cannot be
  // looked up.
  Uuid dav = add_library("dav", "webdav", R"({"type":"webdav","endpoint":"https://dav.example","root":"p"})", "dav-1");
  Uuid bad = add_library("dav2", "webdav", R"({"type":"webdav","endpoint":"ftp://dav.example","root":"p"})");
  auto ctx = context();
  struct Case {
    Uuid id;
    std::string json;
  };
  auto caps = std::string(
      R"("capabilities":{"rangedReads":true,"immutableReplicaVerification":true,"resumableReads":true,"streamingWrites":true,"delete":true})");
  const std::vector<Case> cases{
      {online, R"({"sourceId":")" + online.to_string() + R"(","providerKind":"filesystem",)" + caps +
                   R"(,"availability":"online","ready":true,"error":null})"},
      {gone, R"({"sourceId":")" + gone.to_string() + R"(","providerKind":"filesystem",)" + caps +
                 R"(,"availability":"offline","ready":false,"error":"Source is not currently reachable"})"},
      {sftp, R"({"sourceId":")" + sftp.to_string() + R"(","providerKind":"sftp",)" + caps +
                 R"(,"availability":"unavailable","ready":false,"error":"provider credentials or feature pack are unavailable"})"},
      {dav, R"({"sourceId":")" + dav.to_string() + R"(","providerKind":"webdav",)" + caps +
                R"(,"availability":"unavailable","ready":false,"error":"provider credentials or feature pack are unavailable"})"},
  };
  for (const auto& c : cases) {
    // An unreachable source is still a successful probe; its state is in the value. The whole JSON
    // text is compared, so field names, their order and the null error are all fixed here.
    auto r = probe_source_readiness(ctx, space, c.id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(source_readiness_json(*r), c.json);
  }
  // A refused configuration is also reported as a state. Only the start of the message is
  // compared, because the rest is the provider's own wording.
  auto invalid = probe_source_readiness(ctx, space, bad);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->availability, "invalid");
  EXPECT_TRUE(invalid->error->starts_with(
      "invalid WebDav provider configuration: provider rejected the configuration: "));
  Uuid nobody = Uuid::random_v4();
  EXPECT_EQ(probe_source_readiness(ctx, space, nobody).error().message(),
            "managed library source was not found: " + nobody.to_string());
  // Checks that the catalog accepts the same availability word and message that the probe gave for
  // this library.
  ASSERT_TRUE(catalog::set_library_availability(database.pool(), space, gone, "offline",
                                                std::string("Source is not currently reachable")));
}

}  // namespace
}  // namespace ambrisa::library
