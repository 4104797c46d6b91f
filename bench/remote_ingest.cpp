// Scan and ingest of N small JPEGs (AMBRISA_BENCH_REMOTE_INGEST_FILES, default
// 10000) from an S3-compatible source, against the same files as a local
// folder, each through one `tessit --catalog-watch` run until its space's
// queue is empty: files/s from the scan's start to the last metadata job, for both,
// and the remote figure's ratio to the local one.
#include "db_support.hpp"
#include "tool_runs.hpp"
#include "test_servers.hpp"

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace ambrisa;

namespace {

// Runs a query that must return one value aliased as n and cast to bigint, because the value is
// read under that name as a 64-bit integer. A failed query becomes an exception, so the callers
// need no error path of their own and main's catch reports it.
std::int64_t count(db::Pool& pool, const std::string& sql, const db::Params& params) {
  auto conn = pool.acquire();
  auto row = (*conn)->query_one(sql, params);
  if (!row) throw std::runtime_error(row.error().message());
  return *row->get<std::int64_t>("n");
}

// The result of one drained space. The time comes from job timestamps in the database, so worker
// start-up before the first job and the polling delay after the last one stay out of it.
struct Ingest {
  double seconds = 0;   // scan start to the last hash or metadata job
  std::int64_t assets = 0;
};

// Runs `tessit --catalog-watch` for the space until nothing of it is queued
// or running, then reads the span of its scan, hash and metadata jobs.
Ingest drain_space(db::Pool& pool, const std::vector<std::pair<std::string, std::string>>& env,
                   const platform::Uuid& space) {
  // The variables are set in this process before the worker is created. The 1 makes them replace
  // existing values: the second run has to override the first run's AMBRISA_SPACE_ID and
  // AMBRISA_CACHE_ROOT.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  {
    // AMBRISA_BENCH_TESSIT names a copy of the worker program, so that a
    // rebuild of the tree during a long run does not replace it mid-run.
    const char* program = std::getenv("AMBRISA_BENCH_TESSIT");
    // An unset or empty variable falls back to the built-in program path. The worker lives for
    // this block, so it is gone before the failed jobs and times are read, and also when the
    // deadline throws.
    library::testing::Child worker({program && *program ? program : AMBRISA_TESSIT_BINARY, "--catalog-watch"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(2);
    // Running jobs count as well as queued ones, since the last jobs leave the queue before they
    // are done. The scan must already be queued when this loop starts: with no job in the space
    // the first count is 0 and the wait ends at once.
    while (count(pool, "SELECT count(*)::bigint AS n FROM jobs WHERE space_id = $1 AND state IN ('queued', 'running')",
                 {space}) != 0) {
      // Checked after a count other than zero, so a queue found empty is never reported as a
      // timeout.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the queue did not drain");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // A failed job also leaves the queue, so an empty queue alone does not prove that the ingest
  // worked.
  if (count(pool, "SELECT count(*)::bigint AS n FROM jobs WHERE space_id = $1 AND state = 'failed'", {space}) != 0) {
    throw std::runtime_error("jobs failed in space " + space.to_string());
  }
  auto conn = pool.acquire();
  // The span runs from the earliest start to the latest end and is not a sum of job durations, so
  // jobs that overlap are not counted twice. A scan starting at 0 s and a last metadata job ending
  // at 20 s give 20, however many jobs ran between.
  auto row = (*conn)->query_one(
      "SELECT extract(epoch FROM max(completed_at) - min(started_at))::float8 AS s FROM jobs WHERE space_id = $1 AND "
      "kind IN ('import_scan', 'hash_asset', 'extract_metadata') AND state = 'succeeded'",
      {space});
  if (!row) throw std::runtime_error(row.error().message());
  Ingest ingest;
  // Over no matching rows max and min yield NULL in one row, not an empty result, hence the
  // optional; it is read as 0.
  ingest.seconds = row->get<std::optional<double>>("s").value().value_or(0);
  ingest.assets = count(pool, "SELECT count(*)::bigint AS n FROM assets WHERE space_id = $1", {space});
  return ingest;
}

}  // namespace

int main() {
  try {
    const char* wanted = std::getenv("AMBRISA_BENCH_REMOTE_INGEST_FILES");
    // This number is both the frame count given to ffmpeg and the asset count expected in each
    // space at the end.
    const int files = wanted ? std::atoi(wanted) : 10000;
    // Holds the photos, credentials, keys, caches and runtime folder. It is declared before the
    // objects that use these paths, so it outlives them.
    library::testing::TempDir root;
    const fs::path photos = root.path() / "photos";
    fs::create_directories(photos);
    // Different small frames from one ffmpeg run.
    bench::run_or_throw("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=160x120:rate=25",
                                   "-frames:v", std::to_string(files), "-q:v", "5", (photos / "img-%05d.jpg").string()});

    library::testing::S3Server server;
    // Every object in one botocore process.
    auto uploaded = library::testing::run_python(
        "import os, sys, botocore.session\n"
        "s = botocore.session.get_session().create_client('s3', endpoint_url=sys.argv[1], region_name='us-east-1',"
        " aws_access_key_id='S3RVER', aws_secret_access_key='S3RVER')\n"
        "for name in sorted(os.listdir(sys.argv[2])):\n"
        "    with open(os.path.join(sys.argv[2], name), 'rb') as f:\n"
        "        s.put_object(Bucket='photos', Key='lib/' + name, Body=f.read())\n",
        {server.endpoint(), photos.string()});
    // An upload that raises ends the script, so this one status covers all objects. Their keys
    // have the form lib/img-00001.jpg, which is why the remote library below uses the prefix lib.
    if (uploaded.status != 0) throw std::runtime_error("uploading the objects failed");

    bench::ScratchCatalog scratch("remote_ingest");
    auto pool = db::open_database(scratch.url());
    if (!pool) throw std::runtime_error(pool.error().message());
    const fs::path credentials = root.path() / "credentials.json";
    const fs::path keys = root.path() / "keys";
    // The store is written through the same two paths that later reach the library context and the
    // worker, so both can find the secret.
    library::CredentialStore store(credentials, keys);
    library::StoredCredential secret;
    secret.access_key_id = library::testing::S3Server::kAccessKey;
    secret.secret_access_key = library::testing::S3Server::kSecretKey;
    // The name has to equal the credential_ref of the remote library row.
    if (!store.put_credential("bench-s3", secret)) throw std::runtime_error("storing the credential failed");

    // Two spaces share one database, and the job and asset queries filter by space, so neither run
    // counts the other's rows.
    const auto local_space = platform::Uuid::random_v4();
    const auto remote_space = platform::Uuid::random_v4();
    auto local = db::catalog::upsert_managed_library(*pool, local_space, platform::Uuid::random_v4(),
                                                     fs::canonical(photos).string(), "local");
    if (!local) throw std::runtime_error(local.error().message());
    const auto remote = platform::Uuid::random_v4();
    {
      // The block gives up this connection before the ingests start.
      auto conn = pool->acquire();
      if (auto made = (*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {remote_space});
          !made) {
        throw std::runtime_error(made.error().message());
      }
      auto added = (*conn)->execute(
          "INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config, "
          "credential_ref) VALUES ($1, $2, 'bench-s3', 's3-compatible', $3::jsonb, 'bench-s3')",
          {remote, remote_space,
           R"({"type":"s3-compatible","endpoint":")" + server.endpoint() +
               R"(","bucket":"photos","prefix":"lib","region":"us-east-1"})"});
      if (!added) throw std::runtime_error(added.error().message());
    }

    // Queues the scan first and then starts the worker that drains it. Each source has its own
    // cache folder: both hold the same image bytes, and a shared cache could let the second run
    // profit from the first.
    auto ingest = [&](const platform::Uuid& space, const platform::Uuid& library_id, const std::string& cache) {
      fs::create_directories(root.path() / cache);
      fs::create_directories(root.path() / "runtime");
      library::LibraryContext context(*pool, root.path() / cache);
      context.attach_credentials(std::make_shared<library::CredentialStore>(credentials, keys));
      if (auto queued = library::rescan_library_source(context, space, library_id); !queued) {
        throw std::runtime_error(queued.error().message());
      }
      // The worker gets the same database, cache and credentials as the context that queued the
      // scan.
      return drain_space(*pool,
                         {{"AMBRISA_DATABASE_URL", scratch.url()},
                          {"AMBRISA_CACHE_ROOT", (root.path() / cache).string()},
                          {"AMBRISA_RUNTIME_ROOT", (root.path() / "runtime").string()},
                          {"AMBRISA_SPACE_ID", space.to_string()},
                          {"AMBRISA_ANALYSIS_ENABLE", "0"},
                          {"AMBRISA_CREDENTIALS_FILE", credentials.string()},
                          {"AMBRISA_CREDENTIALS_KEY_DIR", keys.string()}},
                         space);
    };
    // The two runs follow one another, so they do not compete for the machine.
    const Ingest folder = ingest(local_space, *local, "cache-local");
    const Ingest s3 = ingest(remote_space, remote, "cache-remote");
    // The rates divide by the number of files, so they hold only if each space has exactly that
    // many assets.
    if (folder.assets != files || s3.assets != files) {
      throw std::runtime_error("expected " + std::to_string(files) + " assets, found " +
                               std::to_string(folder.assets) + " local and " + std::to_string(s3.assets) + " remote");
    }
    // With 10000 files, 20 s locally and 40 s remotely give 500 and 250 files/s and a ratio of
    // 0.5; below 1 the remote source is slower.
    const double local_rate = files / folder.seconds;
    const double remote_rate = files / s3.seconds;
    std::printf("BENCH remote_ingest.local_files_per_s %.3f files/s\n", local_rate);
    std::printf("BENCH remote_ingest.s3_files_per_s %.3f files/s\n", remote_rate);
    std::printf("BENCH remote_ingest.s3_files_per_s_ratio %.3f x\n", remote_rate / local_rate);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_remote_ingest: %s\n", error.what());
    return 1;
  }
  return 0;
}
