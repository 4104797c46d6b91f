/*
 * Turns composition records and generation tasks into JSON text; it offers writers only. The
 * describe overloads fix the keys, and most writers just hand a record or list to
 * json::write_text, which finds them by type. The reply writers add the case of an absent record,
 * written as null. The task detail is put together by hand, because it joins a task's members and
 * the progress of its run in one flat object.
 */
#include "ambrisa/editing/composition_records.hpp"

#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

using json::field;

// These texts are in camel case, so running_model becomes "runningModel", unlike the composition
// kinds, which keep underscores as in "hdr_panorama".
inline const auto& describe_enum(json::Tag<GenerationStage>) {
  using E = GenerationStage;
  static constexpr auto d = json::enumeration<E>({{E::preparing_input, "preparingInput"},
                                                  {E::rendering_input, "renderingInput"},
                                                  {E::loading_model, "loadingModel"},
                                                  {E::running_model, "runningModel"},
                                                  {E::registering_candidates, "registeringCandidates"},
                                                  {E::cancelling, "cancelling"}});
  return d;
}

inline const auto& describe_enum(json::Tag<GenerationWorkUnit>) {
  using E = GenerationWorkUnit;
  static constexpr auto d =
      json::enumeration<E>({{E::tile, "tile"}, {E::step, "step"}, {E::decode_tile, "decodeTile"}});
  return d;
}

inline const auto& describe(json::Tag<CompositionRecord>) {
  using R = CompositionRecord;
  static const auto d = json::record<R>(
      "CompositionRecord", json::lenient, field("compositionId", &R::composition_id),
      field("primaryAssetId", &R::primary_asset_id), field("kind", &R::kind), field("document", &R::document),
      field("outputBlob", &R::output_blob), field("outputPath", &R::output_path), field("state", &R::state),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
  return d;
}

inline const auto& describe(json::Tag<GenerationCandidateRecord>) {
  using R = GenerationCandidateRecord;
  static const auto d = json::record<R>(
      "GenerationCandidateRecord", json::lenient, field("candidateId", &R::candidate_id), field("taskId", &R::task_id),
      field("patchBlob", &R::patch_blob), field("maskBlob", &R::mask_blob),
      field("inputRecipeHash", &R::input_recipe_hash), field("modelProfile", &R::model_profile),
      field("metadata", &R::metadata), field("state", &R::state), field("adoptedAt", &R::adopted_at),
      field("discardedAt", &R::discarded_at), field("createdAt", &R::created_at));
  return d;
}

inline const auto& describe(json::Tag<GenerationTaskRecord>) {
  using R = GenerationTaskRecord;
  // write_generation_task_detail puts these members into a larger object and adds progress and
  // workProgress, so neither key may be added here, or the detail would hold it twice.
  static const auto d = json::record<R>(
      "GenerationTaskRecord", json::lenient, field("taskId", &R::task_id), field("assetId", &R::asset_id),
      field("sourceBlob", &R::source_blob), field("inputRecipeHash", &R::input_recipe_hash),
      field("maskBlob", &R::mask_blob), field("mode", &R::mode), field("modelProfile", &R::model_profile),
      field("prompt", &R::prompt), field("seed", &R::seed), field("candidateCount", &R::candidate_count),
      field("maxAttempts", &R::max_attempts), field("attempt", &R::attempt), field("status", &R::status),
      field("cancellationRequested", &R::cancellation_requested), field("error", &R::error),
      field("request", &R::request), field("candidates", &R::candidates), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at));
  return d;
}

inline const auto& describe(json::Tag<GenerationWorkProgress>) {
  using R = GenerationWorkProgress;
  static const auto d = json::record<R>(
      "GenerationWorkProgress", json::lenient, field("candidateIndex", &R::candidate_index),
      field("candidateCount", &R::candidate_count), field("unit", &R::unit),
      field("completedUnits", &R::completed_units), field("totalUnits", &R::total_units));
  return d;
}

std::string write_composition_record(const CompositionRecord& record) { return json::write_text(record); }

// No records give an empty JSON array, not null.
std::string write_composition_records(const std::vector<CompositionRecord>& records) {
  return json::write_text(records);
}

std::string write_generation_candidate_record(const GenerationCandidateRecord& record) {
  return json::write_text(record);
}

std::string write_generation_task_record(const GenerationTaskRecord& record) { return json::write_text(record); }

std::string write_generation_task_records(const std::vector<GenerationTaskRecord>& records) {
  return json::write_text(records);
}

// An absent task becomes the JSON literal null, so the reply is a complete JSON value in both
// cases.
std::string write_generation_task_reply(const std::optional<GenerationTaskRecord>& record) {
  return record ? write_generation_task_record(*record) : "null";
}

// The task's members, then the two of the run in progress.
std::string write_generation_task_detail(const GenerationTaskDetail& detail) {
  // The braces are written here because write_members leaves them out; write_text would close the
  // object before the two extra members could join it.
  std::string out = "{";
  // The last argument says that no member precedes these, so no comma is written in front of
  // taskId.
  json::Codec<GenerationTaskRecord>::write_members(out, detail.task, true);
  // The leading comma can be fixed text because the task record has members and none of them is
  // marked omit_none. The result has the form
  // {"taskId":...,"updatedAt":...,"progress":...,"workProgress":...}.
  out += ",\"progress\":";
  json::append_text(out, detail.progress);
  out += ",\"workProgress\":";
  json::append_text(out, detail.work_progress);
  out.push_back('}');
  return out;
}

// Follows the rule of write_generation_task_reply: null for no task, otherwise the full object.
std::string write_generation_task_detail_reply(const std::optional<GenerationTaskDetail>& detail) {
  return detail ? write_generation_task_detail(*detail) : "null";
}

}  // namespace ambrisa::editing
