/*
 * Finds assets without a grid thumbnail and queues jobs that generate one. It first deletes
 * catalogue rows whose cached file is gone, so the candidate query that follows sees the catalogue
 * without them. Ordinary candidates are collected and queued together at the end, while those with
 * a recoverable source failure get their source resolved again and are queued one by one. The
 * returned number counts jobs actually inserted.
 */
#include "ambrisa/tessit/thumbnail_backfill.hpp"

#include <sys/stat.h>

#include <vector>

#include "ambrisa/db/catalog/thumbnail_backfill.hpp"
#include "ambrisa/db/catalog/thumbnail_jobs.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/library/thumbnails.hpp"

namespace ambrisa::tessit {
namespace {

// Following links: anything but a regular file counts as lost.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::expected<std::uint64_t, std::string> backfill_missing_thumbnails(const db::Pool& pool,
                                                                      const library::LibraryContext& library,
                                                                      const platform::Uuid& space_id,
                                                                      std::uint16_t batch) {
  // The same batch size is passed to this query and to the candidate query, so one call handles a
  // limited amount of work.
  auto rows = db::catalog::list_least_recent_grid_thumbnails(pool, space_id, batch);
  if (!rows) return std::unexpected(rows.error().message());
  for (const auto& row : *rows) {
    if (is_regular_file(row.cache_path)) continue;
    auto deleted = db::catalog::delete_thumbnail_artifact(pool, row.asset_id, "grid");
    if (!deleted) return std::unexpected(deleted.error().message());
  }

  auto candidates = db::catalog::list_missing_thumbnail_candidates(pool, space_id, batch);
  if (!candidates) return std::unexpected(candidates.error().message());
  if (candidates->empty()) return 0;
  auto cache_root = library.thumbnail_cache_root();
  if (!cache_root) return std::unexpected(cache_root.error().message());

  std::uint64_t queued = 0;
  std::vector<db::BackfillJob> records;
  for (const auto& candidate : *candidates) {
    std::filesystem::path source = candidate.source_path;
    if (candidate.recoverable_source_failure) {
      auto resolved = library::resolve_original_source(library, candidate.asset_id);
      if (!resolved) {
        // A source that is unavailable for now skips just this candidate; any other error ends the
        // call, though jobs queued before it stay queued.
        if (library::source_unavailable_for_now(resolved.error())) continue;
        return std::unexpected(resolved.error().message());
      }
      // The file found must still carry the hash of the candidate, because the cache path below is
      // derived from that hash.
      if (!*resolved || (*resolved)->original_blob_hash != candidate.original_blob_hash) continue;
      source = (*resolved)->path;
    }
    auto payload = library::thumbnail_job_payload(
        candidate.asset_id, source,
        library::thumbnail_cache_path(*cache_root, candidate.original_blob_hash, library::ThumbnailTier::Grid),
        library::ThumbnailTier::Grid, candidate.original_blob_hash, false, candidate.media_kind == "video");
    if (!payload) return std::unexpected(payload.error().message());
    // One fixed key per asset and tier, so repeated runs refer to the same job.
    std::string key = "asset:" + candidate.asset_id.to_string() + ":thumbnail:grid";
    if (candidate.recoverable_source_failure) {
      // The failed job of the same key must not stop the retry.
      auto job = db::enqueue_job_with_policy(pool, space_id, db::JobKind::GenerateThumbnail, key,
                                             db::Json{std::move(*payload)}, true);
      if (!job) return std::unexpected(job.error().message());
      // An outcome other than Inserted added no job and is left out of the count.
      if (job->first == db::EnqueueOutcome::Inserted) ++queued;
      continue;
    }
    records.push_back({platform::Uuid::random_v4(), std::move(key), db::Json{std::move(*payload)}});
  }
  if (records.empty()) return queued;
  // Acquired after the loop, so this connection is not held while sources are being resolved.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto inserted = db::enqueue_backfill_jobs(**conn, space_id, db::JobKind::GenerateThumbnail, records);
  if (!inserted) return std::unexpected(inserted.error().message());
  // Adds both routes: two retries and five batch inserts give 7.
  return queued + inserted->size();
}

}  // namespace ambrisa::tessit
