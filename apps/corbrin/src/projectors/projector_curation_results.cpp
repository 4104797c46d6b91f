/*
 * Works through the inbox of remote curation results one row at a time: parse the text, store the
 * signals, rebuild the suggestions, then mark the row. The mark comes last, so a row that fails at
 * an earlier step is not taken for finished. Failures travel as values, and the batch function
 * logs them and carries on with the next row.
 */
#include "projectors/projector_curation_results.hpp"

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/diagnostic_text.hpp"
#include "startup/log.hpp"
#include "projectors/projector_curation_signals.hpp"
#include "projectors/projector_pet_results.hpp"
#include "worker_protocol/worker_curation_records.hpp"

namespace corbrin {

namespace catalog = ambrisa::db::catalog;
using ambrisa::platform::Uuid;

namespace {

// A step that fails with a text: the text is its error, shown quoted.
CurationResultFailure text_failure(std::string message) {
  // The quoted form must be made before the message is moved into the result; afterwards there
  // would be no text left to quote.
  std::string diagnostic = ambrisa::platform::diagnostic_quoted(message);
  return {std::move(message), std::move(diagnostic)};
}

CurationResultFailure catalog_failure(const ambrisa::db::DbError& error) { return {error.message(), error.diagnostic()}; }

}  // namespace

std::optional<CurationResultFailure> apply_curation_result(const ambrisa::db::Pool& pool,
                                                           const catalog::PendingCurationResult& row,
                                                           const catalog::FaceIdentityGrouping* grouping) {
  auto bundle = ambrisa::json::read_text<CurationSignalBundle>(row.result.text);
  if (!bundle) {
    const auto& e = bundle.error();
    return CurationResultFailure{
        e.with_path(), ambrisa::platform::diagnostic_named("Json", {{"path", ambrisa::platform::diagnostic_quoted(e.path)},
                                                                     {"message", ambrisa::platform::diagnostic_quoted(e.text())}})};
  }
  // The origin passed here starts with "pc-", which makes the store leave differing identity
  // evidence in place instead of failing the row.
  auto stored = store_curation_signals(pool, row.space_id, row.asset_id, row.source_blob_hash, std::move(*bundle),
                                       kRemoteIdentityOrigin);
  if (!stored) return text_failure(std::move(stored.error()));
  // Parsed once, on the first call that gets this far, and without a check, so both constants must
  // be valid UUIDs.
  static const Uuid face = *Uuid::parse(kBuiltInFaceProfile);
  static const Uuid identity = *Uuid::parse(kBuiltInFaceIdentityProfile);
  // The rebuild runs after the store so that it can take in the new faces. If it fails, the
  // signals stay stored and the row is left unmarked.
  auto rebuilt = catalog::run_people_suggestion_rebuild(pool, row.space_id, face, identity, std::nullopt, grouping);
  if (!rebuilt) return text_failure(std::move(rebuilt.error().message));
  if (auto marked = catalog::mark_curation_result_applied(pool, row.job_id); !marked) return catalog_failure(marked.error());
  return std::nullopt;
}

std::size_t apply_pending_curation_results(const ambrisa::db::Pool& pool,
                                           const catalog::FaceIdentityGrouping* grouping) {
  auto rows = catalog::read_pending_curation_results(pool, kProjectorBatch);
  // A failed read of the inbox gives the same answer as an empty one, zero rows applied; only the
  // log line tells them apart.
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
    log_line("corbrin remote curation projector: " + failure->diagnostic);
    // If even the failure cannot be recorded, that is logged too and the loop goes on, so one bad
    // row does not stop the batch.
    if (auto recorded = catalog::record_curation_result_failure(pool, row.job_id, failure->message); !recorded) {
      log_line("corbrin remote curation projector: " + recorded.error().diagnostic());
    }
  }
  return applied;
}

}  // namespace corbrin
