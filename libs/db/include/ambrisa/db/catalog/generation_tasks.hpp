#pragma once

// Queued generative-fill tasks (inpaint, replace, outpaint) with the candidate
// patches their attempts left, and the moves of a task between its states.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct GenerationCandidate {
  platform::Uuid candidate_id;
  platform::Uuid task_id;
  BlobHash patch_blob;
  std::optional<BlobHash> mask_blob;
  std::string input_recipe_hash;
  std::string model_profile;
  nlohmann::json metadata;
  std::string state;  // as stored
  std::optional<Timestamp> adopted_at;
  std::optional<Timestamp> discarded_at;
  Timestamp created_at;
};

struct GenerationTask {
  platform::Uuid task_id;
  platform::Uuid asset_id;
  BlobHash source_blob;
  std::string input_recipe_hash;
  std::optional<BlobHash> mask_blob;
  std::string mode;
  std::string model_profile;
  std::optional<std::string> prompt;
  std::optional<std::string> seed;
  std::uint8_t candidate_count = 0;
  std::uint8_t max_attempts = 0;
  std::uint8_t attempt = 0;
  std::string status;  // as stored
  bool cancellation_requested = false;
  std::optional<std::string> error;
  nlohmann::json request;
  std::vector<GenerationCandidate> candidates;  // oldest first
  Timestamp created_at;
  Timestamp updated_at;
};

std::expected<GenerationCandidate, DbError> read_generation_candidate_row(const Row& row);
// A task row with its candidates, which it reads through the pool.
std::expected<GenerationTask, DbError> read_generation_task_row(const Pool& pool, const Row& row);

std::expected<std::optional<GenerationTask>, DbError> fetch_generation_task(const Pool& pool,
                                                                            const platform::Uuid& space_id,
                                                                            const platform::Uuid& task_id);
// Up to `limit` (1 to 100) queued tasks, oldest first.
std::expected<std::vector<GenerationTask>, DbError> list_queued_generation_tasks(const Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 std::uint16_t limit);
// Moves the oldest queued task nobody else holds to "running" and spends an
// attempt. A task whose attempts are used up becomes "failed" instead and
// the answer is none: the caller asks again for the next one.
std::expected<std::optional<GenerationTask>, DbError> claim_next_generation_task(const Pool& pool,
                                                                                 const platform::Uuid& space_id);
// The same for one task; a task that is not queued is returned unchanged,
// an exhausted one is returned "failed".
std::expected<std::optional<GenerationTask>, DbError> start_generation_task(const Pool& pool,
                                                                            const platform::Uuid& space_id,
                                                                            const platform::Uuid& task_id);
// Records an attempt's outcome; whether the task was found in the space.
std::expected<bool, DbError> update_generation_task(const Pool& pool, const platform::Uuid& space_id,
                                                    const platform::Uuid& task_id, std::string_view status,
                                                    std::uint8_t attempt, bool cancellation_requested,
                                                    const std::optional<std::string>& error);
// After an exit of the app: running tasks go back to the queue (their attempt
// still counts), tasks being cancelled become cancelled. The changed ids.
std::expected<std::vector<platform::Uuid>, DbError> reset_interrupted_generation_tasks(const Pool& pool,
                                                                                       const platform::Uuid& space_id);

// Whether an outpaint candidate's recorded canvas is exactly the one the
// task request's canvas expansion describes.
bool outpaint_canvas_matches(const nlohmann::json& candidate_metadata, const nlohmann::json& request);

}  // namespace ambrisa::db::catalog
