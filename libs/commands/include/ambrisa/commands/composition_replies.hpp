#pragma once

// The replies of the composition and generative-fill commands, written from
// the catalog's rows in the editing library's reply forms.
#include <string>
#include <vector>

#include "ambrisa/db/catalog/compositions.hpp"
#include "ambrisa/db/catalog/generation_tasks.hpp"
#include "ambrisa/editing/composition_records.hpp"

namespace ambrisa::commands {

editing::CompositionRecord composition_record_of(const db::catalog::ZevirComposition& row);
editing::GenerationCandidateRecord generation_candidate_record_of(const db::catalog::GenerationCandidate& row);
editing::GenerationTaskRecord generation_task_record_of(const db::catalog::GenerationTask& row);

// An array of CompositionRecord objects, in the rows' order.
std::string compositions_text(const std::vector<db::catalog::ZevirComposition>& rows);
// An array of GenerationTaskRecord objects, in the rows' order.
std::string generation_tasks_text(const std::vector<db::catalog::GenerationTask>& rows);

}  // namespace ambrisa::commands
