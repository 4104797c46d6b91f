/*
 * Builds a progress report for one space from its jobs, assets and library scans.
 * fetch_pipeline_progress fills a single result struct step by step: it seeds the stages, runs one
 * query per section, and derives the bottleneck and the overall sums from sections already filled.
 * The SQL is put together from shared fragments that rely on fixed names: $1 is the space id, v is
 * a visible asset and job is a row of jobs. Each query takes its own connection, so sections may
 * reflect slightly different moments. Arithmetic on counts saturates instead of overflowing.
 */
#include "ambrisa/db/catalog/pipeline_progress.hpp"

#include <algorithm>
#include <limits>

#include "ambrisa/db/catalog/job_control.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The position of a row in kKinds is its rank, so moving a row changes the order in which timings
// are reported. The kind and stage texts are also pasted into SQL by stage_case and must not
// contain a single quote.
struct KindRow {
  std::string_view kind;
  std::string_view stage;
  std::string_view label;
};

// The pipeline's job kinds in rank order.
constexpr KindRow kKinds[] = {
    {"import_scan", "discovery", "Import scan"},
    {"hash_asset", "ingest", "Hash / NAS read"},
    {"extract_metadata", "ingest", "Metadata probe"},
    {"generate_thumbnail", "ingest", "Grid thumbnail"},
    {"analyze_curation_asset", "analysis", "Visual / face / quality AI"},
    {"analyze_semantic_asset", "analysis", "Semantic AI"},
    {"analyze_pet_asset", "analysis", "Pet AI"},
    {"analyze_ocr_asset", "analysis", "OCR"},
    {"analyze_video_moment_asset", "video", "Video moments"},
    {"observe_sidecar", "metadata", "Sidecar metadata"},
    {"observe_media_pairs", "metadata", "Media pairing"},
};

// An addition can overflow only if both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// Taking away a negative number can only overflow upwards and taking away a positive one only
// downwards, so b decides again.
std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// Equal signs give a positive product and so the upper limit. A zero operand can't overflow and
// never gets to this choice.
std::int64_t mul_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) == (b < 0) ? kMax : kMin;
  return out;
}

// The SQL CASE that maps `job.kind` to its stage.
std::string stage_case() {
  // The text refers to job.kind, so a query that uses it must give the jobs table the alias job.
  // Kinds missing from the table become 'other', the same stage that pipeline_kind_info gives
  // them.
  std::string sql = "CASE job.kind";
  for (const KindRow& row : kKinds) {
    sql += " WHEN '" + std::string(row.kind) + "' THEN '" + std::string(row.stage) + "'";
  }
  return sql + " ELSE 'other' END";
}

// A visible asset: presented, not trashed, not archived, with a source whose file is not missing.
constexpr std::string_view kVisibleAssets =
    "visible AS (SELECT a.asset_id, a.original_blob_hash, a.media_kind FROM library_presentation_assets a "
    "WHERE a.space_id = $1 AND a.trashed_at IS NULL AND NOT a.is_archived AND EXISTS ("
    "SELECT 1 FROM asset_sources s JOIN library_files f ON f.library_id = s.library_id "
    "AND f.relative_path = s.relative_path WHERE s.asset_id = a.asset_id AND f.state <> 'missing'))";

// Compares the blob hash as well, so a thumbnail made from an earlier original doesn't count as
// ready. The surrounding query must name the visible asset v.
constexpr std::string_view kGridReady =
    "EXISTS (SELECT 1 FROM thumbnail_artifacts t WHERE t.asset_id = v.asset_id AND t.tier = 'grid' "
    "AND t.source_blob_hash = v.original_blob_hash)";

// Whether the asset has a job of the kinds in the states ("'a', 'b'" lists).
std::string asset_job_exists(std::string_view kinds, std::string_view states) {
  // Both lists are pasted into the statement as they are, so callers pass quoted constants, not
  // user input. It looks at all jobs of the asset, so an old failed job still matches after a
  // later retry; that is why callers test for done and active before they count a failure.
  return "EXISTS (SELECT 1 FROM jobs j WHERE j.space_id = $1 AND j.kind IN (" + std::string(kinds) +
         ") AND j.payload->>'assetId' = v.asset_id::text AND j.state IN (" + std::string(states) + "))";
}

// The state of the asset's latest job of the kind for its current original.
std::string latest_job_state(std::string_view kind) {
  // A job that names a source blob counts only if the blob is the asset's current one, while a job
  // without that key is accepted. Equal creation times are decided by job id, which keeps the
  // result stable. With no matching job the subquery is NULL, so comparisons with it need a
  // COALESCE.
  return "(SELECT j.state FROM jobs j WHERE j.space_id = $1 AND j.kind = '" + std::string(kind) +
         "' AND j.payload->>'assetId' = v.asset_id::text AND (NOT (j.payload ? 'sourceBlob') "
         "OR j.payload->>'sourceBlob' = v.original_blob_hash) ORDER BY j.created_at DESC, j.job_id DESC LIMIT 1)";
}

// Paused jobs count as active: they may still finish, so their assets are pending and not failed.
constexpr std::string_view kActive = "'queued', 'running', 'paused'";

// The connection goes out of scope on return, so the result has to stay usable without it.
std::expected<QueryResult, DbError> run(const Pool& pool, const std::string& sql, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query(sql, {space_id});
}

// Reads int64 columns of one aggregate row into the targets.
std::expected<void, DbError> read_counts(const QueryResult& rows,
                                         std::initializer_list<std::pair<const char*, std::int64_t*>> targets) {
  // Without a row the targets keep their values. On a read error some of them may already have
  // been overwritten, so the caller should drop the whole result.
  if (rows.empty()) return {};
  const Row row = rows[0];
  RowReader r(row);
  for (auto [column, target] : targets) *target = r.get<std::int64_t>(column);
  if (!r.ok()) return std::unexpected(r.error());
  return {};
}

// Fills the counters of stages that are already in out.stages, so the caller must seed that list
// first. The analysis and video stages count distinct assets, the others count jobs: an asset with
// two queued analysis jobs adds 1 to queued. With one queued and one running it adds 1 to each, so
// the states of a stage can add up to more than its assets.
std::expected<void, DbError> stage_counts(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  auto rows = run(pool,
                  "WITH counted AS (SELECT " + stage_case() +
                      " AS stage, job.state, job.payload->>'assetId' AS asset_key FROM jobs job "
                      "WHERE job.space_id = $1 AND job.state IN ('queued', 'running', 'paused', 'succeeded', "
                      "'failed') AND " +
                      kLiveFailedJobCondition +
                      ") SELECT stage, state, CASE WHEN stage IN ('analysis', 'video') "
                      "THEN count(DISTINCT asset_key) ELSE count(*) END AS count FROM counted GROUP BY stage, state",
                  space_id);
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    RowReader r(row);
    const auto stage = r.get<std::string>("stage");
    const auto state = r.get<std::string>("state");
    const auto count = r.get<std::int64_t>("count");
    if (!r.ok()) return std::unexpected(r.error());
    auto entry = std::find_if(out.stages.begin(), out.stages.end(),
                              [&](const PipelineStageProgress& s) { return s.stage == stage; });
    // A stage that was not seeded is an error, so a new stage in kKinds must also be in
    // kPipelineStages.
    if (entry == out.stages.end()) return std::unexpected(DbError(DbErrorCode::InvalidJobProgress));
    std::int64_t* target = state == "succeeded" ? &entry->completed
                           : state == "queued"  ? &entry->queued
                           : state == "running" ? &entry->running
                           : state == "paused"  ? &entry->paused
                           : state == "failed"  ? &entry->failed
                                                : nullptr;
    // GROUP BY yields one row for each stage and state, so a plain assignment is enough and
    // nothing has to be summed.
    if (!target) return std::unexpected(DbError(DbErrorCode::InvalidJobProgress));
    *target = count;
  }
  return {};
}

// Adds one timing per job kind that has jobs in the space. These figures count jobs, not distinct
// assets, so they need not add up to the stage counters.
std::expected<void, DbError> job_timings(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  const std::string hour = "state = 'succeeded' AND updated_at >= now() - interval '1 hour'";
  // Averages only jobs that succeeded within the last hour, in whole seconds. avg is NULL if no
  // job qualifies, and COALESCE turns this into 0, so 0 can also mean that there is no data. The
  // extra text is appended to the filter and must therefore start with AND.
  const auto average = [&](std::string_view seconds, std::string_view extra, std::string_view name) {
    return "COALESCE(round(avg(extract(epoch FROM (" + std::string(seconds) + "))) FILTER (WHERE " + hour +
           std::string(extra) + ")), 0)::bigint AS " + std::string(name);
  };
  // The earliest timestamp in the given state gives the greatest age: if the oldest queued job was
  // created 90.7 seconds ago, the result is 90. GREATEST keeps a timestamp in the future from
  // giving a negative age.
  const auto age = [](std::string_view since, std::string_view state, std::string_view name) {
    return "GREATEST(COALESCE(floor(extract(epoch FROM (now() - min(" + std::string(since) +
           ") FILTER (WHERE state = '" + std::string(state) + "')))), 0), 0)::bigint AS " + std::string(name);
  };
  auto rows = run(
      pool,
      "SELECT kind, count(*) FILTER (WHERE state = 'succeeded') AS completed, "
      "count(*) FILTER (WHERE state = 'queued') AS queued, count(*) FILTER (WHERE state = 'running') AS running, "
      "count(*) FILTER (WHERE state = 'paused') AS paused, count(*) FILTER (WHERE state = 'failed') AS failed, "
      "count(*) FILTER (WHERE state = 'succeeded' AND updated_at >= now() - interval '1 minute') AS last_minute, "
      "count(*) FILTER (WHERE state = 'succeeded' AND updated_at >= now() - interval '5 minutes') AS last_five, " +
          average("COALESCE(last_started_at, updated_at) - created_at", "", "queue_wait") + ", " +
          average("COALESCE(completed_at, updated_at) - COALESCE(last_started_at, updated_at)",
                  " AND completed_at IS NOT NULL", "run_time") +
          ", " + average("COALESCE(completed_at, updated_at) - created_at", "", "end_to_end") + ", " +
          age("created_at", "queued", "oldest_queued") + ", " +
          age("COALESCE(last_started_at, updated_at)", "running", "oldest_running") +
          " FROM jobs WHERE space_id = $1 GROUP BY kind",
      space_id);
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    RowReader r(row);
    PipelineJobTiming t;
    t.kind = r.get<std::string>("kind");
    // Binds each column alias of the statement to its field; a renamed alias has to be changed in
    // both places.
    for (auto [column, target] : {std::pair{"completed", &t.completed}, std::pair{"queued", &t.queued},
                                  std::pair{"running", &t.running}, std::pair{"paused", &t.paused},
                                  std::pair{"failed", &t.failed}, std::pair{"last_minute", &t.completed_last_minute},
                                  std::pair{"last_five", &t.completed_last_five_minutes},
                                  std::pair{"queue_wait", &t.average_queue_wait_seconds},
                                  std::pair{"run_time", &t.average_run_seconds},
                                  std::pair{"end_to_end", &t.average_end_to_end_seconds},
                                  std::pair{"oldest_queued", &t.oldest_queued_seconds},
                                  std::pair{"oldest_running", &t.oldest_running_seconds}}) {
      *target = r.get<std::int64_t>(column);
    }
    if (!r.ok()) return std::unexpected(r.error());
    PipelineKindInfo info = pipeline_kind_info(t.kind);
    t.label = std::move(info.label);
    t.stage = std::move(info.stage);
    // Needs the counters read above, so it can't run before the ok() test.
    derive_pipeline_timing(t);
    out.job_timings.push_back(std::move(t));
  }
  // Rank order; kinds outside the table keep the statement's order among themselves.
  std::stable_sort(out.job_timings.begin(), out.job_timings.end(),
                   [](const PipelineJobTiming& a, const PipelineJobTiming& b) {
                     // Unknown kinds share one rank past the end of the table, which makes them
                     // equal here and leaves their order to the stable sort.
                     return pipeline_kind_info(a.kind).rank < pipeline_kind_info(b.kind).rank;
                   });
  return {};
}

// Sorts the visible assets into ready, failed and pending by their grid thumbnail. An asset counts
// as failed only if it has no current thumbnail, no active thumbnail job and at least one failed
// one.
std::expected<void, DbError> browse_readiness(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  auto rows = run(pool,
                  "WITH " + std::string(kVisibleAssets) + ", judged AS (SELECT " + std::string(kGridReady) +
                      " AS ready, " + asset_job_exists("'generate_thumbnail'", kActive) + " AS active, " +
                      asset_job_exists("'generate_thumbnail'", "'failed'") +
                      " AS any_failed FROM visible v) SELECT count(*) AS total, count(*) FILTER (WHERE ready) AS "
                      "ready, count(*) FILTER (WHERE NOT ready AND NOT active AND any_failed) AS failed FROM judged",
                  space_id);
  if (!rows) return std::unexpected(rows.error());
  auto read = read_counts(*rows, {{"total", &out.browse_total}, {"ready", &out.browse_ready},
                                  {"failed", &out.browse_failed}});
  if (!read) return read;
  // Ready and failed exclude each other, so the rest can't be negative. Of 10 assets with 6 ready
  // and 1 failed, 3 are pending, including those for which no job exists yet.
  out.browse_pending = sub_saturating(sub_saturating(out.browse_total, out.browse_ready), out.browse_failed);
  return {};
}

// Completed when every kind has a succeeded job; failed when not completed,
// none is active and one failed.
std::expected<void, DbError> analysis_readiness(const Pool& pool, const Uuid& space_id, std::string_view media_kinds,
                                                std::initializer_list<std::string_view> kinds, std::int64_t& total,
                                                std::int64_t& completed, std::int64_t& pending,
                                                std::int64_t& failed) {
  // Two texts are built from the kinds. Success needs one EXISTS per kind joined with AND, because
  // a single IN list would be satisfied by one succeeded kind; for active and failed jobs one
  // match is enough, so they use the list. The kinds must not be empty, or the statement would
  // have no expression for done.
  std::string all_succeeded;
  std::string kind_list;
  for (std::string_view kind : kinds) {
    const std::string quoted = "'" + std::string(kind) + "'";
    if (!all_succeeded.empty()) all_succeeded += " AND ";
    all_succeeded += asset_job_exists(quoted, "'succeeded'");
    if (!kind_list.empty()) kind_list += ", ";
    kind_list += quoted;
  }
  auto rows = run(pool,
                  "WITH " + std::string(kVisibleAssets) + ", judged AS (SELECT " + all_succeeded + " AS done, " +
                      asset_job_exists(kind_list, kActive) + " AS active, " +
                      asset_job_exists(kind_list, "'failed'") + " AS any_failed FROM visible v WHERE v.media_kind IN (" +
                      std::string(media_kinds) +
                      ")) SELECT count(*) AS total, count(*) FILTER (WHERE done) AS completed, "
                      "count(*) FILTER (WHERE NOT done AND NOT active AND any_failed) AS failed FROM judged",
                  space_id);
  if (!rows) return std::unexpected(rows.error());
  auto read = read_counts(*rows, {{"total", &total}, {"completed", &completed}, {"failed", &failed}});
  if (!read) return read;
  // Pending is again the remainder, so it includes assets whose jobs have not been created.
  pending = sub_saturating(sub_saturating(total, completed), failed);
  return {};
}

// Judges each visible asset as a whole, by the latest job of each kind. It is completed when its
// thumbnail is current and its analysis has succeeded; images need both curation and semantic
// jobs, videos the video job, and other media kinds no analysis. An image whose semantic job
// failed counts as failed even while its curation job is running, because active jobs are not
// looked at here.
std::expected<void, DbError> overall_readiness(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  auto rows = run(
      pool,
      "WITH " + std::string(kVisibleAssets) + ", latest AS (SELECT v.media_kind, " + std::string(kGridReady) +
          " AS browse_ready, " + latest_job_state("generate_thumbnail") + " AS thumbnail, " +
          latest_job_state("analyze_curation_asset") + " AS curation, " +
          latest_job_state("analyze_semantic_asset") + " AS semantic, " +
          latest_job_state("analyze_video_moment_asset") +
          " AS video FROM visible v), judged AS (SELECT browse_ready, "
          "COALESCE(thumbnail = 'failed', false) AS browse_failed, "
          "CASE WHEN media_kind IN ('image', 'raw_image', 'live_zevir') "
          "THEN COALESCE(curation = 'succeeded' AND semantic = 'succeeded', false) "
          "WHEN media_kind = 'video' THEN COALESCE(video = 'succeeded', false) ELSE true END AS analysis_ready, "
          "COALESCE(curation = 'failed', false) OR COALESCE(semantic = 'failed', false) "
          "OR COALESCE(video = 'failed', false) AS analysis_failed FROM latest) "
          "SELECT count(*) AS total, count(*) FILTER (WHERE browse_ready AND analysis_ready) AS completed, "
          "count(*) FILTER (WHERE (NOT browse_ready AND browse_failed) OR (NOT analysis_ready AND analysis_failed)) "
          "AS failed FROM judged",
      space_id);
  if (!rows) return std::unexpected(rows.error());
  auto read = read_counts(*rows, {{"total", &out.pipeline_total}, {"completed", &out.pipeline_completed},
                                  {"failed", &out.pipeline_failed}});
  if (!read) return read;
  out.pipeline_pending =
      sub_saturating(sub_saturating(out.pipeline_total, out.pipeline_completed), out.pipeline_failed);
  return {};
}

// DISTINCT ON keeps the first row per library, and the descending start time makes that the latest
// scan, so items of earlier scans are left out. Pending is read from the outcomes and not computed
// as a remainder, so an item with an outcome outside these lists shows up in the total alone.
std::expected<void, DbError> scan_items(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  auto rows = run(pool,
                  "WITH latest AS (SELECT DISTINCT ON (s.library_id) s.scan_id FROM library_scans s "
                  "JOIN managed_libraries m ON m.library_id = s.library_id WHERE m.space_id = $1 "
                  "ORDER BY s.library_id, s.started_at DESC) "
                  "SELECT count(*) AS total, count(*) FILTER (WHERE i.outcome IN ('indexed', 'skipped', 'merged')) "
                  "AS completed, count(*) FILTER (WHERE i.outcome = 'pending') AS pending, "
                  "count(*) FILTER (WHERE i.outcome = 'failed') AS failed "
                  "FROM library_scan_items i JOIN latest ON latest.scan_id = i.scan_id",
                  space_id);
  if (!rows) return std::unexpected(rows.error());
  return read_counts(*rows, {{"total", &out.scan_total}, {"completed", &out.scan_completed},
                             {"pending", &out.scan_pending}, {"failed", &out.scan_failed}});
}

// Reports whether an import scan is queued or running with its total still unset. While this is
// true, the scan totals may still grow.
std::expected<void, DbError> scan_counting(const Pool& pool, const Uuid& space_id, LibraryPipelineProgress& out) {
  auto rows = run(pool,
                  "SELECT EXISTS (SELECT 1 FROM jobs WHERE space_id = $1 AND kind = 'import_scan' "
                  "AND state IN ('queued', 'running') AND progress_total IS NULL) AS counting",
                  space_id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return {};
  auto counting = (*rows)[0].get<bool>("counting");
  if (!counting) return std::unexpected(counting.error());
  out.scan_counting = *counting;
  return {};
}

}  // namespace

PipelineKindInfo pipeline_kind_info(std::string_view kind) {
  for (std::size_t rank = 0; rank < std::size(kKinds); ++rank) {
    if (kKinds[rank].kind == kind) {
      return {std::string(kKinds[rank].stage), std::string(kKinds[rank].label), static_cast<int>(rank)};
    }
  }
  // 11 is the number of rows in kKinds, one past the last rank, so unknown kinds sort after the
  // known ones. It has to grow with the table. The kind itself serves as the label.
  return {"other", std::string(kind), 11};
}

// Derives the rate and the remaining time from the counters, which must be filled in first.
void derive_pipeline_timing(PipelineJobTiming& t) {
  // Five minutes times 12 is an hour, so despite its name the field holds completions per hour: 10
  // jobs in the last five minutes give 120.
  t.throughput_per_minute = mul_saturating(t.completed_last_five_minutes, 12);
  const std::int64_t backlog = add_saturating(add_saturating(t.queued, t.running), t.paused);
  // Clears an earlier estimate, so a timing without backlog or without recent completions ends up
  // with none.
  t.estimated_remaining_minutes.reset();
  if (backlog >= 1 && t.throughput_per_minute >= 1) {
    // The factor 60 turns the hourly rate into minutes, rounded up: a backlog of 51 at 120 per
    // hour gives 3060 / 120 = 25 with a remainder, so 26. Testing the remainder avoids adding to a
    // value that may already be saturated.
    const std::int64_t work = mul_saturating(backlog, 60);
    t.estimated_remaining_minutes = work / t.throughput_per_minute + (work % t.throughput_per_minute != 0 ? 1 : 0);
  }
}

// Picks the kind with the highest score among those that still have work. The timings must have
// been through derive_pipeline_timing, which supplies the estimates.
std::optional<PipelineBottleneck> choose_pipeline_bottleneck(const std::vector<PipelineJobTiming>& timings) {
  const PipelineJobTiming* chosen = nullptr;
  std::int64_t best = 0;
  for (const PipelineJobTiming& t : timings) {
    if (add_saturating(add_saturating(t.queued, t.running), t.paused) <= 0) continue;
    // The score is in minutes: the estimate or the age of the oldest queued job, whichever is
    // greater. A kind with backlog but no estimate scores at least 1,000,000, so it ranks above
    // one that needs 26 minutes.
    const std::int64_t score =
        std::max(t.estimated_remaining_minutes.value_or(1'000'000), t.oldest_queued_seconds / 60);
    // On equal scores the later kind wins, so the order of the timings matters.
    if (!chosen || score >= best) {
      chosen = &t;
      best = score;
    }
  }
  if (!chosen) return std::nullopt;
  return pipeline_bottleneck(*chosen);
}

// The reason follows from the rate alone: a rate of 0 means that nothing succeeded in the last
// five minutes, so there is no drain time to name.
std::optional<PipelineBottleneck> pipeline_bottleneck(const std::optional<PipelineJobTiming>& chosen) {
  if (!chosen) return std::nullopt;
  return PipelineBottleneck{
      chosen->kind,
      chosen->label,
      chosen->throughput_per_minute != 0 ? "Longest estimated drain time"
                                         : "No completion recorded in the last 5 minutes",
      chosen->queued,
      chosen->throughput_per_minute,
      chosen->oldest_queued_seconds,
      chosen->oldest_running_seconds,
      chosen->estimated_remaining_minutes,
  };
}

std::vector<PipelineStageProgress> nonempty_pipeline_stages(const std::vector<PipelineStageProgress>& stages) {
  std::vector<PipelineStageProgress> kept;
  for (const PipelineStageProgress& s : stages) {
    // A stage with only completed or only failed work is kept; just those with all five counters
    // at zero are dropped, and the order stays the same.
    if (s.completed != 0 || s.queued != 0 || s.running != 0 || s.paused != 0 || s.failed != 0) kept.push_back(s);
  }
  return kept;
}

// The first failing query ends the call and its error is returned, so callers don't get a partly
// filled report.
std::expected<LibraryPipelineProgress, DbError> fetch_pipeline_progress(const Pool& pool, const Uuid& space_id) {
  LibraryPipelineProgress out;
  for (std::string_view stage : kPipelineStages) out.stages.push_back({std::string(stage)});
  if (auto done = stage_counts(pool, space_id, out); !done) return std::unexpected(done.error());
  if (auto done = job_timings(pool, space_id, out); !done) return std::unexpected(done.error());
  // Has to follow job_timings, which fills and sorts the list it chooses from.
  out.bottleneck = choose_pipeline_bottleneck(out.job_timings);
  if (auto done = browse_readiness(pool, space_id, out); !done) return std::unexpected(done.error());
  // Images must pass both kinds to count as completed. Pet AI and OCR jobs are not part of this
  // figure, though they do count in the analysis stage.
  if (auto done = analysis_readiness(pool, space_id, "'image', 'raw_image', 'live_zevir'",
                                     {"analyze_curation_asset", "analyze_semantic_asset"}, out.analysis_total,
                                     out.analysis_completed, out.analysis_pending, out.analysis_failed);
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = analysis_readiness(pool, space_id, "'video'", {"analyze_video_moment_asset"}, out.video_total,
                                     out.video_completed, out.video_pending, out.video_failed);
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = overall_readiness(pool, space_id, out); !done) return std::unexpected(done.error());
  if (auto done = scan_items(pool, space_id, out); !done) return std::unexpected(done.error());
  if (auto done = scan_counting(pool, space_id, out); !done) return std::unexpected(done.error());
  // Sums over the stages, so the units are mixed as in stage_counts: distinct assets for analysis
  // and video, jobs elsewhere. Paused work counts as remaining.
  for (const PipelineStageProgress& s : out.stages) {
    out.remaining = add_saturating(out.remaining, add_saturating(add_saturating(s.queued, s.running), s.paused));
    out.failed = add_saturating(out.failed, s.failed);
  }
  return out;
}

}  // namespace ambrisa::db::catalog
