/*
 * Converts catalog rows for compositions and generation tasks into the editing records and passes
 * whole lists to the editing writers for their text. Blob hashes become hexadecimal text on the
 * way, and a task carries its converted candidates inside it.
 */
#include "ambrisa/commands/composition_replies.hpp"

namespace ambrisa::commands {
namespace {

// Keeps absence as absence: no blob gives no text, not an empty string.
std::optional<std::string> hex_of(const std::optional<db::catalog::BlobHash>& blob) {
  if (!blob) return std::nullopt;
  return blob->hex;
}

}  // namespace

editing::CompositionRecord composition_record_of(const db::catalog::ZevirComposition& row) {
  // Filled by position, so the values must stay in the field order of CompositionRecord; swapping
  // two of the same type would still compile.
  return {row.composition_id, row.primary_asset_id, row.kind,      row.document,  hex_of(row.output_blob),
          row.output_path,    row.state,            row.created_at, row.updated_at};
}

editing::GenerationCandidateRecord generation_candidate_record_of(const db::catalog::GenerationCandidate& row) {
  // The patch blob is not optional, so its hex is read directly, while the mask may be absent and
  // goes through hex_of.
  return {row.candidate_id,  row.task_id,    row.patch_blob.hex, hex_of(row.mask_blob),
          row.input_recipe_hash, row.model_profile, row.metadata, row.state,
          row.adopted_at,    row.discarded_at, row.created_at};
}

editing::GenerationTaskRecord generation_task_record_of(const db::catalog::GenerationTask& row) {
  // Designated initializers must follow the declaration order of the record. The candidates start
  // empty because each row needs its own conversion, done below in the order of the rows.
  editing::GenerationTaskRecord record{
      .task_id = row.task_id,
      .asset_id = row.asset_id,
      .source_blob = row.source_blob.hex,
      .input_recipe_hash = row.input_recipe_hash,
      .mask_blob = hex_of(row.mask_blob),
      .mode = row.mode,
      .model_profile = row.model_profile,
      .prompt = row.prompt,
      .seed = row.seed,
      .candidate_count = row.candidate_count,
      .max_attempts = row.max_attempts,
      .attempt = row.attempt,
      .status = row.status,
      .cancellation_requested = row.cancellation_requested,
      .error = row.error,
      .request = row.request,
      .candidates = {},
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
  record.candidates.reserve(row.candidates.size());
  for (const auto& candidate : row.candidates) record.candidates.push_back(generation_candidate_record_of(candidate));
  return record;
}

std::string compositions_text(const std::vector<db::catalog::ZevirComposition>& rows) {
  // The writer takes the complete list, so all rows are converted before any text is produced.
  std::vector<editing::CompositionRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(composition_record_of(row));
  return editing::write_composition_records(records);
}

std::string generation_tasks_text(const std::vector<db::catalog::GenerationTask>& rows) {
  std::vector<editing::GenerationTaskRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(generation_task_record_of(row));
  return editing::write_generation_task_records(records);
}

}  // namespace ambrisa::commands
