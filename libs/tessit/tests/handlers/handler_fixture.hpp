/*
 * Lets a test play the worker that runs catalog jobs. A test puts files under the library root,
 * calls scan() to queue work, and then either claims single jobs to hand to a handler or lets
 * drain() take them in the queue's own order. claim() enqueues and goes through claim_id(), which
 * leases the row, so handlers see a job that matches the database. The SQL helpers report failures
 * as test expectations and return a fallback value, so the test goes on.
 */
#pragma once

// A migrated catalog with one space and one local library source over a
// fresh folder, and helpers to claim and run the catalog jobs it queues.

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/tessit/handlers/extract_metadata.hpp"
#include "ambrisa/tessit/handlers/hash_asset.hpp"
#include "ambrisa/tessit/handlers/import_scan.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ambrisa::tessit::handlers::testing {

namespace fs = std::filesystem;
using platform::Uuid;

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    // mkdtemp writes the final name over the X characters, so it needs a mutable buffer and not a
    // temporary string.
    std::string pattern = (fs::temp_directory_path() / "ambrisa-handlers-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
    root_ = dir_ / "library";
    fs::create_directories(root_);
    // Can only be built here, once dir_ is known, which is why the member is optional. The cache
    // lies beside the library folder and not in it, so a scan does not pick up cached files.
    context_.emplace(HandlerContext{db_.pool(), library::LibraryContext(db_.pool(), dir_ / "cache"), {}});
    auto source = db::catalog::upsert_managed_library(pool(), space_, library_, root_.string(), "local");
    EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().message());
  }
  // The error_code overload keeps a failed cleanup from throwing out of a destructor, which would
  // end the whole test program.
  ~HandlerTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const db::Pool& pool() const { return db_.pool(); }
  const HandlerContext& context() const { return *context_; }

  db::QueryResult sql(std::string_view text, const db::Params& params = {}) {
    auto conn = pool().acquire();
    EXPECT_TRUE(conn.has_value());
    auto rows = (*conn)->query(text, params);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message()) << " in " << text;
    return rows ? std::move(*rows) : db::QueryResult{};
  }
  // The query has to name its column n. Anything but a single non-null row gives -1, which no real
  // count can equal.
  std::int64_t count(std::string_view text, const db::Params& params = {}) {
    auto rows = sql(text, params);
    return rows.size() == 1 ? rows[0].get<std::int64_t>("n").value_or(-1) : -1;
  }
  // The query has to name its column v. "<no row>" also stands for more than one row, so a
  // comparison with real text checks that the row is unique as well.
  std::string text_of(std::string_view text, const db::Params& params = {}) {
    auto rows = sql(text, params);
    return rows.size() == 1 ? rows[0].get<std::string>("v").value_or("<null>") : "<no row>";
  }

  // A file with the given bytes, its time set `age` before now.
  fs::path write_file(const std::string& relative, const std::string& bytes,
                      std::chrono::seconds age = std::chrono::seconds(0)) {
    const auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement. The bytes are therefore
    // on file before the time is set below; a later flush would move the write time again.
    std::ofstream(path, std::ios::binary) << bytes;
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  // A small real JPEG made by ffmpeg.
  fs::path make_jpeg(const std::string& relative, const std::string& color = "red") {
    const auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    platform::ProcessRequest request;
    request.program = "ffmpeg";
    // One frame of a single colour from ffmpeg's built-in source, so no input file is needed; -y
    // lets a test overwrite an earlier picture.
    request.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + color + ":s=16x16", "-frames:v", "1",
                    path.string()};
    auto run = platform::run_process(request);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_bytes : std::string("spawn failed"));
    return path;
  }

  // Queues a job and takes it under a lease of its own, as a lane would.
  db::Job claim(db::JobKind kind, const std::string& key, const std::string& payload) {
    auto id = db::enqueue_job(pool(), space_, kind, key, db::Json{payload});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return claim_id(*id);
  }
  db::Job claim_id(const Uuid& job_id) {
    // Takes the row whatever state it is in, without asking the queue. The job is read from the
    // updated row, so it carries the new lease owner that later steps compare with.
    auto rows = sql(
        "UPDATE jobs SET state = 'running', lease_owner = $2, lease_expires_at = now() + interval '10 minutes', "
        "attempt_count = attempt_count + 1, last_started_at = now() WHERE job_id = $1 RETURNING *",
        {job_id, Uuid::random_v4()});
    EXPECT_EQ(rows.size(), 1u);
    auto job = db::read_job_row(rows[0]);
    EXPECT_TRUE(job.has_value());
    return *job;
  }

  std::string scan_payload(const Uuid& scan_id) const {
    return R"({"libraryId":")" + library_.to_string() + R"(","scanId":")" + scan_id.to_string() +
           R"(","rootPath":")" + root_.string() + R"("})";
  }

  // Runs one import scan; the handler's answer.
  std::expected<std::uint64_t, library::LibraryError> scan(const Uuid& scan_id, bool pre_canceled = false) {
    auto job = claim(db::JobKind::ImportScan, "library:" + library_.to_string() + ":scan", scan_payload(scan_id));
    std::atomic<bool> canceled{pre_canceled};
    return create_scan_and_discover_files(context(), job, canceled);
  }

  // Claims and runs the queued hash and metadata jobs until none is left;
  // other kinds are completed untouched. The failures' messages.
  std::vector<std::string> drain() {
    std::vector<std::string> failures;
    // The limit ends the loop even if some job kept coming back to the queue.
    for (int guard = 0; guard < 1000; ++guard) {
      auto conn = pool().acquire();
      db::ClaimOptions options{.lease_owner = Uuid::random_v4(), .space_id = space_, .catalog_lane = true};
      auto job = db::claim_next_job(**conn, options);
      EXPECT_TRUE(job.has_value());
      if (!job || !*job) break;
      const auto& claimed = **job;
      std::optional<library::LibraryError> failure;
      if (claimed.kind == db::JobKind::HashAsset) {
        if (auto r = run_hash_asset_job(context(), claimed); !r) failure = r.error();
      } else if (claimed.kind == db::JobKind::ExtractMetadata) {
        if (auto r = run_extract_metadata_job(context(), claimed, platform::CancellationToken()); !r) {
          failure = r.error();
        }
      } else {
        // Marks the job as done without doing its work, so a thumbnail job leaves the queue while
        // its row stays available for checks.
        EXPECT_TRUE(db::finish_job(**conn, claimed).value_or(false));
      }
      // A single allowed attempt is meant to make the failure final, so that it is reported once
      // and not retried by this loop.
      if (failure) {
        failures.push_back(failure->message());
        (void)db::fail_job(**conn, claimed, failure->message(), db::JobRetryPolicy{.max_attempts = 1});
      }
    }
    return failures;
  }

  // Declared first and so destroyed last: the context below holds this database's pool and must go
  // before it.
  testsupport::MigratedDatabase db_;
  fs::path dir_;
  fs::path root_;
  Uuid space_ = Uuid::random_v4();
  Uuid library_ = Uuid::random_v4();
  std::optional<HandlerContext> context_;
};

}  // namespace ambrisa::tessit::handlers::testing
