// Search by words.
// 1. Query embeddings per second through the query service (every text a
//    cache miss: tokenizer, budget permit, text tower run, checks, cache
//    insert) against bare runs of the same text session with ready token ids.
// 2. Ranking latency (p50, p95) of the catalog's semantic ranking over N
//    stored 768-value unit vectors (synthetic, clustered), with recall@100 against the
//    exact search of the same rows. N from AMBRISA_BENCH_SEMANTIC_SIZES
//    (comma-separated; default 100000,1000000; the 1M catalog takes long to build).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "ambrisa/ml/tokenizer.hpp"
#include "db_support.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace ml = ambrisa::ml;
namespace db = ambrisa::db;
using Clock = std::chrono::steady_clock;

// Prints benchmark figures for text search from two independent parts that main runs in turn. The
// query part sends generated texts through the tokenizer, the encoder and the query service, then
// runs the bare session, so the cost of each layer shows up as a drop in rate. The ranking part
// fills a scratch catalog for each requested size, finds the exact nearest rows for 50 new
// queries, and scores the catalog's ranking against them. Both parts return false at the first
// failed step, and main turns that into the exit code.
void figure(const std::string& name, double value, const char* unit) {
  std::printf("BENCH semantic.%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each stage is timed over the same number of texts in its own loop. Figures are printed only
// after all four loops have succeeded, so a failure leaves no partial set.
bool bench_queries() {
  ml::testing::TempFolder dir("bench-semantic");
  if (auto loaded = ml::testing::load_test_onnx_runtime(); !loaded) {
    std::fprintf(stderr, "bench_semantic: %s\n", loaded.error().message().c_str());
    return false;
  }
  auto root = ml::testing::make_semantic_standin_root(dir.path());
  if (!root) {
    std::fprintf(stderr, "bench_semantic: %s\n", root.error().c_str());
    return false;
  }
  auto profile = ml::read_siglip2_receipt(ml::builtin_visual_embedding_profile_id(), root->receipt);
  // An error from reading the receipt is carried into embedder, so the single check below reports
  // either failure.
  auto embedder = profile ? ml::Siglip2Embedder::open(root->paths, *profile, root->pins)
                          : std::unexpected(profile.error());
  if (!embedder) {
    std::fprintf(stderr, "bench_semantic: %s\n", embedder.error().message().c_str());
    return false;
  }
  // The service is given the same embedder that the encoder loop calls directly, so the two rates
  // differ by what the service adds and not by the model.
  ml::SemanticQueryService service(*embedder, ml::AiResourceBudget(ml::kDefaultAiCpuBudget, 0));
  const std::vector<std::string> words = {"red", "green", "blue", "car", "a", "photo", "of"};
  constexpr int kTexts = 5000;
  // The three words walk through all 343 combinations, and the number at the end keeps texts
  // distinct after that. For i = 100 and salt "s" the indexes are 2, 0 and 2, which gives "blue
  // red blue s100". Each loop has its own salt, so no text of one loop appears in another.
  auto text_of = [&](int i, const char* salt) {
    return words[i % 7] + " " + words[(i / 7) % 7] + " " + words[(i / 49) % 7] + " " + salt + std::to_string(i);
  };
  // Where a service call spends its time: the tokenizer alone, the encoder
  // (tokenizer + locked session run + normalization), then the service.
  auto tokenizer = ml::Tokenizer::from_file(root->paths.tokenizer);
  if (!tokenizer) return false;
  const auto tokenize_start = Clock::now();
  for (int i = 0; i < kTexts; ++i) {
    if (!tokenizer->encode(text_of(i, "t"), true)) return false;
  }
  // The division is done in double: 5000 texts in 2 seconds give 2500 per second.
  const double tokenize_rate = kTexts / seconds_since(tokenize_start);
  const auto encoder_start = Clock::now();
  for (int i = 0; i < kTexts; ++i) {
    if (!(*embedder)->embed_text(text_of(i, "e"))) return false;
  }
  const double encoder_rate = kTexts / seconds_since(encoder_start);
  const auto start = Clock::now();
  for (int i = 0; i < kTexts; ++i) {
    // No text may repeat here. A repeat could be answered from the cache and would raise the rate
    // without a model run.
    if (!service.lookup_embedding_cache(text_of(i, "s"))) return false;
  }
  const double service_rate = kTexts / seconds_since(start);

  auto session = ml::create_onnx_session(root->paths.text_model, {2, std::nullopt, false},
                                         {"create: {}", "threads: {}", "threads: {}", "directml: {}", "load: {}"});
  if (!session) return false;
  // Five ids, to match the {1, 5} shape given below; the mask takes its length from them. A
  // different count needs the shapes changed too.
  const std::vector<std::int64_t> ids = {3, 4, 5, 1, 2};
  const std::vector<std::int64_t> mask(ids.size(), 1);
  // Built once outside the timed loop, so that the bare rate holds only the session runs.
  const std::vector<ml::TensorInput> inputs = {ml::TensorInput::int64s("input_ids", {1, 5}, ids),
                                               ml::TensorInput::int64s("attention_mask", {1, 5}, mask)};
  const std::vector<std::string> outputs = {"text_embeds"};
  const auto bare_start = Clock::now();
  for (int i = 0; i < kTexts; ++i) {
    if (!session->run(inputs, outputs)) return false;
  }
  const double bare_rate = kTexts / seconds_since(bare_start);
  figure("tokenizer_encodes_per_s", tokenize_rate, "1/s");
  figure("encoder_text_embeddings_per_s", encoder_rate, "1/s");
  figure("query_embeddings_per_s", service_rate, "1/s");
  figure("bare_text_runs_per_s", bare_rate, "1/s");
  // A ratio of 0.8 means that the service reaches 80% of the bare session's rate.
  figure("query_embeddings_per_s_ratio", service_rate / bare_rate, "x");
  return true;
}

bool bench_ranking(std::size_t rows) {
  ambrisa::bench::ScratchCatalog scratch("semantic_" + std::to_string(rows));
  auto pool = db::open_database(scratch.url());
  if (!pool) {
    std::fprintf(stderr, "bench_semantic: %s\n", pool.error().message().c_str());
    return false;
  }
  // One connection serves the whole run, because the temporary table, the SET values and the
  // BEGIN/COMMIT pair below belong to a database session.
  auto conn = pool->acquire();
  if (!conn) return false;
  // Reports a failure with the first 80 characters of its statement and returns false, so that
  // steps can be chained with && and stop at the first error.
  auto run = [&](const std::string& sql, const db::Params& params = {}) {
    auto done = (*conn)->query(sql, params);
    if (!done) std::fprintf(stderr, "bench_semantic: %s: %s\n", sql.substr(0, 80).c_str(), done.error().message().c_str());
    return done.has_value();
  };
  const auto space = ambrisa::platform::Uuid::random_v4();
  const auto profile = ambrisa::platform::Uuid::random_v4();
  const auto source = ambrisa::platform::Uuid::random_v4();
  const std::string n = std::to_string(rows);
  std::fprintf(stderr, "bench_semantic: building a catalog of %zu vectors\n", rows);
  const auto build_start = Clock::now();
  // The profile call below gets the pool rather than this connection. Outside a transaction block
  // this insert commits at once, so the space is visible to other connections too.
  if (!run("INSERT INTO spaces (space_id) VALUES ($1)", {space})) return false;
  if (!db::catalog::ensure_model_profile(*pool, profile, space, "semantic_embedding", "bench-1",
                                         db::Json{R"({"dimensions": 768, "elementType": "float32", "normalization": "l2", "distance": "cosine", "textImageAligned": true})"})) {
    return false;
  }
  // The definition is read before the index is dropped, so that the same index can be rebuilt
  // after the rows are in.
  auto definition = (*conn)->query(
      "SELECT indexdef FROM pg_indexes WHERE indexname = 'asset_visual_embeddings_semantic_768_hnsw_idx'");
  if (!definition || definition->empty()) return false;
  const std::string create_index = (*definition)[0].get<std::string>("indexdef").value_or("");
  // Order matters: assets recompute the blob hashes from the same g, and embeddings join the
  // assets. The odd "c IS NOT NULL" conditions tie each random subquery to its outer row; without
  // them PostgreSQL could evaluate it once and give every row the same vector. Row numbers modulo
  // 1000 give 0 to 999, the same range as the centres, so 100000 rows put 100 on each centre.
  // Centre values lie within 0.5 of zero and the noise within 0.35.
  const bool built =
      run("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench')", {source, space}) &&
      run("INSERT INTO blobs (blob_hash) SELECT encode(sha256(('b' || g)::bytea), 'hex') FROM generate_series(1, " + n + ") g") &&
      run("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT "
          "gen_random_uuid(), $1, encode(sha256(('b' || g)::bytea), 'hex'), 'image', now() FROM generate_series(1, " + n + ") g",
          {space}) &&
      run("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
          "state) SELECT $1, asset_id::text, 1, 1, 'discovered' FROM assets WHERE space_id = $2", {source, space}) &&
      run("INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, asset_id::text, asset_id FROM "
          "assets WHERE space_id = $2", {source, space}) &&
      run("DROP INDEX asset_visual_embeddings_semantic_768_hnsw_idx") &&
      // Photos of a library cluster (same places, people, things): each
      // vector is one of 1000 random centres plus noise of about its size.
      run("CREATE TEMP TABLE bench_centres AS SELECT c, (SELECT array_agg(random() - 0.5) FROM generate_series(1, 768) "
          "WHERE c IS NOT NULL)::vector AS v FROM generate_series(0, 999) c") &&
      run("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
          "SELECT a.asset_id, a.space_id, $2, a.original_blob_hash, l2_normalize(centre.v + (SELECT array_agg((random() "
          "- 0.5) * 0.7) FROM generate_series(1, 768) WHERE a.c IS NOT NULL)::vector) FROM (SELECT *, (row_number() "
          "OVER ()) % 1000 AS c FROM assets WHERE space_id = $1) a JOIN bench_centres centre ON centre.c = a.c",
          {space, profile}) &&
      run("SET maintenance_work_mem = '6GB'") && run("SET max_parallel_maintenance_workers = 7");
  if (!built) return false;
  // The index time also covers ANALYZE, and the catalog time below runs from the first insert, so
  // it contains the index time. The two must not be added up.
  const auto index_start = Clock::now();
  if (!run(create_index) || !run("ANALYZE")) return false;
  figure("hnsw_index_build_" + n, seconds_since(index_start), "s");
  figure("catalog_build_" + n, seconds_since(build_start), "s");

  constexpr int kQueries = 50;
  std::vector<std::vector<float>> queries;
  std::vector<std::set<std::string>> truths;
  // Each query is a new point of one of the centres, like a new photo.
  auto fresh = (*conn)->query(
      "SELECT l2_normalize(centre.v + (SELECT array_agg((random() - 0.5) * 0.7) FROM generate_series(1, 768) WHERE "
      "centre.c IS NOT NULL)::vector)::text AS q FROM bench_centres centre ORDER BY c LIMIT " +
      std::to_string(kQueries));
  // The rows come from centres 0 to 49, one query each. The loop below indexes them by q, so the
  // count must be exact.
  if (!fresh || fresh->size() != kQueries) return false;
  for (int q = 0; q < kQueries; ++q) {
    std::string text = (*fresh)[static_cast<std::size_t>(q)].get<std::string>("q").value_or("");
    std::vector<float> query;
    // Turns the vector's text form into plain numbers for the stream: "[0.1,0.2]" becomes " 0.1
    // 0.2 ".
    for (char& c : text) c = (c == '[' || c == ']' || c == ',') ? ' ' : c;
    std::istringstream values(text);
    for (float v = 0; values >> v;) query.push_back(v);
    // Reading stops at the first value that doesn't parse, so a damaged vector shows up as a wrong
    // length.
    if (query.size() != 768) return false;
    queries.push_back(std::move(query));
    // The truth is a full scan: no index may answer the exact search.
    if (!run("SET enable_indexscan = off")) return false;
    // The same limit of 100 as the ranking measured below, or recall@100 would compare lists of
    // different lengths. The asset_id breaks ties in distance, so the truth is repeatable.
    auto exact = (*conn)->query(
        "SELECT asset_id FROM asset_visual_embeddings WHERE space_id = $1 AND model_profile_id = $2 ORDER BY "
        "embedding <=> $3::vector, asset_id LIMIT 100",
        {space, profile, db::catalog::vector_literal(queries.back())});
    // Index scans must be allowed again before the ranking is measured on this same connection.
    if (!exact || !run("RESET enable_indexscan")) return false;
    std::set<std::string> truth;
    for (const auto& row : *exact) truth.insert(row.get<ambrisa::platform::Uuid>("asset_id")->to_string());
    truths.push_back(std::move(truth));
  }

  // p50/p95 and recall@100 of the catalog's ranking, and whether its plan
  // walks the HNSW index (1) or scans and sorts every row (0).
  auto measure = [&](const std::string& label) {
    // The plan is taken in the transaction that was just prepared, with the values the timed calls
    // use (500, 0.0, 100). It is made for the first query only and stands for all 50.
    const bool planned = run("BEGIN") && db::catalog::prepare_semantic_ranking(**conn, 500).has_value();
    auto plan = planned ? (*conn)->query("EXPLAIN " + db::catalog::semantic_asset_ranking_statement(768),
                                         {space, profile, db::catalog::vector_literal(queries.front()), std::int64_t{500},
                                          0.0, std::int64_t{100}, std::optional<ambrisa::platform::Uuid>{}})
                        : std::unexpected(db::DbError(db::DbErrorCode::InvalidSemanticSearch));
    if (!plan || !run("COMMIT")) return false;
    // The index is recognized by "hnsw" in its name in the plan text, so a renamed index would be
    // reported as unused.
    bool uses_index = false;
    for (const auto& row : *plan) {
      uses_index = uses_index || row.get<std::string>("QUERY PLAN").value_or("").find("hnsw") != std::string::npos;
    }
    std::vector<double> latencies;
    double recall_sum = 0;
    for (int q = 0; q < kQueries; ++q) {
      const auto start = Clock::now();
      auto hits = db::catalog::rank_semantic_assets(**conn, {space, profile, queries[q], 500, 0.0, 100, std::nullopt});
      // The clock stops before the error check and the recall count, so neither is part of the
      // latency.
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!hits) {
        std::fprintf(stderr, "bench_semantic: %s\n", hits.error().message().c_str());
        return false;
      }
      std::size_t found = 0;
      // The set's count is 0 or 1, so this adds up the hits that are in the truth; their order
      // plays no part. 93 of 100 give 0.93 for this query.
      for (const auto& hit : *hits) found += truths[q].count(hit.asset_id.to_string());
      recall_sum += static_cast<double>(found) / static_cast<double>(truths[q].size());
    }
    figure("ranking_uses_hnsw_" + label, uses_index ? 1 : 0, "bool");
    figure("ranking_p50_" + label, ambrisa::bench::percentile(latencies, 0.5), "ms");
    figure("ranking_p95_" + label, ambrisa::bench::percentile(latencies, 0.95), "ms");
    figure("ranking_recall_at_100_" + label, recall_sum / kQueries, "ratio");
    return true;
  };
  // This run must come before the statistics are created below, since they stay in the catalog and
  // would change its plan as well.
  if (!measure(n)) return false;
  // The planner has no statistics on the vector_dims(embedding) expression of
  // the partial indexes' predicate, guesses that a handful of rows match it and
  // sorts them all rather than walk the index. The same run with statistics on
  // that expression shows what they change.
  if (!run("CREATE STATISTICS bench_embedding_dims ON (vector_dims(embedding)) FROM asset_visual_embeddings") ||
      !run("ANALYZE asset_visual_embeddings")) {
    return false;
  }
  if (!measure(n + "_with_dims_statistics")) return false;
  return true;
}

}  // namespace

int main() {
  // A failure here is remembered but doesn't keep the ranking runs from starting.
  bool ok = bench_queries();
  const char* sizes = std::getenv("AMBRISA_BENCH_SEMANTIC_SIZES");
  // An unset variable gives the default sizes; one set to an empty text gives no ranking run at
  // all.
  std::stringstream list(sizes != nullptr ? sizes : "100000,1000000");
  for (std::string size; std::getline(list, size, ',');) {
    // The call stands left of && so that a size still runs after an earlier one failed. Empty
    // entries are skipped: "1000,,2000" gives two runs.
    if (!size.empty()) ok = bench_ranking(std::stoul(size)) && ok;
  }
  return ok ? 0 : 1;
}
