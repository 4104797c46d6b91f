/*
 * Asks each curation, semantic and pet runtime that is present to release what it holds; the
 * runtimes themselves stay in the caller's set.
 */
#include "ambrisa/tessit/idle_sessions.hpp"

#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"

namespace ambrisa::tessit {

void release_idle_sessions(const AnalysisRuntimes& runtimes) {
  if (runtimes.curation) runtimes.curation->release_sessions();
  if (runtimes.semantic) runtimes.semantic->encoder().release();
  if (runtimes.pet) runtimes.pet->release_sessions();
}

}  // namespace ambrisa::tessit
