/*
 * Runs one bounded backfill round for each local AI service that is present: curation, semantic,
 * then OCR. The rounds are independent, so an absent service or a returned failure does not stop
 * the rest. Only curation's outcome is reported from here, through a report that the caller keeps
 * between rounds so that repeated results stay quiet.
 */
#include "ambrisa/desktop/maintenance/local_ai_backfills.hpp"

#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"

namespace ambrisa::desktop::maintenance {

namespace {

// Prints the first success once and a failure only when its text differs from the last. A success
// clears the remembered failure, so the same error seen before and after one is printed both
// times.
void report_curation(const std::expected<std::uint64_t, std::string>& outcome, CurationBackfillReport& report,
                     const std::function<void(const std::string&)>& line) {
  if (outcome) {
    if (!report.check_printed) {
      if (line) line("Ambrisa curation backfill checked; candidates evaluated=" + std::to_string(*outcome));
      report.check_printed = true;
    }
    report.last_failure.reset();
    return;
  }
  if (report.last_failure == outcome.error()) return;
  if (line) line("Ambrisa curation backfill scan failed: " + outcome.error());
  report.last_failure = outcome.error();
}

}  // namespace

void run_local_ai_backfills(const LocalAiServices& services, const db::Pool& pool, const platform::Uuid& space_id,
                            CurationBackfillReport& report, const std::function<void(const std::string&)>& line) {
  // An empty line function is allowed, and calling one directly would throw.
  const auto log = [&line](const std::string& text) {
    if (line) line(text);
  };
  if (services.curation) {
    const tessit::CurationRuntime runtime(services.curation);
    report_curation(tessit::backfill_stale_curation(pool, space_id, runtime, kLocalAiBackfillLimit, log), report, line);
  }
  if (services.semantic && services.semantic_encoder) {
    const tessit::SemanticRuntime runtime(services.semantic_encoder, services.budget);
    (void)tessit::backfill_stale_semantic(pool, space_id, runtime, kLocalAiBackfillLimit);
  }
  if (services.ocr) {
    const tessit::OcrRuntime runtime(pool, services.ocr);
    // The whole limit of the pass (the worker's maintenance pass lists at most 64).
    (void)tessit::backfill_ocr(pool, space_id, runtime, kLocalAiBackfillLimit, kLocalAiBackfillLimit);
  }
}

}  // namespace ambrisa::desktop::maintenance
