// Builds a catalog of 100,000 visible assets in a database of its own, then
// times list_asset_page for the first page and the 200th page (keyset cursor)
// of the timeline and rating sorts, with one trivial predicate and with a
// 12-predicate "any" filter. Prints p50/p95 per case and the plan of each.

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace ambrisa::db;
using namespace ambrisa::db::catalog;
using Clock = std::chrono::steady_clock;

// Rebuilds a scratch database over an administrative connection, fills it, and times page reads by
// wall clock. main drops and creates the database, seed fills it and returns the id of the space
// passed to the page queries, and print_plan runs after the timed rounds so that its extra
// execution is not measured. Errors pass through check into fail, which ends the process at once,
// so a failed run leaves the database behind and the next run's first DROP clears it.
constexpr int kAssets = 100'000;
constexpr std::uint16_t kPageSize = 100;
constexpr int kDeepPage = 200;
constexpr int kRounds = 25;
constexpr const char* kDatabase = "ambrisa_bench_queries";

[[noreturn]] void fail(const std::string& what, const DbError& error) {
  std::fprintf(stderr, "bench queries: %s: %s\n", what.c_str(), error.message().c_str());
  std::exit(1);
}

// fail does not return, so the dereference is reached only with a value. Moving the value out lets
// T be a move-only type.
template <class T>
T check(std::expected<T, DbError> value, const std::string& what) {
  if (!value) fail(what, value.error());
  return std::move(*value);
}

std::string database_url(const std::string& server_url) {
  // The harness URL names the maintenance database: postgresql://user@/postgres?host=...
  auto at = server_url.find("/postgres?");
  if (at == std::string::npos) return server_url;
  // "/postgres" is 9 characters, so the tail starts at the question mark and the parameters
  // survive: user@/postgres?host=/tmp becomes user@/ambrisa_bench_queries?host=/tmp.
  return server_url.substr(0, at) + "/" + kDatabase + server_url.substr(at + 9);
}

void run(Connection& conn, const std::string& sql, const Params& params = {}) {
  check(conn.execute(sql, params), sql.substr(0, 60));
}

// The metadata, file and source rows are selected from assets, so the assets insert has to come
// before them.
Uuid seed(const Pool& pool) {
  auto conn = check(pool.acquire(), "acquire");
  Uuid space = Uuid::random_v4();
  Uuid source = Uuid::random_v4();
  run(*conn, "INSERT INTO spaces (space_id) VALUES ($1)", {space});
  run(*conn, "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench')",
      {source, space});
  const std::int32_t n = kAssets;
  // The hash expression must stay identical to the one in the assets insert, since both derive it
  // from i: the asset made from i = 7 refers to the SHA-256 of 'b7' written here.
  run(*conn, "INSERT INTO blobs (blob_hash) SELECT encode(sha256(('b' || i)::bytea), 'hex') FROM generate_series(1, $1) i",
      {n});
  // 5,000 distinct instants, so many assets share one; ratings 0..5.
  run(*conn,
      "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, rating, is_favorite) "
      "SELECT gen_random_uuid(), $1, encode(sha256(('b' || i)::bytea), 'hex'), CASE WHEN i % 20 = 0 THEN 'video' "
      "ELSE 'image' END, timestamptz '2015-01-01 00:00:00+00' + (i % 5000) * interval '17 hours', i % 6, i % 9 = 0 "
      "FROM generate_series(1, $2) i",
      {space, n});
  run(*conn,
      "INSERT INTO asset_metadata (asset_id, mime_type, camera_make, camera_model, iso) SELECT asset_id, "
      "'image/jpeg', CASE WHEN rating = 3 THEN 'Canon' ELSE 'Sony' END, 'Model ' || rating, 100 * (rating + 1) "
      "FROM assets WHERE space_id = $1",
      {space});
  // The asset id doubles as the path, which keeps paths distinct and lets the asset_sources insert
  // below rebuild the same path without a join.
  run(*conn,
      "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "SELECT $1, asset_id::text, 1, 1 FROM assets WHERE space_id = $2",
      {source, space});
  run(*conn,
      "INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, asset_id::text, asset_id FROM "
      "assets WHERE space_id = $2",
      {source, space});
  // Fresh statistics after the bulk load keep the planner from choosing plans by default guesses,
  // which would make the timings depend on when autovacuum gets there.
  if (auto analyzed = conn->execute_script("ANALYZE"); !analyzed) fail("analyze", analyzed.error());
  return space;
}

struct Case {
  std::string name;
  std::string sort;
  std::string mode;
  std::vector<SmartAlbumPredicate> predicates;
};

// The seed data decides how selective these are: ISO 100 to 200 covers ratings 0 and 1, and
// January 2016 holds 44 of the seeded instants, or 880 assets. seed fills no column for pick
// state, colour label, lens or location.
std::vector<SmartAlbumPredicate> twelve_any() {
  using namespace std::chrono;
  auto day = [](sys_days d) { return time_point_cast<microseconds>(sys_time<microseconds>(d)); };
  return {predicate::Favorite{true},
          predicate::RatingAtLeast{5},
          predicate::PickState{"picked"},
          predicate::ColorLabel{"red"},
          predicate::MediaKind{"video"},
          predicate::CameraMake{"canon"},
          predicate::CameraModel{"Model 2"},
          predicate::LensModel{"RF 50mm"},
          predicate::IsoRange{100, 200},
          predicate::CapturedBetween{day(2016y / 1 / 1), day(2016y / 2 / 1)},
          predicate::HasLocation{true},
          predicate::MetadataText{"nikon"}};
}

// Takes a copy because sorting would reorder the caller's samples, and needs at least one value.
// The index is truncated: with 25 rounds p50 reads index 12 and p95 reads 22 (0.95 * 24 = 22.8).
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// EXPLAIN ANALYZE really executes the query, with the same bound parameters, and returns one row
// per line of the plan.
void print_plan(const Pool& pool, const QueryBuilder& query) {
  auto conn = check(pool.acquire(), "acquire");
  auto rows = check(conn->query("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + query.sql(), query.params()), "explain");
  for (const Row& row : rows) std::printf("    %s\n", row.get<std::string>("QUERY PLAN").value_or("?").c_str());
}

}  // namespace

int main() {
  const char* server = std::getenv("AMBRISA_TEST_DATABASE_URL");
  if (server == nullptr) {
    std::fprintf(stderr, "bench queries: AMBRISA_TEST_DATABASE_URL is not set (run through make bench)\n");
    return 1;
  }
  {
    // The inner scope ends the administrative connection and its pool before the benchmark pool
    // opens.
    auto admin = check(Pool::create(server), "admin pool");
    auto conn = check(admin.acquire(), "admin connection");
    run(*conn, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");
    run(*conn, std::string("CREATE DATABASE ") + kDatabase);
  }
  auto pool = check(open_database(database_url(server)), "open");
  const auto seed_start = Clock::now();
  const Uuid space = seed(pool);
  std::printf("seeded %d assets in %.1f s\n", kAssets,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  // Seeded ratings run from 0 to 5, so RatingAtLeast{0} rejects none of them and the first two
  // cases measure the sort and cursor.
  const std::vector<Case> cases{
      {"timeline", "timeline_desc", "all", {predicate::RatingAtLeast{0}}},
      {"rating", "rating_desc", "all", {predicate::RatingAtLeast{0}}},
      {"timeline_any12", "timeline_desc", "any", twelve_any()},
      {"rating_any12", "rating_desc", "any", twelve_any()},
  };
  for (const Case& c : cases) {
    // Walk to the 200th page once to find its cursor.
    std::optional<Uuid> cursor;
    std::optional<Uuid> deep_cursor;
    // The loop reads pages 1 to 199, so the cursor ends on the last asset of page 199 and the next
    // read returns page 200, rows 19,901 to 20,000. An empty page ends the walk early with the
    // last cursor kept.
    for (int page = 1; page < kDeepPage; ++page) {
      auto rows = check(list_asset_page(pool, space, c.mode, c.predicates, c.sort, kPageSize, std::nullopt, cursor),
                        "page walk");
      if (rows.empty()) break;
      cursor = rows.back().asset_id;
    }
    deep_cursor = cursor;
    for (auto [label, at] : {std::pair{"first", std::optional<Uuid>{}}, std::pair{"page200", deep_cursor}}) {
      std::vector<double> ms;
      std::size_t rows_seen = 0;
      for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        auto rows = check(list_asset_page(pool, space, c.mode, c.predicates, c.sort, kPageSize, std::nullopt, at),
                          "page");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        rows_seen = rows.size();
      }
      std::printf("%s %s: %zu rows\n", c.name.c_str(), label, rows_seen);
      std::printf("BENCH queries.page_%s_%s_p50_100k %.2f ms\n", c.name.c_str(), label, percentile(ms, 0.5));
      std::printf("BENCH queries.page_%s_%s_p95_100k %.2f ms\n", c.name.c_str(), label, percentile(ms, 0.95));
      print_plan(pool, check(asset_page_query(space, c.mode, c.predicates, c.sort, kPageSize, std::nullopt, at),
                             "query"));
    }
  }
  // The pool is closed before the drop, and the drop goes through the server URL because
  // PostgreSQL refuses to drop the database a session is connected to. FORCE ends sessions that
  // remain.
  pool.close();
  auto admin = check(Pool::create(server), "admin pool");
  auto conn = check(admin.acquire(), "admin connection");
  run(*conn, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");
  return 0;
}
