// Edit document saves: one batch of 2,000 writes and a single save followed
// by the load of the document, p50 and p95. The reference runs the same
// statements (the locks, the checks, the document and revision writes, the
// branch move and the read back) bare through pgbench on documents of their
// own, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/db/db.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "db_support.hpp"

namespace ambrisa::bench {
namespace {

// Times the catalog's edit document saves against the same work sent as plain SQL by pgbench to
// one scratch database. run seeds two equal sets of assets in one space, gives every asset a first
// document, then times the batch rounds and after them the single saves, each phase followed by
// its pgbench script. Revisions tie the phases together: every timed save names the revision it
// expects, so the rounds must run in order, and the single saves go on from where the batch left
// document 0. A failure is thrown by fail and ends in main, which reports it and returns 1.
constexpr std::size_t kBatch = 2000;
// Also the number of pgbench transactions for the batch, so both sides give the same number of
// samples. The single phase works out its first expected revision from it.
constexpr int kBatchRounds = 7;
constexpr int kSingleRounds = 300;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Both vectors hold milliseconds. The ratio is our time over pgbench's, so 30 ms against 20 ms
// prints 1.50 x and lower is better for us.
void print(const std::string& name, const std::vector<double>& ours, const std::vector<double>& bare) {
  for (auto [label, p] : {std::pair{"p50", 0.5}, std::pair{"p95", 0.95}}) {
    const double mine = percentile(ours, p);
    const double reference = percentile(bare, p);
    std::printf("BENCH edit_catalog.%s_%s %.3f ms\n", name.c_str(), label, mine);
    std::printf("BENCH edit_catalog.%s_%s_pgbench %.3f ms\n", name.c_str(), label, reference);
    // A reference of zero prints a ratio of 0 instead of dividing by it.
    std::printf("BENCH edit_catalog.%s_%s_ratio %.2f x\n", name.c_str(), label, reference > 0 ? mine / reference : 0);
  }
  std::fflush(stdout);
}

// A realistic operations list: a dozen adjustments with their parameters.
nlohmann::json operations(int salt) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    // Only the exposure depends on the salt: with salt 1 the twelve values run from 0.1 to 1.2, so
    // saves with different salts carry different operations.
    list.push_back({{"kind", "global"},
                    {"adjustment", {{"exposure", 0.1 * (i + salt)}, {"contrast", 5 + i}, {"highlights", -20},
                                    {"shadows", 15}, {"temperature", 5600}, {"tint", 3}}}});
  }
  return list;
}

// The two lists run in parallel: blobs[i] is the original of assets[i], and the callers index both
// with the same i.
struct Fixture {
  db::Uuid space;
  std::vector<db::Uuid> assets;
  std::vector<std::string> blobs;
};

// `count` assets of the space, each with its own original.
Fixture seed(const db::Pool& pool, const db::Uuid& space, std::size_t count) {
  Fixture fixture{space, {}, {}};
  auto conn = pool.acquire();
  if (!conn) fail(conn.error().message());
  for (std::size_t i = 0; i < count; ++i) {
    const db::Uuid asset = db::Uuid::random_v4();
    // Hashing the random asset id gives each asset its own 64-digit hash without any image bytes.
    const std::string blob = platform::sha256_hex(asset.to_string());
    // The blob goes in before the asset that names it, so no asset row ever points at a hash
    // without a row.
    auto blob_row = (*conn)->execute("INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, 1000)", {blob});
    auto asset_row = (*conn)->execute(
        "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space, blob});
    if (!blob_row || !asset_row) fail("seeding the assets failed");
    fixture.assets.push_back(asset);
    fixture.blobs.push_back(blob);
  }
  return fixture;
}

// Makes a SQL string literal by doubling each single quote, so it's becomes 'it''s'. The scripts
// carry their values in the text and not as parameters, so every value has to pass through here
// once.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// The statements of one save, for psql-style scripts: an existing document
// moves to its next revision.
std::string save_statements(const Fixture& fixture, std::size_t i, const db::Uuid& document, const std::string& ops) {
  // The ids and the hash are quoted here, but ops must arrive as a finished literal, because it is
  // pasted in as it stands.
  const std::string space = quoted(fixture.space.to_string());
  const std::string asset = quoted(fixture.assets[i].to_string());
  const std::string doc = quoted(document.to_string());
  const std::string blob = quoted(fixture.blobs[i]);
  // pgbench repeats one fixed text, so no revision number may be written into it. The UPDATE adds
  // 1 to the stored revision, and the later statements read the new value back from the document
  // row.
  std::ostringstream s;
  // The asset row is locked first and the document row after it. Row locks last until the
  // transaction ends, so the callers put BEGIN and COMMIT around these statements; without them
  // each lock would end with its own SELECT.
  s << "SELECT original_blob_hash FROM assets WHERE space_id = " << space << " AND asset_id = " << asset
    << " FOR UPDATE;\n"
    << "SELECT source_blob_hash FROM zevir_edit_branches WHERE document_id=" << doc << " AND is_active;\n"
    << "SELECT document_id, revision FROM zevir_edit_documents WHERE space_id = " << space << " AND asset_id = "
    << asset << " AND engine = 'rezederu' FOR UPDATE;\n"
    << "UPDATE zevir_edit_documents SET source_blob_hash = " << blob
    << ", engine_build = 'bench', revision = revision + 1, operations = " << ops
    << "::jsonb, updated_at = now() WHERE document_id = " << doc << ";\n"
    << "SELECT document_id FROM zevir_edit_documents WHERE space_id = " << space << " AND asset_id = " << asset
    << " AND engine = 'rezederu';\n"
    << "INSERT INTO zevir_edit_revisions (document_id, revision, operations, branch_id) SELECT document_id, revision, "
    << ops << "::jsonb, (SELECT branch_id FROM zevir_edit_branches WHERE document_id=" << doc
    << " AND is_active) FROM zevir_edit_documents WHERE document_id = " << doc << ";\n"
    << "UPDATE zevir_edit_branches SET head_revision = (SELECT revision FROM zevir_edit_documents WHERE document_id = "
    << doc << "), updated_at = now() WHERE document_id = " << doc << " AND is_active;\n"
    << "SELECT document_id, asset_id, source_blob_hash, engine, engine_build, revision, operations FROM "
    << "zevir_edit_documents WHERE document_id = " << doc << ";\n";
  return s.str();
}

// Milliseconds of each transaction of the script, from pgbench's log.
std::vector<double> pgbench_times(const std::string& url, const std::string& script, int transactions) {
  // The process id keeps two runs at the same time apart. The directory is removed after a
  // successful call, so the next script does not count the log lines of the one before.
  const auto dir = std::filesystem::temp_directory_path() / ("edit_catalog_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script_path = dir / "script.sql";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before pgbench opens it.
  std::ofstream(script_path) << script;
  platform::ProcessRequest request;
  request.program = "pgbench";
  // -n skips the vacuum of pgbench's own tables, which this database does not have. -t counts per
  // client and the default is one client, so exactly `transactions` runs are made. -l writes one
  // log line for each of them.
  request.args = {"-n", "-M", "extended", "-t", std::to_string(transactions), "-f", script_path.string(), "-l",
                  "--log-prefix=" + (dir / "log").string(), url};
  auto result = platform::run_process(request);
  if (!result) fail("pgbench: " + result.error().message);
  if (result->exit_code != 0) fail("pgbench: " + result->stderr_bytes);
  std::vector<double> ms;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // pgbench adds its own suffix to the prefix, so the log is found by the start of its name,
    // which also passes over script.sql.
    if (entry.path().filename().string().rfind("log", 0) != 0) continue;
    std::ifstream log(entry.path());
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream fields(line);
      // A log line starts with the client, the transaction number and the latency in microseconds;
      // the later columns are ignored. A latency of 2500 becomes 2.5 ms.
      long client = 0, number = 0, latency_us = 0;
      fields >> client >> number >> latency_us;
      ms.push_back(static_cast<double>(latency_us) / 1000.0);
    }
  }
  std::filesystem::remove_all(dir);
  // A missing log or a lost line would shift the percentiles unnoticed, so the sample count has to
  // match exactly.
  if (ms.size() != static_cast<std::size_t>(transactions)) fail("pgbench logged " + std::to_string(ms.size()));
  return ms;
}

// A first revision for every asset, so each later save updates.
std::vector<db::Uuid> first_documents(const db::Pool& pool, const Fixture& fixture) {
  // The returned ids keep the order of fixture.assets, which lets run use one index for a
  // document, its asset and its blob.
  std::vector<db::catalog::EditDocumentWrite> writes;
  std::vector<db::Uuid> documents;
  for (std::size_t i = 0; i < fixture.assets.size(); ++i) {
    db::catalog::EditDocumentWrite write;
    write.source_blob_hash = fixture.blobs[i];
    write.engine_build = "bench";
    write.operations = operations(0);
    write.document_id = db::Uuid::random_v4();
    write.asset_id = fixture.assets[i];
    writes.push_back(write);
    documents.push_back(write.document_id);
  }
  // Saves at most kBatch writes per call, with the end clamped to the list: 4,500 writes would go
  // as 2,000, 2,000 and 500. The fixtures of run need one call each.
  for (std::size_t start = 0; start < writes.size(); start += kBatch) {
    std::vector<db::catalog::EditDocumentWrite> part(writes.begin() + static_cast<std::ptrdiff_t>(start),
                                                      writes.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(writes.size(), start + kBatch)));
    auto saved = db::catalog::save_edit_documents(pool, fixture.space, part);
    if (!saved) fail(saved.error().message());
  }
  return documents;
}

void run() {
  // Declared before the pool, so it is destroyed after it, when the pool's connections are gone.
  ScratchCatalog catalog("edit_catalog");
  auto pool = db::open_database(catalog.url());
  if (!pool) fail(pool.error().message());
  const db::Uuid space = db::Uuid::random_v4();
  if (auto made = db::ensure_space(*pool, space); !made) fail(made.error().message());
  // Both sets have the same size and share the space and its tables, but no rows, so neither side
  // moves the revisions of the other.
  const Fixture ours = seed(*pool, space, kBatch);
  const Fixture bare = seed(*pool, space, kBatch);
  const auto our_documents = first_documents(*pool, ours);
  const auto bare_documents = first_documents(*pool, bare);
  // The same salt 1 list that our batch writes carry, turned into text and quoted once, before any
  // timing.
  const std::string ops_text = quoted(json::to_text(operations(1)));

  // The batch: every round saves all 2,000 documents at their next revision.
  std::vector<double> batch;
  for (int round = 0; round < kBatchRounds; ++round) {
    // The writes are built before the clock starts, so only the save call is measured.
    std::vector<db::catalog::EditDocumentWrite> writes;
    writes.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      db::catalog::EditDocumentWrite write;
      write.source_blob_hash = ours.blobs[i];
      write.engine_build = "bench";
      write.operations = operations(1);
      write.document_id = our_documents[i];
      write.asset_id = ours.assets[i];
      // The first documents are at revision 1, so round 0 expects 1 and round 6 expects 7. After
      // the last round every document of ours is at revision 8.
      write.expected_revision = round + 1;
      writes.push_back(std::move(write));
    }
    const auto start = std::chrono::steady_clock::now();
    auto saved = db::catalog::save_edit_documents(*pool, space, writes);
    batch.push_back(millis_since(start));
    if (!saved) fail(saved.error().message());
  }
  // All 2,000 saves share one transaction, so pgbench logs a single latency for the whole batch,
  // to be set against one call of save_edit_documents.
  std::string batch_script = "BEGIN;\n";
  for (std::size_t i = 0; i < kBatch; ++i) batch_script += save_statements(bare, i, bare_documents[i], ops_text);
  batch_script += "COMMIT;\n";
  print("batch_2000", batch, pgbench_times(catalog.url(), batch_script, kBatchRounds));

  // One save, then the load of the saved document.
  std::vector<double> single;
  // One first save and seven rounds leave document 0 at revision 8, which is what the first single
  // save must expect.
  std::int64_t revision = kBatchRounds + 1;
  // The revision moves in step with the round: the last of the 300 saves expects 307.
  for (int round = 0; round < kSingleRounds; ++round, ++revision) {
    db::catalog::EditDocumentWrite write;
    write.source_blob_hash = ours.blobs[0];
    write.engine_build = "bench";
    write.operations = operations(round);
    write.document_id = our_documents[0];
    write.asset_id = ours.assets[0];
    write.expected_revision = revision;
    const auto start = std::chrono::steady_clock::now();
    auto saved = db::catalog::save_edit_document(*pool, space, write);
    if (!saved) fail(saved.error().message());
    auto loaded = db::catalog::fetch_edit_document(*pool, space, ours.assets[0]);
    single.push_back(millis_since(start));
    // Two cases end here: the fetch itself failed, or it succeeded and found no document.
    if (!loaded || !*loaded) fail("the saved document could not be loaded");
  }
  // The read back stands after COMMIT but in the same script. pgbench times the script as a whole,
  // so its latency covers the save and the load, as our clock does.
  const std::string single_script =
      "BEGIN;\n" + save_statements(bare, 0, bare_documents[0], ops_text) + "COMMIT;\n" +
      "SELECT document_id, asset_id, source_blob_hash, engine, engine_build, revision, operations FROM "
      "zevir_edit_documents WHERE space_id = " +
      quoted(space.to_string()) + " AND asset_id = " + quoted(bare.assets[0].to_string()) +
      " AND engine = 'rezederu';\n";
  print("save_load", single, pgbench_times(catalog.url(), single_script, kSingleRounds));
}

}  // namespace
}  // namespace ambrisa::bench

int main() {
  try {
    ambrisa::bench::run();
  } catch (const std::exception& error) {
    // The message goes to stderr, which keeps the BENCH lines on stdout free of other text.
    std::fprintf(stderr, "bench_edit_catalog: %s\n", error.what());
    return 1;
  }
  return 0;
}
