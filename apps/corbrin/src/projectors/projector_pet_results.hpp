#pragma once

// The pet result projector: turns the pet results that remote workers handed
// in (pending rows of the pet result inbox) into stored detections and pets.
// Blocking: run it off the event loop.
#include <cstddef>
#include <optional>
#include <string>

#include "ambrisa/db/catalog/result_inbox.hpp"
#include "ambrisa/db/pool.hpp"

namespace corbrin {

inline constexpr std::uint16_t kProjectorBatch = 20;

// Reads the result, checks it, stores the detections, reclusters the identity
// profile's pets and marks the row applied. The failure's message otherwise;
// what a failed recluster follows (the stored detections) stays stored.
std::optional<std::string> apply_pet_result(const ambrisa::db::Pool& pool,
                                            const ambrisa::db::catalog::PendingPetResult& row);

// One pass over up to 20 pending rows, oldest first. Each failure is one line
// on standard error and is recorded on its row, which stays pending. Answers
// the number of rows applied.
std::size_t apply_pending_pet_results(const ambrisa::db::Pool& pool);

}  // namespace corbrin
