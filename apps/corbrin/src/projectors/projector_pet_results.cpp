/*
 * Drains a batch of pending pet results from the inbox into the catalog, one row at a time. A row
 * passes through parsing, validation, storing and reclustering, and is marked applied only at the
 * end. A failure at one of these steps comes back as text, is logged and recorded on the row, and
 * the pass goes on with the next row.
 */
#include "projectors/projector_pet_results.hpp"

#include "ambrisa/db/catalog/pet_analysis.hpp"
#include "ambrisa/json/json.hpp"
#include "startup/log.hpp"
#include "ambrisa/db/catalog/pet_identities.hpp"
#include "worker_protocol/worker_pet_records.hpp"

namespace corbrin {

namespace catalog = ambrisa::db::catalog;

// An empty optional means success, a string is the reason for failure.
std::optional<std::string> apply_pet_result(const ambrisa::db::Pool& pool, const catalog::PendingPetResult& row) {
  auto result = ambrisa::json::read_text<PetAnalysisResult>(row.result.text);
  if (!result) return result.error().with_path();
  if (!pet_analysis_is_valid(*result)) return std::string(kPetDetectionMessage);
  const auto writes = catalog::pet_detection_writes(result->detections, [](const PetDetection& d) {
    return std::string_view(d.species == PetSpecies::cat ? "cat" : "dog");
  });
  // The profiles are the inbox row's, which the intake took from the result.
  if (auto stored = catalog::store_pet_analysis(pool, row.space_id, row.asset_id, row.source_blob_hash,
                                                row.detector_profile_id, row.identity_profile_id, writes);
      !stored) {
    return stored.error().message();
  }
  // Reclustering follows the store so that it works on the detections just written for this space
  // and identity profile.
  if (auto clustered = ambrisa::db::catalog::recluster_pets(pool, row.space_id, row.identity_profile_id); !clustered) {
    return clustered.error();
  }
  // Marking comes last: if an earlier step fails, the row stays pending and a later pass runs the
  // whole sequence again.
  if (auto marked = catalog::mark_pet_result_applied(pool, row.job_id); !marked) return marked.error().message();
  return std::nullopt;
}

// Failed rows are not counted: with 20 rows read and 3 failing, the answer is 17. If the inbox
// can't be read, it is 0, the same as for an empty inbox.
std::size_t apply_pending_pet_results(const ambrisa::db::Pool& pool) {
  auto rows = catalog::read_pending_pet_results(pool, kProjectorBatch);
  if (!rows) {
    log_line("corbrin remote pet inbox: " + rows.error().message());
    return 0;
  }
  std::size_t applied = 0;
  for (const auto& row : *rows) {
    auto failure = apply_pet_result(pool, row);
    if (!failure) {
      ++applied;
      continue;
    }
    log_line("corbrin remote pet projector: " + *failure);
    // If the failure can't be recorded either, that is only logged, and the remaining rows still
    // get their turn.
    if (auto recorded = catalog::record_pet_result_failure(pool, row.job_id, *failure); !recorded) {
      log_line("corbrin remote pet projector: " + recorded.error().message());
    }
  }
  return applied;
}

}  // namespace corbrin
