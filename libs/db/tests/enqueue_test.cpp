// Enqueue with de-duplication, the policy outcomes, space bootstrap and the
// per-space step of the open, on a migrated catalog.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::MigratedDatabase;

class Enqueue : public ::testing::Test {
 protected:
  void SetUp() override { space_ = Uuid::random_v4(); }

  void sql(const std::string& text, const Params& params = {}) {
    auto c = db_.pool().acquire();
    auto done = (*c)->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }
  std::int64_t count(const std::string& text, const Params& params = {}) {
    auto c = db_.pool().acquire();
    auto row = (*c)->query_one("SELECT count(*) AS n FROM " + text, params);
    if (!row) throw std::runtime_error(row.error().message());
    return *row->get<std::int64_t>("n");
  }

  MigratedDatabase db_;
  Uuid space_;
};

TEST_F(Enqueue, ConcurrentEnqueuesOfOneKeyLeaveOneActiveRow) {
  for (JobKind kind : {JobKind::HashAsset, JobKind::GenerateThumbnail}) {
    SCOPED_TRACE(job_kind_text(kind));
    std::vector<std::future<std::expected<Uuid, DbError>>> calls;
    for (int i = 0; i < 12; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        return enqueue_job(db_.pool(), space_, kind, "same-key", Json{R"({"assetId":"x"})"});
      }));
    }
    std::set<Uuid> ids;
    for (auto& call : calls) {
      auto id = call.get();
      ASSERT_TRUE(id) << id.error().message();
      ids.insert(*id);
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(count("jobs WHERE kind = $1 AND deduplication_key = 'same-key'", {job_kind_text(kind)}), 1);
  }
  EXPECT_EQ(count("spaces WHERE space_id = $1", {space_}), 1);
  EXPECT_EQ(count("zevir_libraries WHERE space_id = $1 AND is_system AND name = 'Library'", {space_}), 1);
}

TEST_F(Enqueue, PolicyOutcomes) {
  struct Case {
    const char* name;
    std::string stored_state;    // the earlier job's state ("" for none)
    std::string stored_payload;
    std::string payload;         // the new request
    bool allow_requeue;
    EnqueueOutcome outcome;
    bool same_id;                // the earlier job's id comes back
  };
  const std::string rev = R"({"sourceRevision":"s1","profileRevision":"p1"})";
  const std::vector<Case> cases = {
      {"nothing yet", "", "", rev, false, EnqueueOutcome::Inserted, false},
      {"active job", "queued", rev, rev, false, EnqueueOutcome::Existing, true},
      {"succeeded, same revisions", "succeeded", rev, rev, false, EnqueueOutcome::Existing, true},
      {"succeeded, new payload without revisions", "succeeded", rev, "{}", false, EnqueueOutcome::Existing, true},
      {"succeeded, other source revision", "succeeded", rev, R"({"sourceRevision":"s2"})", false,
       EnqueueOutcome::Inserted, false},
      {"succeeded, stored lacks the revision", "succeeded", "{}", R"({"sourceRevision":"s1"})", false,
       EnqueueOutcome::Inserted, false},
      {"succeeded, revision not a string is absent", "succeeded", R"({"sourceRevision":1})", R"({"sourceRevision":"1"})",
       false, EnqueueOutcome::Inserted, false},
      {"succeeded, forced", "succeeded", rev, R"({"sourceRevision":"s1","forceRegenerate":true})", false,
       EnqueueOutcome::Inserted, false},
      {"succeeded, force as a string is no force", "succeeded", rev, R"({"sourceRevision":"s1","forceRegenerate":"true"})",
       false, EnqueueOutcome::Existing, true},
      {"failed, matching", "failed", rev, rev, false, EnqueueOutcome::ExistingFailed, true},
      {"failed, requeue allowed", "failed", rev, rev, true, EnqueueOutcome::Inserted, false},
      {"canceled, matching", "canceled", rev, rev, false, EnqueueOutcome::ExistingStopped, true},
      {"paused, other revisions", "paused", rev, R"({"profileRevision":"p2"})", false, EnqueueOutcome::Inserted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key ") + c.name;
    std::optional<Uuid> earlier;
    if (!c.stored_state.empty()) {
      auto first = enqueue_job_with_policy(db_.pool(), space_, JobKind::GenerateThumbnail, key, Json{c.stored_payload}, true);
      ASSERT_TRUE(first) << first.error().message();
      earlier = first->second;
      sql("UPDATE jobs SET state = $2 WHERE job_id = $1", {*earlier, c.stored_state});
    }
    auto result = enqueue_job_with_policy(db_.pool(), space_, JobKind::GenerateThumbnail, key, Json{c.payload},
                                          c.allow_requeue);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->first, c.outcome);
    EXPECT_EQ(earlier && result->second == *earlier, c.same_id);
    EXPECT_EQ(count("jobs WHERE job_id = $1", {result->second}), 1);
  }
}

// Earlier jobs of several states for one key: the first lookup that answers
// decides (active, then succeeded, then stopped), and a stopped job of other
// revisions lets the insert through.
TEST_F(Enqueue, PolicyLooksUpActiveThenSucceededThenStopped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> earlier;  // (state, payload), oldest first
    std::string payload;
    EnqueueOutcome outcome;
    int reused;  // index into `earlier` of the job that comes back, -1 for a new one
  };
  const std::string s1 = R"({"sourceRevision":"s1"})";
  const std::string s2 = R"({"sourceRevision":"s2"})";
  const std::vector<Case> cases = {
      {"active before a matching succeeded job", {{"succeeded", s1}, {"running", s2}}, s1, EnqueueOutcome::Existing, 1},
      {"matching succeeded before a matching failed job", {{"failed", s1}, {"succeeded", s1}}, s1,
       EnqueueOutcome::Existing, 1},
      {"other succeeded, then a matching failed job", {{"failed", s1}, {"succeeded", s2}}, s1,
       EnqueueOutcome::ExistingFailed, 0},
      {"other succeeded, then a matching paused job", {{"paused", s1}, {"succeeded", s2}}, s1,
       EnqueueOutcome::ExistingStopped, 0},
      {"forced past succeeded, then a matching canceled job", {{"canceled", s1}, {"succeeded", s1}},
       R"({"sourceRevision":"s1","forceRegenerate":true})", EnqueueOutcome::ExistingStopped, 0},
      {"other succeeded and other failed", {{"failed", s2}, {"succeeded", s2}}, s1, EnqueueOutcome::Inserted, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key ") + c.name;
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < c.earlier.size(); ++i) {
      const auto& [state, payload] = c.earlier[i];
      const Uuid id = Uuid::random_v4();
      sql("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_});
      sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload, state, lease_owner, lease_expires_at, "
          "updated_at) VALUES ($1, $2, 'generate_thumbnail', $3, $4, $5, CASE WHEN $5 = 'running' THEN $1 END, "
          "CASE WHEN $5 = 'running' THEN now() + interval '1 minute' END, now() + make_interval(secs => $6))",
          {id, space_, key, Json{payload}, state, static_cast<double>(i)});
      ids.push_back(id);
    }
    auto result = enqueue_job_with_policy(db_.pool(), space_, JobKind::GenerateThumbnail, key, Json{c.payload}, false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->first, c.outcome);
    if (c.reused >= 0) {
      EXPECT_EQ(result->second, ids[static_cast<std::size_t>(c.reused)]);
    } else {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), result->second), 0);
      EXPECT_EQ(count("jobs WHERE job_id = $1 AND state = 'queued'", {result->second}), 1);
    }
  }
}

TEST_F(Enqueue, OnlyTheNewestSucceededJobIsCompared) {
  const std::string key = "k";
  for (const char* revision : {"old", "new"}) {
    auto id = enqueue_job(db_.pool(), space_, JobKind::GenerateThumbnail, key,
                          Json{std::string(R"({"sourceRevision":")") + revision + "\"}"});
    ASSERT_TRUE(id);
    sql("UPDATE jobs SET state = 'succeeded', updated_at = now() + make_interval(secs => $2) WHERE job_id = $1",
        {*id, revision == std::string("old") ? 1.0 : 2.0});
  }
  auto again = enqueue_job_with_policy(db_.pool(), space_, JobKind::GenerateThumbnail, key,
                                       Json{R"({"sourceRevision":"old"})"}, false);
  EXPECT_EQ(again->first, EnqueueOutcome::Inserted);
}

TEST_F(Enqueue, PlainKindsInsertAgainAfterSuccess) {
  auto first = enqueue_job(db_.pool(), space_, JobKind::ImportScan, "scan", Json{"{}"});
  sql("UPDATE jobs SET state = 'succeeded' WHERE job_id = $1", {*first});
  auto second = enqueue_job(db_.pool(), space_, JobKind::ImportScan, "scan", Json{"{}"});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(Enqueue, BackfillSetFormSkipsWhatThePolicyReuses) {
  ASSERT_TRUE(ensure_space(db_.pool(), space_));
  auto c = db_.pool().acquire();
  const auto job = [](std::string key, std::string payload) { return BackfillJob{Uuid::random_v4(), std::move(key), Json{std::move(payload)}}; };
  auto first = enqueue_backfill_jobs(**c, space_, JobKind::AnalyzeOcrAsset,
                                     {job("a", R"({"sourceRevision":"1"})"), job("b", "{}"), job("c", "{}")});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 3u);
  sql("UPDATE jobs SET state = 'succeeded' WHERE deduplication_key = 'a'");
  sql("UPDATE jobs SET state = 'failed' WHERE deduplication_key = 'b'");
  auto second = enqueue_backfill_jobs(**c, space_, JobKind::AnalyzeOcrAsset,
                                      {job("a", R"({"sourceRevision":"1"})"),  // succeeded twin: skipped
                                       job("b", R"({"sourceRevision":"2"})"),  // failed twin, other revision: inserted
                                       job("c", "{}"),                         // active twin: skipped
                                       job("d", "{}")});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 2u);
  auto forced = enqueue_backfill_jobs(**c, space_, JobKind::AnalyzeOcrAsset,
                                      {job("a", R"({"sourceRevision":"1","forceRegenerate":"true"})")});
  EXPECT_EQ(forced->size(), 1u);
}

TEST_F(Enqueue, EnsureSpaceIsIdempotentAndOpenGivesEverySpaceOneSystemLibrary) {
  auto first = ensure_space(db_.pool(), space_);
  auto second = ensure_space(db_.pool(), space_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  // Spaces created without their library (as an older program left them), a
  // source, an asset of it and phones: the open's per-space step fills them in.
  std::vector<Uuid> spaces = {Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4()};
  for (const Uuid& s : spaces) sql("INSERT INTO spaces (space_id) VALUES ($1)", {s});
  const Uuid source = Uuid::random_v4();
  const Uuid asset = Uuid::random_v4();
  const std::string blob(64, 'c');
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')", {source, spaces[0]});
  sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {blob});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, 'image', now())",
      {asset, spaces[0], blob});
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, 'a.jpg', 1, 1)",
      {source});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, 'a.jpg', $2)", {source, asset});
  const Uuid phone = Uuid::random_v4();
  const Uuid revoked = Uuid::random_v4();
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, revoked_at) "
      "VALUES ($1, $3, 'Phone', 'ios', '1', sha256('a'), NULL), ($2, $3, 'Old', 'android', '1', sha256('b'), now())",
      {phone, revoked, spaces[0]});

  for (int open = 0; open < 2; ++open) {
    auto pool = open_database(db_.url());
    ASSERT_TRUE(pool) << pool.error().message();
  }
  for (const Uuid& s : spaces) {
    EXPECT_EQ(count("zevir_libraries WHERE space_id = $1 AND is_system", {s}), 1);
  }
  EXPECT_EQ(count("library_source_bindings WHERE source_id = $1", {source}), 1);
  EXPECT_EQ(count("library_asset_memberships WHERE asset_id = $1", {asset}), 1);
  EXPECT_EQ(count("device_library_grants WHERE device_id = $1 AND is_default_upload_target", {phone}), 1);
  EXPECT_EQ(count("device_library_grants WHERE device_id = $1", {revoked}), 0);
}

TEST_F(Enqueue, ConcurrentSystemLibraryCallsCreateOne) {
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
  std::vector<std::future<std::expected<Uuid, DbError>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return ensure_system_library(db_.pool(), space_); }));
  }
  std::set<Uuid> ids;
  for (auto& call : calls) {
    auto id = call.get();
    ASSERT_TRUE(id) << id.error().message();
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 1u);
}

// Producers ensure the space on their own connection and, once it is done
// there, only check what ensure_space would add. Whatever goes missing later
// is still put back by the next enqueue, as ensure_space itself would.
TEST_F(Enqueue, LaterEnqueuesStillAddWhatEnsureSpaceWould) {
  PoolOptions one;
  one.max_connections = 1;  // every call below runs on the same connection
  auto pool = Pool::create(db_.url(), one);
  ASSERT_TRUE(pool);
  int key = 0;
  const auto enqueue = [&](JobKind kind) {
    auto id = enqueue_job(*pool, space_, kind, "k" + std::to_string(++key), Json{"{}"});
    ASSERT_TRUE(id) << id.error().message();
  };
  const auto system_library = [&] {
    auto c = db_.pool().acquire();
    auto row = (*c)->query_one("SELECT library_id FROM zevir_libraries WHERE space_id = $1 AND is_system", {space_});
    if (!row) throw std::runtime_error(row.error().message());
    return *row->get<Uuid>("library_id");
  };
  enqueue(JobKind::HashAsset);
  EXPECT_EQ(count("zevir_libraries WHERE space_id = $1 AND is_system", {space_}), 1);

  // A phone paired since: its default upload grant comes with the next job, of
  // either entry.
  for (JobKind kind : {JobKind::HashAsset, JobKind::GenerateThumbnail}) {
    SCOPED_TRACE(job_kind_text(kind));
    const Uuid phone = Uuid::random_v4();
    sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) "
        "VALUES ($1, $2, 'Phone', 'ios', '1', sha256($3::text::bytea))",
        {phone, space_, phone.to_string()});
    enqueue(kind);
    EXPECT_EQ(count("device_library_grants WHERE device_id = $1 AND library_id = $2 AND is_default_upload_target",
                    {phone, system_library()}),
              1);
  }
  // A phone with a plain grant on the system library and none by default is
  // left as ensure_space leaves it; a revoked phone gets nothing.
  const Uuid plain = Uuid::random_v4();
  const Uuid revoked = Uuid::random_v4();
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, revoked_at) "
      "VALUES ($1, $3, 'Plain', 'ios', '1', sha256('p'), NULL), ($2, $3, 'Old', 'ios', '1', sha256('r'), now())",
      {plain, revoked, space_});
  sql("INSERT INTO device_library_grants (space_id, device_id, library_id) VALUES ($1, $2, $3)",
      {space_, plain, system_library()});
  enqueue(JobKind::HashAsset);
  EXPECT_EQ(count("device_library_grants WHERE device_id = $1 AND is_default_upload_target", {plain}), 0);
  EXPECT_EQ(count("device_library_grants WHERE device_id = $1", {revoked}), 0);

  // The system library removed behind the producer's back comes back.
  sql("DELETE FROM zevir_libraries WHERE space_id = $1", {space_});
  enqueue(JobKind::ImportScan);
  EXPECT_EQ(count("zevir_libraries WHERE space_id = $1 AND is_system AND name = 'Library'", {space_}), 1);
  EXPECT_EQ(count("jobs WHERE space_id = $1", {space_}), key);
}

// A connection that has not ensured the space yet tops up the memberships of
// the bound sources' assets, as ensure_space does.
TEST_F(Enqueue, FirstEnqueueOnAConnectionTopsUpMemberships) {
  ASSERT_TRUE(ensure_space(db_.pool(), space_));
  const Uuid source = Uuid::random_v4();
  const Uuid asset = Uuid::random_v4();
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/photos')", {source, space_});
  sql("INSERT INTO library_source_bindings (space_id, library_id, source_id) "
      "SELECT $1, library_id, $2 FROM zevir_libraries WHERE space_id = $1 AND is_system",
      {space_, source});
  sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {std::string(64, 'd')});
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, $3, 'image', now())",
      {asset, space_, std::string(64, 'd')});
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "VALUES ($1, 'a.jpg', 1, 1)",
      {source});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, 'a.jpg', $2)", {source, asset});
  sql("DELETE FROM library_asset_memberships WHERE asset_id = $1", {asset});  // as an older program left it
  auto fresh = Pool::create(db_.url());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(enqueue_job(*fresh, space_, JobKind::HashAsset, "k", Json{"{}"}));
  EXPECT_EQ(count("library_asset_memberships WHERE asset_id = $1", {asset}), 1);
}

TEST_F(Enqueue, ManyProducersOnANewSpaceMakeOneSystemLibrary) {
  std::vector<std::future<std::expected<Uuid, DbError>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return enqueue_job(db_.pool(), space_, i % 2 ? JobKind::HashAsset : JobKind::GenerateThumbnail,
                         "p" + std::to_string(i), Json{"{}"});
    }));
  }
  for (auto& call : calls) {
    auto id = call.get();
    ASSERT_TRUE(id) << id.error().message();
  }
  EXPECT_EQ(count("zevir_libraries WHERE space_id = $1 AND is_system", {space_}), 1);
  EXPECT_EQ(count("jobs WHERE space_id = $1", {space_}), 16);
}

}  // namespace
