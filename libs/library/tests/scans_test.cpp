#include <gtest/gtest.h>

#include "ambrisa/library/jobs.hpp"
#include "ambrisa/library/scans.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::library {
namespace {

using namespace std::chrono_literals;
using platform::Uuid;
using ScanTest = testing::CatalogTest;
namespace fs = std::filesystem;

TEST(DueForRescan, QuietChangesOrTheNextDueInstant) {
  const Uuid id = Uuid::random_v4();
  const Uuid other = Uuid::random_v4();
  const SteadyInstant now = SteadyInstant{} + 10'000s;
  struct Case {
    std::string name;
    std::optional<SteadyInstant> mark;
    SteadyInstant next_due;
    bool due;
  };
  const std::vector<Case> cases{
      {"mark exactly 2 s old", now - 2s, now + 1000s, true},
      {"mark 1.999999999 s old", now - 1999999999ns, now + 1000s, false},
      {"young mark, next due reached", now - 1s, now, true},
      {"no mark, next due now", std::nullopt, now, true},
      {"no mark, next due in 1 ns", std::nullopt, now + 1ns, false},
      {"mark after now", now + 5s, now + 1000s, false},
  };
  for (const auto& c : cases) {
    std::map<Uuid, SteadyInstant> marks{{other, now - 100s}};
    if (c.mark) marks[id] = *c.mark;
    EXPECT_EQ(due_for_rescan(id, c.next_due, marks, 2s, now).has_value(), c.due) << c.name;
  }
}

std::string shown(const std::expected<ImportScanQueued, LibraryError>& r) {
  return r ? "queued" : "error: " + r.error().message();
}

std::string availability(testing::CatalogTest& t, const Uuid& library) {
  auto conn = t.database.pool().acquire();
  auto row = (*conn)->query_one(
      "SELECT availability, coalesce(last_error, '') AS last_error FROM managed_libraries WHERE library_id = $1",
      {library});
  return *row->get<std::string>("availability") + "/" + *row->get<std::string>("last_error");
}

TEST_F(ScanTest, RescanRecordsAvailabilityAndEnqueuesOnce) {
  auto root = dir.path() / "photos";
  fs::create_directories(root);
  Uuid library = add_library(root.string());
  Uuid other = add_library((dir.path() / "other").string());
  fs::create_directories(dir.path() / "other");
  auto ctx = context();
  sql("UPDATE managed_libraries SET availability = 'offline', last_error = 'x' WHERE library_id = $1", {library});

  auto first = rescan_library_source(ctx, space, library);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(availability(*this, library), "online/");
  auto second = rescan_library_source(ctx, space, library);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->scan_job_id, first->scan_job_id);
  EXPECT_NE(second->scan_id, first->scan_id);
  auto third = rescan_library_source(ctx, space, other);
  ASSERT_TRUE(third);
  EXPECT_NE(third->scan_job_id, first->scan_job_id);
  EXPECT_EQ(import_scan_queued_json(*first), R"({"libraryId":")" + library.to_string() + R"(","scanId":")" +
                                                 first->scan_id.to_string() + R"(","scanJobId":")" +
                                                 first->scan_job_id.to_string() + R"("})");
  auto running = jobs::import_scan_running(database.pool(), space, library);
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);

  auto conn = database.pool().acquire();
  auto job = (*conn)->query_one("SELECT kind, deduplication_key, payload::text AS payload FROM jobs WHERE job_id = $1",
                                {first->scan_job_id});
  ASSERT_TRUE(job);
  EXPECT_EQ(*job->get<std::string>("kind"), "import_scan");
  EXPECT_EQ(*job->get<std::string>("deduplication_key"), "library:" + library.to_string() + ":scan");
  auto payload = nlohmann::json::parse(*job->get<std::string>("payload"));
  EXPECT_EQ(payload["rootPath"], root.string());
  EXPECT_EQ(payload["scanId"], first->scan_id.to_string());

  // A root replaced by a file is offline; nothing is enqueued.
  fs::remove_all(dir.path() / "other");
  testing::write_file(dir.path() / "other", "not a folder");
  sql("DELETE FROM jobs");
  EXPECT_EQ(shown(rescan_library_source(ctx, space, other)),
            "error: managed library source is offline: " + other.to_string());
  EXPECT_EQ(availability(*this, other), "offline/Source is not currently reachable");
  EXPECT_FALSE(*jobs::import_scan_running(database.pool(), space, other));

  Uuid nobody = Uuid::random_v4();
  EXPECT_EQ(shown(rescan_library_source(ctx, space, nobody)),
            "error: managed library source was not found: " + nobody.to_string());
}

TEST_F(ScanTest, RemoteRescanWithoutCredentialsLeavesTheRow) {
  Uuid dav = add_library("dav", "webdav", R"({"type":"webdav","endpoint":"http://127.0.0.1:9","root":"p"})", "dav-1");
  sql("UPDATE managed_libraries SET availability = 'unknown' WHERE library_id = $1", {dav});
  EXPECT_EQ(shown(rescan_library_source(context(), space, dav)), "error: provider credentials are unavailable");
  EXPECT_EQ(availability(*this, dav), "unknown/");
}

TEST_F(ScanTest, RemoteRescanOfAnS3Source) {
  testing::S3Server server;
  server.put_bytes("lib/a.jpg", "a");
  std::string config = R"({"type":"s3-compatible","endpoint":")" + server.endpoint() + R"(","bucket":"photos","prefix":"%"})";
  auto with_prefix = [&](const std::string& prefix) {
    std::string c = config;
    c.replace(c.find('%'), 1, prefix);
    return c;
  };
  auto store = std::make_shared<CredentialStore>(dir.path() / "credentials.json", dir.path() / "keys");
  StoredCredential secret;
  secret.access_key_id = testing::S3Server::kAccessKey;
  secret.secret_access_key = testing::S3Server::kSecretKey;
  ASSERT_TRUE(store->put_credential("s3-1", secret));
  Uuid online = add_library("s3-a", "s3-compatible", with_prefix("lib"), "s3-1");
  Uuid empty = add_library("s3-b", "s3-compatible", with_prefix("nothing-here"), "s3-1");
  auto ctx = context(store);
  EXPECT_EQ(shown(rescan_library_source(ctx, space, online)), "queued");
  // The message names the source by its identifier, not by its root.
  EXPECT_EQ(shown(rescan_library_source(ctx, space, empty)),
            "error: managed library source is offline: " + empty.to_string());
  EXPECT_EQ(availability(*this, empty), "offline/Source is not currently reachable");
}

}  // namespace
}  // namespace ambrisa::library
