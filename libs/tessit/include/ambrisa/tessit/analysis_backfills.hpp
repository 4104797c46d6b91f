#pragma once

// The maintenance pass's model backfills: analysis work for assets that a
// model has not seen yet (imported before the model was installed, or seen
// by an older one), queued as backfill work for the lanes to run.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::tessit {

class SemanticRuntime;
class PetRuntime;
class OcrRuntime;

// What every backfill does with the candidates its statement read: the
// statement's failure as the backfill's text, else each candidate handed to
// `queue` in order. `queue` answers whether it queued a job (false skips the
// candidate) or the failure that ends the backfill; the number queued.
template <class Candidate, class Queue>
std::expected<std::uint64_t, std::string> queue_candidates(
    const std::expected<std::vector<Candidate>, db::DbError>& candidates, Queue&& queue) {
  if (!candidates) return std::unexpected(candidates.error().message());
  std::uint64_t queued = 0;
  for (const Candidate& candidate : *candidates) {
    std::expected<bool, std::string> done = queue(candidate);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) ++queued;
  }
  return queued;
}

// Registers the runtime's profile for the space and queues one semantic job
// per stale asset (at most `batch`); the number queued. The first failure
// ends the backfill with its text.
std::expected<std::uint64_t, std::string> backfill_stale_semantic(const db::Pool& pool,
                                                                  const platform::Uuid& space_id,
                                                                  const SemanticRuntime& runtime,
                                                                  std::uint16_t batch);

// With video moments switched on: queues one moment job (under the semantic
// model's profile) per video that has none for its current original, at most
// `batch`; the number queued, 0 with the feature off. A video whose last job
// failed on an unreadable source is retried once its source resolves to the
// same original again; until then, and when its duration gives no windows, it
// is skipped. The first failure ends the backfill with its text.
std::expected<std::uint64_t, std::string> backfill_video_moments(const db::Pool& pool,
                                                                 const library::LibraryContext& library,
                                                                 const platform::Uuid& space_id,
                                                                 const SemanticRuntime& runtime, std::uint16_t batch);

// Registers the two pet profiles for the space and queues one pet job per
// asset without a pet analysis of the detector (at most `batch`); the number
// queued. The first failure ends the backfill with its text.
std::expected<std::uint64_t, std::string> backfill_stale_pets(const db::Pool& pool, const platform::Uuid& space_id,
                                                              const PetRuntime& runtime, std::uint16_t batch);

// Registers the OCR profile for the space and queues one OCR job per asset
// without an observation of it (at most the smaller of `batch` and `most`;
// the drain pass lifts `most` to the batch itself); the number queued.
std::expected<std::uint64_t, std::string> backfill_ocr(const db::Pool& pool, const platform::Uuid& space_id,
                                                       const OcrRuntime& runtime, std::uint16_t batch,
                                                       std::uint16_t most = 64);

}  // namespace ambrisa::tessit
