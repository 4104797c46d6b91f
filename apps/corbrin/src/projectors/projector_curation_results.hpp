#pragma once

// The curation result projector: stores the signal bundles that remote workers
// handed in (pending rows of the curation result inbox) and rebuilds the
// people suggestions of their space. Blocking: run it off the event loop.
#include <cstddef>
#include <optional>
#include <string>

#include "ambrisa/db/catalog/people_suggestions.hpp"
#include "ambrisa/db/catalog/result_inbox.hpp"
#include "ambrisa/db/pool.hpp"

namespace corbrin {

// The origin of every identity embedding that a remote bundle brings.
inline constexpr const char* kRemoteIdentityOrigin = "pc-remote-worker-face-identity";
inline constexpr const char* kBuiltInFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";
inline constexpr const char* kBuiltInFaceIdentityProfile = "e844e780-8079-46b1-999d-2e3a27078a50";

// Why a row could not be applied: the readable message (recorded on the row)
// and the failing step's error in its developer form (written to the log).
struct CurationResultFailure {
  std::string message;
  std::string diagnostic;
};

// Reads the bundle, stores it, rebuilds the space's people suggestions and
// marks the row applied; the failure otherwise.
std::optional<CurationResultFailure> apply_curation_result(const ambrisa::db::Pool& pool,
                                                 const ambrisa::db::catalog::PendingCurationResult& row,
                                                 const ambrisa::db::catalog::FaceIdentityGrouping* grouping);

// One pass over up to 20 pending rows, oldest first; each failure is one line
// on standard error, "corbrin remote curation projector: " and the error's
// developer form, and its message is recorded on its row, which stays pending. Answers
// the number of rows applied.
std::size_t apply_pending_curation_results(const ambrisa::db::Pool& pool,
                                           const ambrisa::db::catalog::FaceIdentityGrouping* grouping);

}  // namespace corbrin
