/*
 * Times two library operations in turn. The first copies a 64 MiB object from a test S3 server
 * into a fresh cache and sets that beside curl fetching the same object. The second fills a
 * migrated database and a folder with 256 small files, then has 16 threads resolve their originals
 * for about three seconds. Results go to stdout as BENCH lines and errors to stderr, while the
 * exit code stays 0.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "test_servers.hpp"

namespace lib = ambrisa::library;
namespace t = ambrisa::library::testing;
using Clock = std::chrono::steady_clock;
using ambrisa::platform::Uuid;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void cache_against_curl() {
  constexpr std::size_t kSize = 64u << 20;
  t::S3Server server;
  const std::string bytes = t::pattern_bytes(kSize, 3);
  server.put_bytes("lib/big.bin", bytes);
  const std::string hash = t::sha256_hex(bytes);
  // The root "lib" is put in front of the keys, so "big.bin" below names the object stored as
  // "lib/big.bin". curl gets the full path, bucket included.
  auto op = lib::configure_remote_service(lib::ProviderKind::S3Compatible, "s3",
                                          {{"bucket", server.bucket()},
                                           {"root", "lib"},
                                           {"access_key_id", t::S3Server::kAccessKey},
                                           {"secret_access_key", t::S3Server::kSecretKey},
                                           {"endpoint", server.endpoint()}},
                                          std::nullopt);
  if (!op) {
    std::fprintf(stderr, "bench: %s\n", op.error().message().c_str());
    return;
  }
  // Seconds, larger than a real round takes, so the first round's time replaces it and the best of
  // three remains.
  double ours = 1e9;
  double theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    // A new folder and a new random asset id in each round, so that an earlier round's copy can't
    // answer for the download.
    t::TempDir cache;
    lib::LibraryContext context(cache.path());
    auto start = Clock::now();
    auto copy = lib::cache_remote_original(context, Uuid::random_v4(), "big.bin", kSize, hash, *op);
    if (!copy) {
      std::fprintf(stderr, "bench: %s\n", copy.error().message().c_str());
      return;
    }
    ours = std::min(ours, seconds_since(start));

    t::TempDir plain;
    const std::string out = (plain.path() / "big.bin").string();
    // curl's process start counts in its time.
    start = Clock::now();
    t::Child curl({"/usr/bin/curl", "-s", "-o", out, server.endpoint() + "/photos/lib/big.bin"});
    if (curl.wait() != 0) std::fprintf(stderr, "bench: curl failed\n");
    theirs = std::min(theirs, seconds_since(start));
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("BENCH library.cache_throughput %.1f MiB/s\n", mib / ours);
  std::printf("BENCH library.curl_throughput %.1f MiB/s\n", mib / theirs);
  // Above 1 means faster than curl: 0.25 s gives 256 MiB/s, 0.20 s gives 320 MiB/s, and the ratio
  // is 0.80.
  std::printf("BENCH library.cache_throughput_ratio %.2f x\n", (mib / ours) / (mib / theirs));
}

void resolution_rate() {
  ambrisa::testsupport::MigratedDatabase database;
  t::TempDir dir;
  const auto root = dir.path() / "photos";
  const Uuid space = Uuid::random_v4();
  const Uuid library = Uuid::random_v4();
  auto conn = database.pool().acquire();
  auto run = [&](const std::string& sql, const ambrisa::db::Params& params) {
    auto done = (*conn)->execute(sql, params);
    if (!done) std::fprintf(stderr, "bench: %s\n", done.error().message().c_str());
  };
  // Rows go in from the owner down: space and library first, then for each file the blob, the
  // asset and the rows that name them.
  run("INSERT INTO spaces (space_id) VALUES ($1)", {space});
  run("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
      {library, space, root.string()});
  std::vector<Uuid> assets;
  for (int i = 0; i < 256; ++i) {
    const std::string name = "img" + std::to_string(i) + ".jpg";
    // Each file holds its own name as content, so all hashes differ and the length is name.size():
    // 8 bytes for img0.jpg, 10 for img255.jpg.
    t::write_file(root / name, name);
    struct stat st {};
    ::stat((root / name).c_str(), &st);
    // The seconds are widened before the multiplication to keep it in 64 bits: 1,700,000,000 s and
    // 5 ns become 1,700,000,000,000,000,005. The time is read back from disk, so the row matches
    // the file.
    const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::string hash = t::sha256_hex(name);
    Uuid asset = Uuid::random_v4();
    run("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    run("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space, hash});
    run("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {asset});
    run("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
        "VALUES ($1, $2, $3, $4)",
        {library, name, static_cast<std::int64_t>(name.size()), nanos});
    run("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library, name, asset});
    assets.push_back(asset);
  }
  lib::LibraryContext context(database.pool(), dir.path() / "cache");
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < 16; ++w) {
    threads.emplace_back([&, w] {
      // Each thread keeps to its own 16 assets: thread 3 takes 3, 19, up to 243, then 259 % 256 is
      // 3 again. This holds because 16 divides 256.
      for (std::size_t i = static_cast<std::size_t>(w); !stop; i += 16) {
        auto found = lib::resolve_original_source(context, assets[i % assets.size()]);
        // An error and an empty answer both count as failures, and the call still counts in the
        // rate.
        if (!found || !*found) ++failures;
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  // Joining first makes the counters final. The elapsed time is read afterwards, so it also covers
  // the calls that were still running when stop was set.
  for (auto& th : threads) th.join();
  std::printf("BENCH library.resolve_local_calls %.0f calls/s\n", static_cast<double>(calls) / seconds_since(start));
  if (failures) std::fprintf(stderr, "bench: %ld resolutions failed\n", failures.load());
}

}  // namespace

int main() {
  cache_against_curl();
  resolution_rate();
  return 0;
}
