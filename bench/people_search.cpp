// The people and search commands at library scale, run as the desktop runs
// them (the command operation, JSON in and out) on a scratch catalog:
// 1. person_faces_page over one person of 100,000 faces (50,000 assets of two
//    faces each): the first page and a page 200 pages deep, p50/p95.
// 2. semantic_search_assets over 100,000 stored 768-value unit vectors
//    (clustered like a photo library), end to end with a text encoder that
//    answers known query vectors: p50/p95 and recall@50 against the exact
//    search of the same rows in the same run.
// PEOPLE_SEARCH_BENCH_ROWS sets another size for both.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/commands/semantic_runtime.hpp"
#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/catalog/semantic_search_rows.hpp"
#include "ambrisa/db/db.hpp"
#include "db_support.hpp"

namespace ambrisa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Uuid;

// Fills a scratch catalog with SQL and measures two desktop commands on it, one paging through a
// person's faces and one searching by vector. Both go through call, so the measured time covers
// the command and its JSON. The face part uses the space made in main, while the search part
// creates its own, which keeps the two sets of assets apart. Rows are seeded in dependency order,
// since later inserts select from the tables filled earlier. Errors end the process through fail;
// figures go to standard output, progress and errors to standard error.
const int kRows = std::getenv("PEOPLE_SEARCH_BENCH_ROWS") ? std::atoi(std::getenv("PEOPLE_SEARCH_BENCH_ROWS")) : 100'000;
constexpr int kRounds = 30;
// Queries are drawn from the centres table, one per centre, so this cannot exceed its 1000 rows.
constexpr int kQueries = 50;
constexpr const char* kFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

// The flush makes a figure appear as soon as it is measured, even when standard output is a pipe
// or a file.
void figure(const std::string& name, double value, const char* unit) {
  std::printf("BENCH people_search.%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// Being noreturn, it lets callers use a result straight after the check without an else branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench people_search: %s\n", what.c_str());
  std::exit(1);
}

// The message carries just the first 70 characters of the statement, enough to tell the long
// seeding inserts apart; substr accepts shorter statements too.
void run(db::Connection& conn, const std::string& sql, const db::Params& params = {}) {
  if (auto done = conn.execute(sql, params); !done) fail(sql.substr(0, 70) + ": " + done.error().message());
}

// The reply is turned into text and parsed again, and callers start their clock before this
// function, so that round trip is part of each latency.
nlohmann::json call(const commands::CommandContext& context, std::string_view name, const nlohmann::json& input) {
  auto reply = commands::run_operation(context, name, input, commands::Program::desktop);
  if (!reply) fail(std::string(name) + " failed");
  return nlohmann::json::parse(reply->dump());
}

// Answers each query text "q<N>" with the N-th prepared vector.
struct KnownQueries final : commands::SemanticRuntime {
  // Must be the profile the stored embeddings were written under, which is why the search part
  // sets it from the same variable.
  Uuid profile;
  std::vector<std::vector<float>> vectors;
  Uuid model_profile_id() const override { return profile; }
  std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const override {
    // Drops the leading letter and uses the rest as an index: "q12" gives vector 12. A number
    // beyond the prepared vectors makes at() throw.
    return vectors.at(static_cast<std::size_t>(std::stoi(std::string(text.substr(1)))));
  }
};

void bench_face_pages(const db::Pool& pool, const Uuid& space) {
  auto conn = pool.acquire();
  if (!conn) fail(conn.error().message());
  const Uuid person = Uuid::random_v4();
  // Two faces per asset make up the row count, and an odd count loses one face to the integer
  // division. The deep page needs 201 full pages of 240, so fewer than 48,240 faces ends the bench
  // with an error.
  const std::string assets = std::to_string(kRows / 2);
  const auto seeding = Clock::now();
  run(**conn, "INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
              "($1::uuid, $2, 'face_detection', 'v1', '{}'::jsonb)",
      {std::string(kFaceProfile), space});
  // The hash is computed from a counter, so the assets insert can work out the same value again
  // without a join. The prefix 'f' keeps these hashes apart from the 's' ones of the search part.
  run(**conn, "INSERT INTO blobs (blob_hash) SELECT encode(sha256(('f' || g)::bytea), 'hex') FROM generate_series(1, " +
                  assets + ") g");
  // now() is fixed within a statement, so each asset lands one minute before the previous one and
  // no two share a timeline position.
  run(**conn, "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT "
              "gen_random_uuid(), $1, encode(sha256(('f' || g)::bytea), 'hex'), 'image', now() - g * interval '1 "
              "minute' FROM generate_series(1, " + assets + ") g",
      {space});
  run(**conn, "INSERT INTO asset_metadata (asset_id, mime_type) SELECT asset_id, 'image/jpeg' FROM assets WHERE "
              "space_id = $1",
      {space});
  // The cross join with the series 0 to 1 gives every asset faces 0 and 1: 50,000 assets become
  // 100,000 faces.
  run(**conn, "INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
              "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2::uuid, "
              "original_blob_hash, i, 0.1, 0.1, 0.5, 0.5, 5 FROM assets, generate_series(0, 1) i WHERE space_id = $1",
      {space, std::string(kFaceProfile)});
  run(**conn, "INSERT INTO people_authorities (space_id, revision) VALUES ($1, 1)", {space});
  run(**conn, "INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, 'P', 1)",
      {person, space});
  // Every face of the space joins the one person, so the membership list is as long as the face
  // table's share for this space.
  run(**conn, "INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, "
              "source) SELECT $1, space_id, asset_id, model_profile_id, face_index, 'confirmed', 'manual' FROM "
              "asset_face_instances WHERE space_id = $2",
      {person, space});
  // Refreshes the planner's statistics after the bulk inserts, so that the timed queries are not
  // planned on figures from before them.
  run(**conn, "ANALYZE");
  std::fprintf(stderr, "bench people_search: seeded %d faces in %.1f s\n", kRows, bench::millis_since(seeding) / 1000);

  commands::CommandContext context;
  context.catalog = &pool;
  context.space = space;
  const nlohmann::json first{{"personId", person.to_string()}, {"limit", 240}};
  // The cursor 200 pages deep, walked once.
  nlohmann::json deep = first;
  for (int page = 0; page < 200; ++page) {
    const nlohmann::json reply = call(context, "person_faces_page", deep);
    // The key is tested before it is read, because indexing a const JSON object with a missing key
    // is undefined. A null cursor counts as the end of the list.
    if (!reply.contains("nextCursor") || reply["nextCursor"].is_null()) fail("the person has fewer than 200 pages");
    // Only the cursor changes between pages; person and limit stay as in the first request. After
    // 200 replies it points at page 201.
    deep["cursor"] = reply["nextCursor"];
  }
  // Both inputs are measured after the walk above, so the first page does not have the advantage
  // or cost of being the very first request.
  for (const auto& [label, input] : {std::pair{"first", first}, std::pair{"page_200", deep}}) {
    std::vector<double> latencies;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      const nlohmann::json reply = call(context, "person_faces_page", input);
      latencies.push_back(bench::millis_since(start));
      // Checked after the clock has stopped. A short page would be quicker to build and would make
      // the figure look better than it is.
      if (reply["faces"].size() != 240) fail("a page of person_faces_page is not full");
    }
    const std::string size = std::to_string(kRows);
    figure(std::string("person_faces_page_") + label + "_p50_" + size, bench::percentile(latencies, 0.5), "ms");
    figure(std::string("person_faces_page_") + label + "_p95_" + size, bench::percentile(latencies, 0.95), "ms");
  }
}

void bench_semantic_search(const db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) fail(conn.error().message());
  // A space of its own keeps the assets of the face part out of the selects below, which filter by
  // space.
  const Uuid space = Uuid::random_v4();
  run(**conn, "INSERT INTO spaces (space_id) VALUES ($1)", {space});
  const Uuid profile = Uuid::random_v4();
  const Uuid library = Uuid::random_v4();
  const std::string n = std::to_string(kRows);
  const auto seeding = Clock::now();
  // The 768 dimensions and the l2 normalisation declared here have to match the vectors generated
  // further down.
  if (!db::catalog::ensure_model_profile(pool, profile, space, "semantic_embedding", "bench-1",
                                         db::Json{R"({"dimensions": 768, "elementType": "float32", "normalization": "l2", "distance": "cosine", "textImageAligned": true})"})) {
    fail("the semantic profile could not be registered");
  }
  run(**conn, "INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench')",
      {library, space});
  run(**conn, "INSERT INTO blobs (blob_hash) SELECT encode(sha256(('s' || g)::bytea), 'hex') FROM generate_series(1, " +
                  n + ") g");
  run(**conn, "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT "
              "gen_random_uuid(), $1, encode(sha256(('s' || g)::bytea), 'hex'), 'image', now() FROM "
              "generate_series(1, " + n + ") g",
      {space});
  run(**conn, "INSERT INTO asset_metadata (asset_id, mime_type) SELECT asset_id, 'image/jpeg' FROM assets WHERE "
              "space_id = $1",
      {space});
  // The asset id doubles as the file's path, which gives each asset a unique one within the
  // library.
  run(**conn, "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
              "state) SELECT $1, asset_id::text, 1, 1, 'discovered' FROM assets WHERE space_id = $2",
      {library, space});
  // Uses the same id as path, so each source row lines up with the file row inserted just before.
  run(**conn, "INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, asset_id::text, asset_id FROM "
              "assets WHERE space_id = $2",
      {library, space});
  // The vector index is built once after the rows, not row by row.
  auto definition = (*conn)->query(
      "SELECT indexdef FROM pg_indexes WHERE indexname = 'asset_visual_embeddings_semantic_768_hnsw_idx'");
  if (!definition || definition->empty()) fail("the semantic vector index is not in the catalog");
  // The definition is read before the drop, so the index rebuilt later is the one the catalog
  // defines and not a copy kept here.
  const std::string create_index = (*definition)[0].get<std::string>("indexdef").value_or("");
  run(**conn, "DROP INDEX asset_visual_embeddings_semantic_768_hnsw_idx");
  // One of 1000 random centres plus noise of about its size for every photo.
  run(**conn, "CREATE TEMP TABLE bench_centres AS SELECT c, (SELECT array_agg(random() - 0.5) FROM generate_series(1, "
              "768) WHERE c IS NOT NULL)::vector AS v FROM generate_series(0, 999) c");
  // The condition on a.c looks idle but ties the noise subquery to the outer row; without it the
  // subquery could be evaluated once and all photos would share the same noise. Row numbers modulo
  // 1000 match the centres 0 to 999, so 100,000 photos give 100 per centre.
  run(**conn, "INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
              "SELECT a.asset_id, a.space_id, $2, a.original_blob_hash, l2_normalize(centre.v + (SELECT "
              "array_agg((random() - 0.5) * 0.7) FROM generate_series(1, 768) WHERE a.c IS NOT NULL)::vector) FROM "
              "(SELECT *, (row_number() OVER ()) % 1000 AS c FROM assets WHERE space_id = $1) a JOIN bench_centres centre ON "
              "centre.c = a.c",
      {space, profile});
  // Applies to this connection only, so it has to be set on the one that builds the index, and
  // before the build.
  run(**conn, "SET maintenance_work_mem = '2GB'");
  run(**conn, create_index);
  run(**conn, "ANALYZE");
  std::fprintf(stderr, "bench people_search: seeded %d vectors in %.1f s\n", kRows, bench::millis_since(seeding) / 1000);

  auto runtime = std::make_shared<KnownQueries>();
  runtime->profile = profile;
  std::vector<std::vector<std::string>> truths;
  // The queries take new noise around the first 50 centres, so they lie near stored photos without
  // being copies of them. The centres table is temporary and visible only on this connection.
  auto fresh = (*conn)->query(
      "SELECT l2_normalize(centre.v + (SELECT array_agg((random() - 0.5) * 0.7) FROM generate_series(1, 768) WHERE "
      "centre.c IS NOT NULL)::vector)::text AS q FROM bench_centres centre ORDER BY c LIMIT " +
      std::to_string(kQueries));
  if (!fresh || fresh->size() != kQueries) fail("the queries could not be made");
  for (int q = 0; q < kQueries; ++q) {
    std::string text = (*fresh)[static_cast<std::size_t>(q)].get<std::string>("q").value_or("");
    // Turns the vector's text form into plain separated numbers for the stream: "[0.1,-0.2]"
    // becomes " 0.1 -0.2 ".
    for (char& c : text) c = (c == '[' || c == ']' || c == ',') ? ' ' : c;
    std::istringstream values(text);
    std::vector<float> query;
    for (float v = 0; values >> v;) query.push_back(v);
    // Position q here is what the text "q<N>" selects later, so vectors and truths must be filled
    // in the same order.
    runtime->vectors.push_back(query);
    // The exact top 50: a full scan, no index.
    run(**conn, "SET enable_indexscan = off");
    // The asset id breaks ties in distance, so the exact list does not depend on the order of the
    // scan.
    auto exact = (*conn)->query(
        "SELECT asset_id FROM asset_visual_embeddings WHERE space_id = $1 AND model_profile_id = $2 ORDER BY "
        "embedding <=> $3::vector, asset_id LIMIT 50",
        {space, profile, db::catalog::vector_literal(query)});
    // The setting belongs to the connection and would otherwise last beyond this query.
    run(**conn, "RESET enable_indexscan");
    if (!exact) fail(exact.error().message());
    std::vector<std::string> truth;
    for (const auto& row : *exact) truth.push_back(row.get<Uuid>("asset_id")->to_string());
    truths.push_back(std::move(truth));
  }

  commands::CommandContext context;
  context.catalog = &pool;
  context.space = space;
  context.semantic_runtime = runtime;
  std::vector<double> latencies;
  double recall = 0;
  for (int q = 0; q < kQueries; ++q) {
    // The limit equals the 50 rows of the exact search; with another value the share below would
    // no longer be recall at 50.
    const nlohmann::json input{{"query", "q" + std::to_string(q)}, {"limit", 50}, {"minimumSimilarity", 0}};
    const auto start = Clock::now();
    const nlohmann::json reply = call(context, "semantic_search_assets", input);
    latencies.push_back(bench::millis_since(start));
    const std::set<std::string> truth(truths[static_cast<std::size_t>(q)].begin(), truths[static_cast<std::size_t>(q)].end());
    std::size_t found = 0;
    // The set holds each id once, so a hit adds 1 if the exact search found it too and 0 if not.
    // The order of the hits plays no part.
    for (const auto& hit : reply["results"]) found += truth.count(hit["asset"]["identity"]["asset_id"].get<std::string>());
    // With 48 of 50 found this adds 0.96, and the sum is divided by the number of queries at the
    // end. An empty exact list adds 0 and avoids a division by zero.
    recall += truth.empty() ? 0 : static_cast<double>(found) / static_cast<double>(truth.size());
  }
  figure("semantic_search_assets_p50_" + n, bench::percentile(latencies, 0.5), "ms");
  figure("semantic_search_assets_p95_" + n, bench::percentile(latencies, 0.95), "ms");
  figure("semantic_search_assets_recall_at_50_" + n, recall / kQueries, "ratio");
}

}  // namespace
}  // namespace ambrisa

int main() {
  using namespace ambrisa;
  // Declared before the pool, so it is destroyed after it, when the pool and its connections are
  // gone.
  bench::ScratchCatalog scratch("people_search");
  auto pool = db::open_database(scratch.url());
  if (!pool) fail(pool.error().message());
  auto conn = pool->acquire();
  if (!conn) fail(conn.error().message());
  const Uuid space = Uuid::random_v4();
  // The space row is written first because the face part inserts rows that carry its id.
  run(**conn, "INSERT INTO spaces (space_id) VALUES ($1)", {space});
  bench_face_pages(*pool, space);
  bench_semantic_search(*pool);
  return 0;
}
