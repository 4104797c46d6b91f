#include "ambrisa/db/jobs.hpp"

#include <array>

#include "ambrisa/db/jobs_json.hpp"

namespace ambrisa::db {
namespace {

constexpr const auto& kKindTexts = kJobKindTexts;
constexpr const auto& kStateTexts = kJobStateTexts;

// The columns of a Job, in the record's order.
constexpr std::string_view kJobColumns =
    "jobs.job_id, jobs.space_id, jobs.kind, jobs.state, jobs.deduplication_key, jobs.payload, jobs.attempt_count, "
    "jobs.lease_owner, jobs.progress_completed, jobs.progress_total, jobs.progress_detail, jobs.last_error, "
    "jobs.pause_requested";

std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

DbError invalid_lease() { return DbError(DbErrorCode::InvalidLeaseDuration); }

std::expected<std::optional<Job>, DbError> first_job(std::expected<QueryResult, DbError> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Job>();
  auto job = read_job_row((*rows)[0]);
  if (!job) return std::unexpected(job.error());
  return std::optional<Job>(std::move(*job));
}

std::expected<bool, DbError> one_row_changed(std::expected<std::uint64_t, DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// The update of the row named by the CTE `candidate` and what it returns.
std::string claim_set(std::string_view owner, std::string_view lease) {
  return text(text("UPDATE jobs SET state = 'running', attempt_count = jobs.attempt_count + 1, "
                   "started_at = COALESCE(jobs.started_at, now()), last_started_at = now(), completed_at = NULL, "
                   "lease_owner = ",
                   owner, ", lease_expires_at = now() + make_interval(secs => "),
              text(lease, "), updated_at = now() FROM candidate WHERE jobs.job_id = candidate.job_id RETURNING ",
                   kJobColumns));
}

// The claim's update of the chosen row and what it returns.
std::string claim_update(std::string_view candidate_sql, std::string_view owner, std::string_view lease) {
  return text("WITH candidate AS (", candidate_sql, ") ") + claim_set(owner, lease);
}

// Whether the payload's `assetId` names a video asset of the job's space.
// The member counts only as the hyphenated text of a uuid, in either case: it
// is compared, lowered, with the text of the video assets' ids, so a malformed
// member matches nothing instead of failing the statement. The video assets
// of a space by that text are a small query index (assets_video_asset_text_idx),
// so a job of an image asset is answered without reading its asset's row.
std::string names_video_asset(std::string_view assets_alias, std::string_view job_alias) {
  const std::string a(assets_alias);
  const std::string j(job_alias);
  return "EXISTS (SELECT 1 FROM assets " + a + " WHERE " + a + ".space_id = " + j + ".space_id AND " + a +
         ".media_kind = 'video' AND (" + a + ".asset_id::text) = lower(" + j + ".payload->>'assetId'))";
}

// The local claim. Candidates and their order are those of the queue's rules:
//   k1 interactive first, k2 the queue-class rank (0 for an old enough backfill
//   or live job, 1 for a young live job, 2 for any other), k3 the kind rank,
//   k4 the thumbnail priority epoch (descending), then available_at, created_at.
// The full form sorts every candidate and locks the first free one. The
// shortlist form first takes the best `kShortlist` candidates without locks,
// then locks the first of them that is free and still a candidate; it gives
// the same row unless every row of the shortlist is held or has changed, in
// which case the claim reads the shortlist again (a fresh snapshot no longer
// holds the rows that concurrent claims took) and, after `kShortlistAttempts`
// reads, falls back to the full form.
//
// The shortlist does not sort the backlog. The keys that do not depend on the
// clock (interactive, queue class, kind rank, epoch) are columns of
// jobs_claim_order_idx, so for one interactive flag and one queue class the
// index yields candidates already in (k3, k4 desc, available_at, created_at)
// order. Each queue-class rank is one or two such probes with a created_at
// range, each cut at `kShortlist` rows; the ranks are read in claim order
// and reading stops once the shortlist is full, so the later probes usually
// never run.
//
// The created_at range is checked in the index, but a probe still steps over
// every entry of the other age that comes before its rows in index order: a
// fresh scan's thousands of young jobs lie between the few old ones. So each
// probe first reads the rows of its range in created_at order from
// jobs_claim_age_idx (a query index), at most `kFewInRange` + 1 of them. When
// there are no more than `kFewInRange`, those are all the rows of the range
// and they are sorted directly; only a range with more rows is read in index
// order, where its rows are frequent enough to be found early.
//
// Every row read costs the payload expressions of the keys and filters, so
// the shortlist is kept short: sixteen rows outnumber the claims a worker
// runs at once (its catalog and analysis lanes), and a shortlist that the
// claims of several workers did use up is read again. The last read takes
// `kWideShortlist` rows: a claim whose shortlists were used up twice ran
// while many claims finished (a slow statement on a busy machine, or many
// workers), and a longer list is far cheaper than sorting every candidate.
constexpr int kShortlist = 16;
constexpr int kWideShortlist = 4 * kShortlist;
constexpr int kShortlistAttempts = 3;
// A range of no more rows than the shortlist holds is read whole.
constexpr int kFewInRange = kShortlist;

// The columns of jobs_claim_order_idx: the order keys that do not depend on
// the clock, written as the index writes them (the planner matches them by
// their form), so they must stay in step with the migration that creates it
// and with jobs_claim_age_idx (query_indexes), which begins with the first two.
// They give the same order as the keys k1, k3 and k4 below.
constexpr std::string_view kIndexInteractive = "(j.payload->'interactive' IS DISTINCT FROM 'true'::jsonb)";
constexpr std::string_view kIndexQueueClass =
    "(COALESCE(('{\"backfill\": 0, \"live\": 1}'::jsonb ->> COALESCE(j.payload->>'queueClass', 'live'))::integer, 2))";
constexpr std::string_view kIndexKindRank =
    "(COALESCE(('{\"import_scan\": 0, \"generate_thumbnail\": 1, \"extract_metadata\": 2, \"hash_asset\": 3, "
    "\"observe_sidecar\": 4, \"observe_media_pairs\": 4}'::jsonb ->> j.kind)::integer, 5))";
constexpr std::string_view kIndexEpoch =
    "(COALESCE(jsonb_path_query_first(j.payload, 'strict $.priorityEpoch ? (@.type() == \"number\")', '{}', true)"
    "::numeric * (j.kind = 'generate_thumbnail')::integer, 0))";

// `shortlist`: the number of rows of the shortlist form, or 0 for the full form.
std::string local_claim_sql(int shortlist) {
  const std::string queue_class = "COALESCE(j.payload->>'queueClass', 'live')";
  const std::string available =
      "((%.state = 'queued' AND %.available_at <= now()) OR (%.state = 'running' AND %.lease_expires_at < now()))";
  const auto with_alias = [&](std::string alias) {
    std::string out = available;
    for (auto at = out.find('%'); at != std::string::npos; at = out.find('%')) out.replace(at, 1, alias);
    return out;
  };
  const std::string base_rules =
      "j.state IN ('queued', 'running') AND " + with_alias("j") +
      " AND ($1::uuid IS NULL OR j.space_id = $1) "
      "AND (j.kind <> 'analyze_curation_asset' OR $2) "
      "AND (j.kind NOT IN ('analyze_semantic_asset', 'analyze_video_moment_asset') OR $3) "
      "AND (j.kind <> 'analyze_pet_asset' OR $4) "
      "AND (j.kind <> 'analyze_ocr_asset' OR $5) "
      "AND ($6::boolean IS NULL OR (j.kind IN ('import_scan', 'hash_asset', 'extract_metadata', "
      "'generate_thumbnail', 'observe_sidecar', 'observe_media_pairs')) = $6) ";
  // Video backfill waits while the space has image work queued or running.
  const std::string hold =
      "AND NOT (" + queue_class + " = 'backfill' AND " + names_video_asset("a", "j") +
      " AND EXISTS (SELECT 1 FROM jobs o WHERE o.space_id = j.space_id AND o.state IN ('queued', 'running') "
      "AND o.kind IN ('generate_thumbnail', 'analyze_curation_asset', 'analyze_semantic_asset', "
      "'analyze_pet_asset', 'analyze_ocr_asset') AND NOT " + names_video_asset("v", "o") + ")) ";
  const std::string rules = base_rules + hold;
  const std::string filter = "FROM jobs j WHERE " + rules;
  const std::string backfill_old = "j.created_at < now() - make_interval(secs => $9)";
  const std::string live_old = "j.created_at < now() - make_interval(secs => $10)";
  const std::string keys =
      "(CASE WHEN j.payload->'interactive' = 'true'::jsonb THEN 0 ELSE 1 END) AS k1, "
      "(CASE WHEN " + queue_class + " = 'backfill' AND " + backfill_old + " THEN 0 "
      "WHEN " + queue_class + " = 'live' AND " + live_old + " THEN 0 "
      "WHEN " + queue_class + " = 'live' THEN 1 ELSE 2 END) AS k2, " +
      "(CASE j.kind WHEN 'import_scan' THEN 0 WHEN 'generate_thumbnail' THEN 1 WHEN 'extract_metadata' THEN 2 "
      "WHEN 'hash_asset' THEN 3 WHEN 'observe_sidecar' THEN 4 WHEN 'observe_media_pairs' THEN 4 ELSE 5 END) AS k3, "
      "(CASE WHEN j.kind = 'generate_thumbnail' AND jsonb_typeof(j.payload->'priorityEpoch') = 'number' "
      "THEN (j.payload->>'priorityEpoch')::numeric ELSE 0 END) AS k4, j.available_at AS k5, j.created_at AS k6";
  const std::string order = "ORDER BY k1, k2, k3, k4 DESC, k5, k6";
  const std::string limit = " LIMIT " + std::to_string(shortlist);
  std::string candidate;
  if (shortlist > 0) {
    // One probe: one interactive flag taken from the rank's row below, and
    // one queue class and created_at range from the probe's row. `in_range`
    // holds the range's first rows in created_at order (from
    // jobs_claim_age_idx); `whole` takes them when they are all of the range,
    // `ordered` reads the range in index order otherwise (exactly one of the
    // two reads rows). The ordered form restates the two fixed leading columns in its order keys so that the
    // index order is the probe's order, and restates the lane selector as a
    // kind-rank range (catalog kinds are exactly the ranks below 5) so that
    // the index skips the other lane's kinds instead of reading them. The
    // created_at range is a condition on the index's last column, so rows of
    // the wrong age are passed over in the index without reading them.
    const auto probe = [&]() {
      const std::string kind_rank(kIndexKindRank);
      const std::string head = std::string(kIndexInteractive) + " = p.interactive AND " +
                               std::string(kIndexQueueClass) + " = s.class AND j.created_at >= s.after AND "
                               "j.created_at < s.before";
      const std::string few = std::to_string(kFewInRange);
      const std::string in_range = "WITH in_range AS MATERIALIZED (SELECT j.job_id FROM jobs j WHERE j.state IN "
                                   "('queued', 'running') AND " + head + " ORDER BY " + std::string(kIndexInteractive) +
                                   ", " + std::string(kIndexQueueClass) + ", j.created_at LIMIT " +
                                   std::to_string(kFewInRange + 1) + ") ";
      // All of them fit in the shortlist, so they need no order here: the
      // merge of the rank's probes sorts them. Each is read again by its key.
      const std::string whole = "(SELECT x.* FROM in_range CROSS JOIN LATERAL (SELECT j.job_id, " + keys +
                                " FROM jobs j WHERE j.job_id = in_range.job_id AND " + rules + "AND " + head +
                                ") x WHERE (SELECT count(*) FROM in_range) <= " + few + ")";
      const std::string ordered =
          "(SELECT j.job_id, " + keys + " " + filter + "AND " + head + " AND " + kind_rank +
          " >= (CASE WHEN $6::boolean IS FALSE THEN 5 ELSE 0 END) AND " + kind_rank +
          " <= (CASE WHEN $6::boolean IS TRUE THEN 4 ELSE 5 END) AND (SELECT count(*) FROM in_range) > " + few +
          " ORDER BY " + std::string(kIndexInteractive) + ", " + std::string(kIndexQueueClass) + ", " + kind_rank +
          ", " + std::string(kIndexEpoch) + " DESC, j.available_at, j.created_at" + limit + ")";
      return "(" + in_range + whole + " UNION ALL " + ordered + ")";
    };
    // The ranks in claim order, one row each: the interactive flag as the
    // index stores it (false first: interactive jobs), and one or two probes
    // given by queue class and created_at range. A second probe of class NULL
    // reads nothing. created_at is never NULL, so "older than the promotion
    // age" and "not older" split every class exactly.
    const std::string backfill_edge = "now() - make_interval(secs => $9)";
    const std::string live_edge = "now() - make_interval(secs => $10)";
    const std::string before_all = "'-infinity'::timestamptz";
    const std::string after_all = "'infinity'::timestamptz";
    std::string values;
    for (const char* interactive : {"false", "true"}) {
      const std::string flag(interactive);
      if (!values.empty()) values += ", ";
      // Rank 0: old backfill and old live jobs.
      values += "(" + flag + ", 0, " + before_all + ", " + backfill_edge + ", 1::integer, " + before_all + ", " +
                live_edge + "), ";
      // Rank 1: young live jobs.
      values += "(" + flag + ", 1, " + live_edge + ", " + after_all + ", NULL, " + before_all + ", " + after_all + "), ";
      // Rank 2: jobs of any other class, and young backfill jobs.
      values += "(" + flag + ", 2, " + before_all + ", " + after_all + ", 0, " + backfill_edge + ", " + after_all + ")";
    }
    // Each rank's probes merged in claim order; the ranks are read in the
    // order of their rows and reading stops once the shortlist is full, so
    // the later ranks usually never run. One parameterised plan serves every
    // rank and both of its probes (a rank's row gives its two probes as rows
    // of their own), which keeps the statement's plan small: its start-up
    // cost is paid on every claim. The interactive ranks are read only while
    // some interactive job is queued or running, which one step into
    // jobs_claim_age_idx tells; mostly there is none.
    const std::string interactive_jobs = "(SELECT true FROM jobs j WHERE j.state IN ('queued', 'running') AND " +
                                         std::string(kIndexInteractive) + " = false ORDER BY " +
                                         std::string(kIndexQueueClass) + ", j.created_at LIMIT 1)";
    const std::string ranks = "SELECT r.* FROM (VALUES " + values +
                              ") p(interactive, class_a, after_a, before_a, class_b, after_b, before_b) "
                              "CROSS JOIN LATERAL (SELECT x.* FROM (VALUES (p.class_a, p.after_a, p.before_a), "
                              "(p.class_b, p.after_b, p.before_b)) s(class, after, before) CROSS JOIN LATERAL " +
                              probe() + " x " + order + limit + ") r WHERE p.interactive OR " + interactive_jobs;
    // The ranks come in claim order, so the first rows read are the best ones.
    // The shortlist is sorted before its rows are read again, so that the
    // lock step reads them one at a time in claim order and stops at the
    // first it can lock. It answers the claimed row; a row of NULLs when the shortlist had rows
    // but none could be locked (the caller then runs the full form); nothing
    // when there was no candidate at all, so an idle lane never sorts the
    // backlog.
    return "WITH top AS (" + ranks + limit +
           "), candidate AS (SELECT job.job_id FROM (SELECT * FROM top " + order + ") top "
           "JOIN jobs job ON job.job_id = top.job_id "
           "WHERE job.state IN ('queued', 'running') AND " + with_alias("job") +
           " ORDER BY top.k1, top.k2, top.k3, top.k4 DESC, top.k5, top.k6 FOR UPDATE OF job SKIP LOCKED LIMIT 1), "
           "claimed AS (" + claim_set("$7", "$8") + ") SELECT claimed.* FROM (SELECT 1) one LEFT JOIN claimed ON true "
           "WHERE claimed.job_id IS NOT NULL OR EXISTS (SELECT 1 FROM top)";
  } else {
    // The row locked is the row filtered: a row that changed before its lock
    // is checked again against every candidate rule.
    candidate = "SELECT j.job_id, " + keys + " " + filter + order + " FOR UPDATE OF j SKIP LOCKED LIMIT 1";
  }
  return claim_update(candidate, "$7", "$8");
}

struct RemoteKind {
  JobKind kind;
  std::string_view capabilities;  // JSON array the worker's capabilities must contain
  bool any_profile;               // semantic: one profile fits; others: all must
};
constexpr std::array<RemoteKind, 3> kRemoteKinds = {{
    {JobKind::AnalyzeSemanticAsset, R"(["semantic_embedding"])", true},
    {JobKind::AnalyzePetAsset, R"(["pet_detection", "pet_identity_embedding"])", false},
    {JobKind::AnalyzeCurationAsset, R"(["visual_embedding", "zevir_quality", "face_curation", "face_identity_embedding"])",
     false},
}};

std::string remote_claim_sql(bool any_profile) {
  const std::string profiles = "(job.payload->'analysisProfiles')";
  const std::string fit =
      any_profile ? "(CASE WHEN jsonb_typeof(" + profiles + ") = 'array' THEN worker.model_profile_ids ?| ARRAY(SELECT "
                    "jsonb_array_elements_text(" + profiles + ")) ELSE false END)"
                  : "(CASE WHEN " + profiles + " IS NULL OR jsonb_typeof(" + profiles + ") = 'null' THEN true "
                    "WHEN jsonb_typeof(" + profiles + ") = 'array' THEN worker.model_profile_ids @> " + profiles +
                    " ELSE false END)";
  const std::string candidate =
      "SELECT job.job_id FROM jobs job, (SELECT model_profile_ids FROM compute_workers "
      "WHERE space_id = $1 AND worker_id = $2 AND lease_expires_at > now() AND capabilities @> $3::jsonb) worker "
      "WHERE job.space_id = $1 AND job.kind = $4 AND job.state IN ('queued', 'running') "
      "AND ((job.state = 'queued' AND job.available_at <= now()) OR (job.state = 'running' AND job.lease_expires_at < now())) "
      "AND " + fit + " ORDER BY job.available_at, job.created_at FOR UPDATE OF job SKIP LOCKED LIMIT 1";
  return claim_update(candidate, "$2", "$5");
}

constexpr std::string_view kLeaseCleared = "lease_owner = NULL, lease_expires_at = NULL";

std::string cancel_set() { return text("state = 'canceled', pause_requested = false, ", kLeaseCleared, ", updated_at = now()"); }

}  // namespace

std::string_view job_kind_text(JobKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view job_state_text(JobState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

std::expected<JobKind, DbError> parse_job_kind(std::string_view value) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == value) return static_cast<JobKind>(i);
  }
  return std::unexpected(DbError(DbErrorCode::InvalidJobKind, std::string(value)));
}

std::expected<JobState, DbError> parse_job_state(std::string_view value) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == value) return static_cast<JobState>(i);
  }
  return std::unexpected(DbError(DbErrorCode::InvalidJobState, std::string(value)));
}

std::expected<Job, DbError> read_job_row(const Row& row) {
  RowReader r(row);
  Job job;
  job.job_id = r.get<Uuid>("job_id");
  job.space_id = r.get<Uuid>("space_id");
  const auto kind = r.get<std::string>("kind");
  if (r.ok()) {
    if (auto parsed = parse_job_kind(kind)) job.kind = *parsed;
    else r.fail(parsed.error());
  }
  const auto state = r.get<std::string>("state");
  if (r.ok()) {
    if (auto parsed = parse_job_state(state)) job.state = *parsed;
    else r.fail(parsed.error());
  }
  job.deduplication_key = r.get<std::string>("deduplication_key");
  job.payload = r.get<Json>("payload");
  job.attempt_count = r.get<std::int32_t>("attempt_count");
  job.lease_owner = r.get<std::optional<Uuid>>("lease_owner");
  job.progress_completed = r.get<std::int64_t>("progress_completed");
  job.progress_total = r.get<std::optional<std::int64_t>>("progress_total");
  job.progress_detail = r.get<std::optional<std::string>>("progress_detail");
  job.last_error = r.get<std::optional<std::string>>("last_error");
  job.pause_requested = r.get<bool>("pause_requested");
  if (!r.ok()) return std::unexpected(r.error());
  return job;
}

std::expected<std::vector<JobSummary>, DbError> read_job_summary_row(const QueryResult& rows) {
  return read_rows<JobSummary>(rows, [](const Row& row) -> std::expected<JobSummary, DbError> {
    RowReader r(row);
    JobSummary s;
    s.job_id = r.get<Uuid>("job_id");
    s.kind = r.get<std::string>("kind");
    s.state = r.get<std::string>("state");
    s.progress_completed = r.get<std::int64_t>("progress_completed");
    s.progress_total = r.get<std::optional<std::int64_t>>("progress_total");
    s.progress_detail = r.get<std::optional<std::string>>("progress_detail");
    s.last_error = r.get<std::optional<std::string>>("last_error");
    s.attempt_count = r.get<std::int32_t>("attempt_count");
    s.created_at = r.get<Timestamp>("created_at");
    s.updated_at = r.get<Timestamp>("updated_at");
    s.pause_requested = r.get<bool>("pause_requested");
    if (!r.ok()) return std::unexpected(r.error());
    return s;
  });
}

std::int64_t JobRetryPolicy::delay_seconds(std::int32_t attempt_count) const {
  if (attempt_count <= 1) return first_delay_seconds;
  if (attempt_count == 2) return second_delay_seconds;
  return later_delay_seconds;
}

std::expected<std::optional<Job>, DbError> claim_next_job(Connection& conn, const ClaimOptions& o) {
  if (o.lease_seconds < 1 || o.backfill_promotion_seconds < 0 || o.live_promotion_seconds < 0) {
    return std::unexpected(invalid_lease());
  }
  static const std::string shortlist_sql = local_claim_sql(kShortlist);
  static const std::string wide_sql = local_claim_sql(kWideShortlist);
  static const std::string full_sql = local_claim_sql(0);
  const std::optional<bool> lane = o.catalog_lane;
  const Params params{o.space_id, o.allow_curation, o.allow_semantic, o.allow_pet, o.allow_ocr, lane,
                      o.lease_owner, static_cast<double>(o.lease_seconds),
                      static_cast<double>(o.backfill_promotion_seconds), static_cast<double>(o.live_promotion_seconds)};
  // The shortlist's plan is kept generic. Its custom plans cost several
  // milliseconds of planning each, and PostgreSQL compares the generic plan's
  // estimate against the average of the custom plans made so far: on a pooled
  // connection that made them while the queue was small, a queue grown a
  // hundredfold makes it plan every claim afresh for dozens of claims.
  //
  // A shortlist whose every row was taken by claims running at the same
  // time is read again, with a fresh snapshot in which those claims are
  // done, before the claim sorts every candidate.
  for (int attempt = 0; attempt < kShortlistAttempts; ++attempt) {
    const bool last = attempt + 1 == kShortlistAttempts;
    auto rows = conn.query_prepared_generic(last ? wide_sql : shortlist_sql, params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Job>();
    auto claimed = (*rows)[0].get<std::optional<Uuid>>("job_id");
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) return first_job(std::move(rows));
  }
  return first_job(conn.query_prepared(full_sql, params));
}

std::expected<std::optional<Job>, DbError> claim_remote_job(Connection& conn, const Uuid& space_id,
                                                            const Uuid& worker_id, JobKind kind,
                                                            std::optional<std::int64_t> lease_seconds) {
  const std::int64_t lease = lease_seconds.value_or(120);
  const RemoteKind* remote = nullptr;
  for (const RemoteKind& r : kRemoteKinds) {
    if (r.kind == kind) remote = &r;
  }
  if (remote == nullptr || lease < 15 || lease > 300) return std::unexpected(DbError(DbErrorCode::InvalidComputeWorker));
  static const std::string any_sql = remote_claim_sql(true);
  static const std::string all_sql = remote_claim_sql(false);
  return first_job(conn.query(remote->any_profile ? any_sql : all_sql,
                              {space_id, worker_id, std::string(remote->capabilities), job_kind_text(kind),
                               static_cast<double>(lease)}));
}

namespace {

std::expected<void, DbError> check_progress(const Job& job, std::int64_t completed, std::optional<std::int64_t> total) {
  if (completed < 0 || (total && *total < completed)) return std::unexpected(DbError(DbErrorCode::InvalidJobProgress));
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  return {};
}

}  // namespace

std::expected<bool, DbError> update_job_progress(Connection& conn, const Job& job, std::int64_t completed,
                                                 std::optional<std::int64_t> total, std::optional<std::string> detail) {
  if (auto ok = check_progress(job, completed, total); !ok) return std::unexpected(ok.error());
  return one_row_changed(conn.execute(
      "UPDATE jobs SET progress_completed = $3, progress_total = $4, progress_detail = $5, updated_at = now() "
      "WHERE job_id = $1 AND state = 'running' AND lease_owner = $2",
      {job.job_id, *job.lease_owner, completed, total, detail}));
}

std::expected<bool, DbError> report_job_progress(Connection& conn, const Job& job, std::int64_t completed,
                                                 std::optional<std::int64_t> total, std::optional<std::string> detail,
                                                 std::int64_t lease_seconds) {
  if (auto ok = check_progress(job, completed, total); !ok) return std::unexpected(ok.error());
  if (lease_seconds < 1) return std::unexpected(invalid_lease());
  return one_row_changed(conn.execute(
      "UPDATE jobs SET progress_completed = $3, progress_total = $4, progress_detail = $5, "
      "lease_expires_at = now() + make_interval(secs => $6), updated_at = now() "
      "WHERE job_id = $1 AND state = 'running' AND lease_owner = $2",
      {job.job_id, *job.lease_owner, completed, total, detail, static_cast<double>(lease_seconds)}));
}

std::expected<bool, DbError> finish_job(Connection& conn, const Job& job) {
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  return one_row_changed(conn.execute_prepared(
      text("UPDATE jobs SET state = CASE WHEN pause_requested THEN 'paused' ELSE 'succeeded' END, "
           "completed_at = CASE WHEN pause_requested THEN NULL ELSE now() END, pause_requested = false, "
           "progress_completed = COALESCE(progress_total, progress_completed), "
           "progress_detail = COALESCE(progress_detail, 'Complete'), ",
           kLeaseCleared, ", updated_at = now() WHERE job_id = $1 AND state = 'running' AND lease_owner = $2"),
      {job.job_id, *job.lease_owner}));
}

std::expected<std::optional<JobState>, DbError> fail_job(Connection& conn, const Job& job, std::string_view error,
                                                         const JobRetryPolicy& policy) {
  if (policy.max_attempts < 1 || policy.first_delay_seconds < 0 || policy.second_delay_seconds < 0 ||
      policy.later_delay_seconds < 0) {
    return std::unexpected(DbError(DbErrorCode::InvalidRetryPolicy));
  }
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  auto row = conn.query_optional(
      text("UPDATE jobs SET state = CASE WHEN attempt_count >= $3 THEN 'failed' ELSE 'queued' END, "
           "completed_at = CASE WHEN attempt_count >= $3 THEN now() ELSE NULL END, "
           "available_at = CASE WHEN attempt_count >= $3 THEN available_at "
           "ELSE now() + make_interval(secs => $4) END, pause_requested = false, ",
           kLeaseCleared,
           ", last_error = $5, updated_at = now() WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 "
           "RETURNING state"),
      {job.job_id, *job.lease_owner, policy.max_attempts, static_cast<double>(policy.delay_seconds(job.attempt_count)),
       std::string(error)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<JobState>();
  auto state = (*row)->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  auto parsed = parse_job_state(*state);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<JobState>(*parsed);
}

std::expected<bool, DbError> pause_job_on_request(Connection& conn, const Job& job) {
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  return one_row_changed(conn.execute(
      text("UPDATE jobs SET state = 'paused', pause_requested = false, ", kLeaseCleared,
           ", updated_at = now() WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 AND pause_requested = true"),
      {job.job_id, *job.lease_owner}));
}

std::expected<bool, DbError> lock_running_job(Connection& conn, const Uuid& job_id, const Uuid& lease_owner) {
  auto rows = conn.query(
      "SELECT job_id FROM jobs WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 AND pause_requested = false "
      "FOR UPDATE",
      {job_id, lease_owner});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

std::expected<std::uint64_t, DbError> recover_expired_leases(Connection& conn, const Uuid& space_id) {
  return conn.execute(text("UPDATE jobs SET state = 'queued', available_at = now(), pause_requested = false, ",
                           kLeaseCleared,
                           ", updated_at = now() WHERE space_id = $1 AND state = 'running' AND lease_expires_at < now()"),
                      {space_id});
}

std::expected<bool, DbError> lock_remote_job_for_result(Connection& conn, const Uuid& space_id, const Uuid& job_id,
                                                        JobKind kind, const Uuid& worker_id) {
  auto rows = conn.query(
      "SELECT job_id FROM jobs WHERE job_id = $1 AND space_id = $2 AND kind = $3 AND state = 'running' "
      "AND lease_owner = $4 AND lease_expires_at >= now() AND pause_requested = false FOR UPDATE",
      {job_id, space_id, job_kind_text(kind), worker_id});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

std::expected<bool, DbError> complete_remote_job(Connection& conn, const Uuid& job_id, const Uuid& worker_id,
                                                 std::string_view detail) {
  return one_row_changed(conn.execute(
      text("UPDATE jobs SET state = 'succeeded', progress_completed = COALESCE(progress_total, 1), "
           "progress_total = COALESCE(progress_total, 1), progress_detail = $3, pause_requested = false, ",
           kLeaseCleared,
           ", updated_at = now() WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 "
           "AND lease_expires_at >= now() AND pause_requested = false"),
      {job_id, worker_id, std::string(detail)}));
}

namespace {

// The job condition of the commands: the identifier, and the space when one is given.
constexpr std::string_view kJobInSpace = "job_id = $1 AND ($2::uuid IS NULL OR space_id = $2::uuid)";

std::expected<bool, DbError> set_job_paused_where(Connection& conn, const Uuid& job_id,
                                                  const std::optional<Uuid>& space_id, bool paused) {
  if (paused) {
    return one_row_changed(conn.execute(
        text("UPDATE jobs SET state = CASE WHEN state = 'queued' THEN 'paused' ELSE state END, "
             "pause_requested = (state = 'running'), updated_at = now() WHERE ",
             kJobInSpace, " AND state IN ('queued', 'running')"),
        {job_id, space_id}));
  }
  return one_row_changed(conn.execute(
      text("UPDATE jobs SET state = 'queued', pause_requested = false, available_at = now(), updated_at = now() "
           "WHERE ",
           kJobInSpace, " AND state = 'paused'"),
      {job_id, space_id}));
}

std::expected<std::optional<CanceledJob>, DbError> cancel_job_where(Connection& conn, const Uuid& job_id,
                                                                    const std::optional<Uuid>& space_id) {
  auto row = conn.query_optional(
      text(text("UPDATE jobs SET ", cancel_set(), " WHERE "), kJobInSpace,
           " AND state IN ('queued', 'running', 'paused') RETURNING kind, payload"),
      {job_id, space_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CanceledJob>();
  RowReader r(**row);
  const auto kind_text = r.get<std::string>("kind");
  const auto payload = r.get<Json>("payload");
  if (!r.ok()) return std::unexpected(r.error());
  auto kind = parse_job_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  return std::optional<CanceledJob>(CanceledJob{*kind, payload});
}

}  // namespace

std::expected<bool, DbError> set_job_paused(Connection& conn, const Uuid& job_id, bool paused) {
  return set_job_paused_where(conn, job_id, std::nullopt, paused);
}

std::expected<bool, DbError> set_job_paused(Connection& conn, const Uuid& space_id, const Uuid& job_id, bool paused) {
  return set_job_paused_where(conn, job_id, space_id, paused);
}

std::expected<std::optional<CanceledJob>, DbError> cancel_job(Connection& conn, const Uuid& job_id) {
  return cancel_job_where(conn, job_id, std::nullopt);
}

std::expected<std::optional<CanceledJob>, DbError> cancel_job(Connection& conn, const Uuid& space_id,
                                                              const Uuid& job_id) {
  return cancel_job_where(conn, job_id, space_id);
}

std::expected<std::uint64_t, DbError> cancel_queued_jobs(Connection& conn, const Uuid& space_id) {
  return conn.execute(text("UPDATE jobs SET ", cancel_set(),
                           " WHERE space_id = $1 AND state IN ('queued', 'running', 'paused')"),
                      {space_id});
}

std::expected<std::uint64_t, DbError> cancel_source_jobs(Connection& conn, const Uuid& space_id, const Uuid& source_id,
                                                         bool include_failed) {
  const std::string_view states = include_failed ? "('queued', 'running', 'paused', 'failed')" : "('queued', 'running', 'paused')";
  return conn.execute(text("UPDATE jobs SET ", cancel_set(),
                           text(" WHERE space_id = $1 AND payload->>'libraryId' = $2 AND state IN ", states)),
                      {space_id, source_id.to_string()});
}

std::expected<std::uint64_t, DbError> cancel_orphaned_scans(Connection& conn, const Uuid& space_id) {
  return conn.execute(
      text("UPDATE jobs SET ", cancel_set(),
           " WHERE space_id = $1 AND kind = 'import_scan' AND state IN ('queued', 'running', 'paused', 'failed') "
           "AND NOT EXISTS (SELECT 1 FROM managed_libraries m WHERE m.space_id = $1 "
           "AND m.library_id::text = jobs.payload->>'libraryId')"),
      {space_id});
}

std::expected<std::uint64_t, DbError> promote_job_interactive(Connection& conn, const Uuid& space_id, JobKind kind,
                                                              std::string_view deduplication_key) {
  return conn.execute(
      "UPDATE jobs SET payload = payload || '{\"interactive\": true}'::jsonb, available_at = now(), updated_at = now() "
      "WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 AND state = 'queued'",
      {space_id, job_kind_text(kind), deduplication_key});
}

std::expected<std::uint64_t, DbError> escalate_thumbnail_analysis(Connection& conn, const Uuid& space_id,
                                                                  std::string_view deduplication_key) {
  return conn.execute(
      "UPDATE jobs SET payload = payload || '{\"analysisEscalation\": true}'::jsonb, updated_at = now() "
      "WHERE space_id = $1 AND kind = 'generate_thumbnail' AND deduplication_key = $2 AND state IN ('queued', 'running')",
      {space_id, deduplication_key});
}

std::expected<std::optional<JobState>, DbError> fetch_job_state(Connection& conn, const Uuid& job_id) {
  auto row = conn.query_optional("SELECT state FROM jobs WHERE job_id = $1", {job_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<JobState>();
  auto state = (*row)->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  auto parsed = parse_job_state(*state);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<JobState>(*parsed);
}

std::expected<std::optional<bool>, DbError> job_pause_requested(Connection& conn, const Uuid& job_id) {
  auto row = conn.query_optional("SELECT pause_requested FROM jobs WHERE job_id = $1 AND state = 'running'", {job_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<bool>();
  auto value = (*row)->get<bool>("pause_requested");
  if (!value) return std::unexpected(value.error());
  return std::optional<bool>(*value);
}

}  // namespace ambrisa::db
