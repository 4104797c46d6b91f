/*
 * Runs the generation task queue held in two database tables and turns its rows into
 * GenerationTask values with their candidates attached. Claiming and starting lock a queued row in
 * a transaction, move it to running or failed, commit, and then reload the task over a fresh
 * connection. Loading a task takes its own connection from the pool, so callers give theirs back
 * first. The last function touches no database: it checks that a candidate's recorded canvas
 * agrees with the padding asked for in the request.
 */
#include "ambrisa/db/catalog/generation_tasks.hpp"

#include <array>
#include <functional>
#include <utility>

#include "ambrisa/db/connection.hpp"
#include "json_columns.hpp"

namespace ambrisa::db::catalog {
namespace {

// The trailing space matters: callers append a WHERE clause directly. space_id is not selected, so
// a caller has to filter on it in its own clause. read_generation_task_row reads its columns by
// name from this list.
constexpr std::string_view kTaskColumns =
    "SELECT task_id, asset_id, source_blob_hash, input_recipe_hash, mask_blob_hash, mode, model_profile, prompt, "
    "seed, candidate_count, max_attempts, attempt, status, cancellation_requested, error, request, created_at, "
    "updated_at FROM zevir_generation_tasks ";

// The statuses update_generation_task accepts. The SQL in this file spells the same words out as
// literals, so a renamed status has to change in both places.
constexpr std::array<std::string_view, 6> kStatuses{"queued",    "running",   "cancel_requested",
                                                    "completed", "cancelled", "failed"};

DbError invalid_task() { return DbError(DbErrorCode::InvalidZevirGenerationTask); }

// Keeps three outcomes apart: a null column gives an empty optional, a good hash gives a filled
// one, and text that does not parse gives an error rather than passing as null.
std::expected<std::optional<BlobHash>, DbError> optional_blob(const std::optional<std::string>& text) {
  if (!text) return std::optional<BlobHash>{};
  auto blob = parse_blob_hash(*text);
  if (!blob) return std::unexpected(blob.error());
  return std::optional<BlobHash>{std::move(*blob)};
}

std::expected<std::uint8_t, DbError> small_count(RowReader& r, std::string_view column) {
  const auto value = r.get<std::int16_t>(column);
  if (!r.ok()) return std::unexpected(r.error());
  // Checked before the narrowing cast, which would otherwise wrap: a stored 256 would become 0 and
  // look like a task that was never tried.
  if (value < 0 || value > 255) return std::unexpected(invalid_task());
  return static_cast<std::uint8_t>(value);
}

// The "failed" or "running" move of a locked queued task.
std::expected<void, DbError> move_queued_task(Connection& connection, const platform::Uuid& task_id,
                                              std::int16_t attempt, std::int16_t max_attempts) {
  // attempt is the value before this move. With max_attempts 3, a task at attempt 2 goes to
  // running with attempt 3, while one already at 3 goes to failed. The UPDATE does not test the
  // status again, so the caller must hold the row lock and have seen 'queued' under it.
  const bool exhausted = attempt >= max_attempts;
  auto moved = connection.execute(
      exhausted ? "UPDATE zevir_generation_tasks SET status = 'failed', error = 'maximum attempts exhausted', "
                  "updated_at = now() WHERE task_id = $1"
                : "UPDATE zevir_generation_tasks SET status = 'running', attempt = attempt + 1, updated_at = now() "
                  "WHERE task_id = $1",
      {task_id});
  if (!moved) return std::unexpected(moved.error());
  return {};
}

}  // namespace

// The columns are read in one run and checked with a single ok() call. The hashes and the metadata
// stay raw until then, so nothing is parsed from a failed read.
std::expected<GenerationCandidate, DbError> read_generation_candidate_row(const Row& row) {
  RowReader r(row);
  GenerationCandidate candidate;
  candidate.candidate_id = r.get<platform::Uuid>("candidate_id");
  candidate.task_id = r.get<platform::Uuid>("task_id");
  const auto patch = r.get<std::string>("patch_blob_hash");
  const auto mask = r.get<std::optional<std::string>>("mask_blob_hash");
  candidate.input_recipe_hash = r.get<std::string>("input_recipe_hash");
  candidate.model_profile = r.get<std::string>("model_profile");
  const auto metadata = r.get<Json>("metadata");
  candidate.state = r.get<std::string>("state");
  candidate.adopted_at = r.get<std::optional<Timestamp>>("adopted_at");
  candidate.discarded_at = r.get<std::optional<Timestamp>>("discarded_at");
  candidate.created_at = r.get<Timestamp>("created_at");
  if (!r.ok()) return std::unexpected(r.error());
  auto patch_blob = parse_blob_hash(patch);
  if (!patch_blob) return std::unexpected(patch_blob.error());
  candidate.patch_blob = std::move(*patch_blob);
  auto mask_blob = optional_blob(mask);
  if (!mask_blob) return std::unexpected(mask_blob.error());
  candidate.mask_blob = std::move(*mask_blob);
  auto parsed = json_columns::parse(metadata, "metadata");
  if (!parsed) return std::unexpected(parsed.error());
  candidate.metadata = std::move(*parsed);
  return candidate;
}

// Builds a task from a row selected with kTaskColumns and runs a second query for its candidates.
// The two reads are separate statements with no shared transaction, so the candidates may be
// slightly newer than the task row.
std::expected<GenerationTask, DbError> read_generation_task_row(const Pool& pool, const Row& row) {
  RowReader r(row);
  GenerationTask task;
  task.task_id = r.get<platform::Uuid>("task_id");
  // The id must be known good before it is used as the parameter of the candidate query.
  if (!r.ok()) return std::unexpected(r.error());
  // This is a second connection if the caller still holds one. With a small pool, callers that
  // each kept one while asking for another could starve each other.
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // candidate_id breaks ties between equal creation times, so the order is stable from one load to
  // the next. The space is not checked here; that was up to the query which produced the row.
  auto candidate_rows = (*connection)->query(
      "SELECT candidate_id, task_id, patch_blob_hash, mask_blob_hash, input_recipe_hash, model_profile, metadata, "
      "state, adopted_at, discarded_at, created_at FROM zevir_generation_candidates WHERE task_id = $1 ORDER BY "
      "created_at, candidate_id",
      {task.task_id});
  if (!candidate_rows) return std::unexpected(candidate_rows.error());

  task.asset_id = r.get<platform::Uuid>("asset_id");
  const auto source = r.get<std::string>("source_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  auto source_blob = parse_blob_hash(source);
  if (!source_blob) return std::unexpected(source_blob.error());
  task.source_blob = std::move(*source_blob);
  task.input_recipe_hash = r.get<std::string>("input_recipe_hash");
  const auto mask = r.get<std::optional<std::string>>("mask_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  auto mask_blob = optional_blob(mask);
  if (!mask_blob) return std::unexpected(mask_blob.error());
  task.mask_blob = std::move(*mask_blob);
  task.mode = r.get<std::string>("mode");
  task.model_profile = r.get<std::string>("model_profile");
  task.prompt = r.get<std::optional<std::string>>("prompt");
  task.seed = r.get<std::optional<std::string>>("seed");
  // Pairs each column with the field it fills, so all three counters go through the same 0 to 255
  // check.
  for (auto [column, field] : {std::pair{"candidate_count", &task.candidate_count},
                               std::pair{"max_attempts", &task.max_attempts}, std::pair{"attempt", &task.attempt}}) {
    auto count = small_count(r, column);
    if (!count) return std::unexpected(count.error());
    *field = *count;
  }
  task.status = r.get<std::string>("status");
  task.cancellation_requested = r.get<bool>("cancellation_requested");
  task.error = r.get<std::optional<std::string>>("error");
  const auto request = r.get<Json>("request");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = json_columns::parse(request, "request");
  if (!parsed) return std::unexpected(parsed.error());
  task.request = std::move(*parsed);
  auto candidates = read_rows<GenerationCandidate>(*candidate_rows, read_generation_candidate_row);
  if (!candidates) return std::unexpected(candidates.error());
  task.candidates = std::move(*candidates);
  task.created_at = r.get<Timestamp>("created_at");
  task.updated_at = r.get<Timestamp>("updated_at");
  if (!r.ok()) return std::unexpected(r.error());
  return task;
}

std::expected<std::optional<GenerationTask>, DbError> fetch_generation_task(const Pool& pool,
                                                                            const platform::Uuid& space_id,
                                                                            const platform::Uuid& task_id) {
  // Declared outside the block so that the row outlives the connection, which is released before
  // read_generation_task_row acquires its own.
  std::optional<Row> row;
  {
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(connection.error());
    auto found =
        (*connection)->query_optional(std::string(kTaskColumns) + "WHERE task_id = $1 AND space_id = $2",
                                      {task_id, space_id});
    if (!found) return std::unexpected(found.error());
    row = std::move(*found);
  }
  // An unknown id and a task in another space look the same to the caller: an empty optional, not
  // an error.
  if (!row) return std::optional<GenerationTask>{};
  auto task = read_generation_task_row(pool, *row);
  if (!task) return std::unexpected(task.error());
  return std::optional<GenerationTask>{std::move(*task)};
}

// Lists the oldest queued tasks first without locking or changing them, so a listed task may be
// claimed by someone else before the caller acts on it. Candidates are loaded task by task, so a
// limit of 100 can mean 101 queries.
std::expected<std::vector<GenerationTask>, DbError> list_queued_generation_tasks(const Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 std::uint16_t limit) {
  // Zero and values above 100 are refused rather than clamped.
  if (limit < 1 || limit > 100) return std::unexpected(invalid_task());
  QueryResult rows;
  {
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(connection.error());
    auto found = (*connection)->query(std::string(kTaskColumns) +
                                          "WHERE space_id = $1 AND status = 'queued' ORDER BY created_at, task_id "
                                          "LIMIT $2",
                                      {space_id, static_cast<std::int64_t>(limit)});
    if (!found) return std::unexpected(found.error());
    rows = std::move(*found);
  }
  return read_rows<GenerationTask>(rows, [&](const Row& row) { return read_generation_task_row(pool, row); });
}

// Takes the oldest queued task that nobody else has locked. An empty result does not prove the
// queue is empty: the rows may be locked, or the chosen task may just have been marked failed
// because its attempts were used up. In that last case another call moves on to the next task.
std::expected<std::optional<GenerationTask>, DbError> claim_next_generation_task(const Pool& pool,
                                                                                 const platform::Uuid& space_id) {
  platform::Uuid task_id;
  {
    auto tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    // SKIP LOCKED lets two workers claim at once: the second passes over the row the first holds
    // and takes the next one instead of waiting.
    auto row = (*tx)->query_optional(std::string(kTaskColumns) +
                                         "WHERE space_id = $1 AND status = 'queued' ORDER BY created_at, task_id FOR "
                                         "UPDATE SKIP LOCKED LIMIT 1",
                                     {space_id});
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
      return std::optional<GenerationTask>{};
    }
    RowReader r(**row);
    task_id = r.get<platform::Uuid>("task_id");
    const auto attempt = r.get<std::int16_t>("attempt");
    const auto max_attempts = r.get<std::int16_t>("max_attempts");
    if (!r.ok()) return std::unexpected(r.error());
    if (auto moved = move_queued_task(tx->connection(), task_id, attempt, max_attempts); !moved) {
      return std::unexpected(moved.error());
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    // Tests the values read before the update, with the same condition as move_queued_task, and
    // the two must stay in step. It comes after the commit so that the failed status is stored
    // even though no task is returned.
    if (attempt >= max_attempts) return std::optional<GenerationTask>{};
  }
  // Must follow the commit: this reads over another connection, which would not see the
  // uncommitted move.
  return fetch_generation_task(pool, space_id, task_id);
}

// Starts one named task. Unlike claiming, it waits for a locked row, and it returns the task even
// when nothing was started, so the caller has to look at the status: an exhausted task comes back
// as failed, and one that was not queued comes back as it stands.
std::expected<std::optional<GenerationTask>, DbError> start_generation_task(const Pool& pool,
                                                                            const platform::Uuid& space_id,
                                                                            const platform::Uuid& task_id) {
  {
    auto tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    auto row = (*tx)->query_optional(
        "SELECT attempt, max_attempts, status FROM zevir_generation_tasks WHERE space_id = $1 AND task_id = $2 FOR "
        "UPDATE",
        {space_id, task_id});
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
      return std::optional<GenerationTask>{};
    }
    RowReader r(**row);
    const auto attempt = r.get<std::int16_t>("attempt");
    const auto max_attempts = r.get<std::int16_t>("max_attempts");
    const auto status = r.get<std::string>("status");
    if (!r.ok()) return std::unexpected(r.error());
    // Tested under the row lock, so of two concurrent starts just one sees 'queued' and raises
    // attempt.
    if (status == "queued") {
      if (auto moved = move_queued_task(tx->connection(), task_id, attempt, max_attempts); !moved) {
        return std::unexpected(moved.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
  return fetch_generation_task(pool, space_id, task_id);
}

// Overwrites the four state fields together, so an empty error clears the stored one. The row's
// current status is not part of the condition; the order of transitions rests with the caller. The
// result is false when no row matches the id and space.
std::expected<bool, DbError> update_generation_task(const Pool& pool, const platform::Uuid& space_id,
                                                    const platform::Uuid& task_id, std::string_view status,
                                                    std::uint8_t attempt, bool cancellation_requested,
                                                    const std::optional<std::string>& error) {
  bool known = false;
  for (auto candidate : kStatuses) known = known || candidate == status;
  // The bound of 3 is fixed here and is not compared with the row's own max_attempts.
  if (!known || attempt > 3) return std::unexpected(invalid_task());
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto updated = (*connection)->execute(
      "UPDATE zevir_generation_tasks SET status = $1, attempt = $2, cancellation_requested = $3, error = $4, "
      "updated_at = now() WHERE task_id = $5 AND space_id = $6",
      {status, static_cast<std::int16_t>(attempt), cancellation_requested, error, task_id, space_id});
  if (!updated) return std::unexpected(updated.error());
  return *updated == 1;
}

// Meant for a time when no worker is active in the space, since it requeues running tasks without
// checking whether anyone still works on them. It returns the ids of requeued and cancelled tasks
// alike, in no set order.
std::expected<std::vector<platform::Uuid>, DbError> reset_interrupted_generation_tasks(const Pool& pool,
                                                                                       const platform::Uuid& space_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // Both CASE expressions see the status from before the update, so the error text matches the
  // branch taken. attempt is left alone, so an interrupted run still counts: a task at 3 of 3 is
  // queued again, and its next claim marks it failed.
  auto rows = (*connection)->query(
      "UPDATE zevir_generation_tasks SET status = CASE WHEN status = 'cancel_requested' THEN 'cancelled' ELSE "
      "'queued' END, cancellation_requested = false, error = CASE WHEN status = 'cancel_requested' THEN 'generation "
      "was cancelled before the app exited' ELSE 'generation was interrupted when the app exited; retry is "
      "available' END, updated_at = now() WHERE space_id = $1 AND status IN ('running', 'cancel_requested') "
      "RETURNING task_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<platform::Uuid>(*rows, [](const Row& row) { return row.get<platform::Uuid>("task_id"); });
}

// Derives the expected canvas from the request and demands an exact match. Source dimensions [640,
// 480] with padding [10, 20, 30, 40] give an output of 640+10+30 = 680 by 480+20+40 = 540 and an
// offset of [10, 20].
bool outpaint_canvas_matches(const nlohmann::json& candidate_metadata, const nlohmann::json& request) {
  using Pointer = nlohmann::json::json_pointer;
  static const Pointer kDimensions("/canvasExpansion/sourceDimensions");
  static const Pointer kPadding("/canvasExpansion/padding");
  // Both paths are checked first because at() throws on a missing one.
  if (!request.contains(kDimensions) || !request.contains(kPadding)) return false;
  const auto& dimensions = request.at(kDimensions);
  const auto& padding = request.at(kPadding);
  if (!dimensions.is_array() || dimensions.size() != 2 || !padding.is_array() || padding.size() != 4) return false;
  std::array<std::uint64_t, 6> values{};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& value = i < 2 ? dimensions[i] : padding[i - 2];
    // Only non-negative integers: negative ones, fractions and every other
    // type do not match.
    if (!value.is_number_integer()) return false;
    // nlohmann stores integers as signed or unsigned, and is_number_integer accepts both. Reading
    // the unsigned kind as such keeps values above the signed 64-bit range intact.
    if (value.is_number_unsigned()) {
      values[i] = value.get<std::uint64_t>();
    } else {
      const auto signed_value = value.get<std::int64_t>();
      if (signed_value < 0) return false;
      values[i] = static_cast<std::uint64_t>(signed_value);
    }
  }
  // The order is fixed by the input: two dimensions, then padding as left, top, right, bottom.
  const auto [width, height, left, top, right, bottom] = values;
  std::uint64_t output_width = 0;
  std::uint64_t output_height = 0;
  // Unsigned sums would wrap silently to a small size that a candidate could then match, so an
  // overflow counts as no match.
  if (__builtin_add_overflow(width, left, &output_width) ||
      __builtin_add_overflow(output_width, right, &output_width) ||
      __builtin_add_overflow(height, top, &output_height) ||
      __builtin_add_overflow(output_height, bottom, &output_height)) {
    return false;
  }
  if (!candidate_metadata.is_object()) return false;
  auto canvas = candidate_metadata.find("canvas");
  if (canvas == candidate_metadata.end()) return false;
  const nlohmann::json expected{{"sourceWidth", width},
                                {"sourceHeight", height},
                                {"outputWidth", output_width},
                                {"outputHeight", output_height},
                                {"offset", nlohmann::json::array({left, top})}};
  // Integers compare equal across nlohmann's signed and unsigned kinds, but a
  // float never equals the integer here: 640.0 is not 640.
  std::function<bool(const nlohmann::json&, const nlohmann::json&)> same = [&](const nlohmann::json& a,
                                                                                const nlohmann::json& b) {
    // Has to come before the number comparison, since nlohmann's own == treats 640.0 and 640 as
    // equal.
    if (a.is_number_float() || b.is_number_float()) return false;
    // Has to come before the type comparison, because signed and unsigned integers have different
    // types there.
    if (a.is_number() && b.is_number()) return a == b;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    if (a.is_object()) {
      // With equal sizes, finding every key of one object in the other is enough. A canvas with an
      // extra member therefore does not match.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same(*it, *other)) return false;
      }
      return true;
    }
    return a == b;
  };
  return same(expected, *canvas);
}

}  // namespace ambrisa::db::catalog
