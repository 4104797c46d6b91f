#include "projectors/projector_curation_results.hpp"

#include "ambrisa/json/json.hpp"
#include "startup/log.hpp"
#include "projectors/projector_curation_signals.hpp"
#include "projectors/projector_pet_results.hpp"
#include "worker_protocol/worker_curation_records.hpp"

namespace corbrin {

namespace catalog = ambrisa::db::catalog;
using ambrisa::platform::Uuid;

std::optional<std::string> apply_curation_result(const ambrisa::db::Pool& pool,
                                                 const catalog::PendingCurationResult& row,
                                                 const catalog::FaceIdentityGrouping* grouping) {
  auto bundle = ambrisa::json::read_text<CurationSignalBundle>(row.result.text);
  if (!bundle) return bundle.error().with_path();
  auto stored = store_curation_signals(pool, row.space_id, row.asset_id, row.source_blob_hash, std::move(*bundle),
                                       kRemoteIdentityOrigin);
  if (!stored) return stored.error();
  static const Uuid face = *Uuid::parse(kBuiltInFaceProfile);
  static const Uuid identity = *Uuid::parse(kBuiltInFaceIdentityProfile);
  auto rebuilt = catalog::run_people_suggestion_rebuild(pool, row.space_id, face, identity, std::nullopt, grouping);
  if (!rebuilt) return rebuilt.error().message;
  if (auto marked = catalog::mark_curation_result_applied(pool, row.job_id); !marked) return marked.error().message();
  return std::nullopt;
}

std::size_t apply_pending_curation_results(const ambrisa::db::Pool& pool,
                                           const catalog::FaceIdentityGrouping* grouping) {
  auto rows = catalog::read_pending_curation_results(pool, kProjectorBatch);
  if (!rows) {
    log_line("corbrin remote curation inbox: " + rows.error().message());
    return 0;
  }
  std::size_t applied = 0;
  for (const auto& row : *rows) {
    auto failure = apply_curation_result(pool, row, grouping);
    if (!failure) {
      ++applied;
      continue;
    }
    log_line("corbrin remote curation projector: " + *failure);
    if (auto recorded = catalog::record_curation_result_failure(pool, row.job_id, *failure); !recorded) {
      log_line("corbrin remote curation projector: " + recorded.error().message());
    }
  }
  return applied;
}

}  // namespace corbrin
