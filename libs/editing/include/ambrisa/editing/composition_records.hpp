#pragma once

// The records the composition and generative-fill commands answer the web
// view with: stored compositions, generation tasks with their candidates, and
// a task's detail with the progress of the run working on it. Written as
// compact JSON, keys in the order of each struct; stored JSON (`document`,
// `metadata`, `request`) is written back with the keys of its objects in
// ascending byte order. Absent values are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {

struct CompositionRecord {
  platform::Uuid composition_id;
  platform::Uuid primary_asset_id;
  std::string kind;  // as stored
  nlohmann::json document = nlohmann::json::object();
  std::optional<std::string> output_blob;
  std::optional<std::string> output_path;
  std::string state;  // as stored
  json::Timestamp created_at{};
  json::Timestamp updated_at{};
};

struct GenerationCandidateRecord {
  platform::Uuid candidate_id;
  platform::Uuid task_id;
  std::string patch_blob;
  std::optional<std::string> mask_blob;
  std::string input_recipe_hash;
  std::string model_profile;
  nlohmann::json metadata = nlohmann::json::object();
  std::string state;  // as stored
  std::optional<json::Timestamp> adopted_at;
  std::optional<json::Timestamp> discarded_at;
  json::Timestamp created_at{};
};

struct GenerationTaskRecord {
  platform::Uuid task_id;
  platform::Uuid asset_id;
  std::string source_blob;
  std::string input_recipe_hash;
  std::optional<std::string> mask_blob;
  std::string mode;  // as stored
  std::string model_profile;
  std::optional<std::string> prompt;
  std::optional<std::string> seed;  // held as text
  std::uint8_t candidate_count = 0;
  std::uint8_t max_attempts = 0;
  std::uint8_t attempt = 0;
  std::string status;  // as stored
  bool cancellation_requested = false;
  std::optional<std::string> error;
  nlohmann::json request = nlohmann::json::object();
  std::vector<GenerationCandidateRecord> candidates;
  json::Timestamp created_at{};
  json::Timestamp updated_at{};
};

// The stage of a run working on a task.
enum class GenerationStage : std::uint8_t {
  preparing_input,
  rendering_input,
  loading_model,
  running_model,
  registering_candidates,
  cancelling,
};

// What the units of a run's progress count.
enum class GenerationWorkUnit : std::uint8_t { tile, step, decode_tile };

struct GenerationWorkProgress {
  std::uint64_t candidate_index = 0;
  std::uint64_t candidate_count = 0;
  GenerationWorkUnit unit = GenerationWorkUnit::step;
  std::uint64_t completed_units = 0;
  std::uint64_t total_units = 0;
};

// The task's record with the progress of the run in progress (both none
// when no run works on it).
struct GenerationTaskDetail {
  GenerationTaskRecord task;
  std::optional<GenerationStage> progress;
  std::optional<GenerationWorkProgress> work_progress;
};

std::string write_composition_record(const CompositionRecord& record);
std::string write_composition_records(const std::vector<CompositionRecord>& records);
std::string write_generation_candidate_record(const GenerationCandidateRecord& record);
std::string write_generation_task_record(const GenerationTaskRecord& record);
std::string write_generation_task_records(const std::vector<GenerationTaskRecord>& records);
// The reply of a command that may have no task to return: the record or "null".
std::string write_generation_task_reply(const std::optional<GenerationTaskRecord>& record);
std::string write_generation_task_detail(const GenerationTaskDetail& detail);
std::string write_generation_task_detail_reply(const std::optional<GenerationTaskDetail>& detail);

}  // namespace ambrisa::editing
