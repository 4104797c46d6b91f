#pragma once

// The model backfills the desktop's background loop runs each turn over the
// local AI services that are up: curation (with the repair of skipped faces on
// the preview), semantic embeddings and text recognition, each at most 100
// candidates a pass. The backfills themselves are the worker's; this is the
// desktop's turn over them and its reporting of the curation pass.

#include <functional>
#include <optional>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/desktop/local_ai_services.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::maintenance {

inline constexpr std::uint16_t kLocalAiBackfillLimit = 100;

// What the loop remembers of the curation passes between turns: the first
// success prints one check line per run, a failure prints only when its text
// differs from the last one printed.
struct CurationBackfillReport {
  std::optional<std::string> last_failure;
  bool check_printed = false;
};

// One turn of the backfills: each runs only when its service is present.
// Curation failures are reported through `line` as above; the semantic and
// OCR passes' failures are dropped (the next turn tries again).
void run_local_ai_backfills(const LocalAiServices& services, const db::Pool& pool, const platform::Uuid& space_id,
                            CurationBackfillReport& report, const std::function<void(const std::string&)>& line);

}  // namespace ambrisa::desktop::maintenance
