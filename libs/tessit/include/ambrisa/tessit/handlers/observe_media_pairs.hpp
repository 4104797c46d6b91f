#pragma once

// The observe_media_pairs job: after a scan of a library source, every file
// that may be half of a pair is read for its pair evidence and hashed; the
// Live photo and RAW+JPEG pairs found are stored as candidate observations,
// grouped where the evidence is strong, and the pairs not seen again retire.

#include <expected>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/handlers/context.hpp"

namespace ambrisa::tessit::handlers {

inline constexpr std::string_view kPairParserVersion = "ambrisa-exiftool-pair-evidence-v1";

// Completes the job itself.
std::expected<void, library::LibraryError> run_observe_media_pairs_job(const HandlerContext& context,
                                                                       const db::Job& job,
                                                                       const platform::CancellationToken& signal);

}  // namespace ambrisa::tessit::handlers
