#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// The answer to every operation that starts an import scan.
struct ImportScanQueued {
  platform::Uuid library_id;
  platform::Uuid scan_id;
  platform::Uuid scan_job_id;
};

// {"libraryId":...,"scanId":...,"scanJobId":...}
std::string import_scan_queued_json(const ImportScanQueued& queued);

// "library:<id>:scan"
std::string import_scan_key(const platform::Uuid& library_id);

// The one place import_scan jobs are made.
std::expected<ImportScanQueued, LibraryError> enqueue_import_scan(const LibraryContext& context,
                                                                  const platform::Uuid& space_id,
                                                                  const platform::Uuid& library_id,
                                                                  const std::string& root_path);

// Checks that the source can be reached, records the outcome on its row and,
// when it can, enqueues its import scan.
std::expected<ImportScanQueued, LibraryError> rescan_library_source(const LibraryContext& context,
                                                                    const platform::Uuid& space_id,
                                                                    const platform::Uuid& library_id);

using SteadyInstant = std::chrono::steady_clock::time_point;

// The library id when the watched source is due: its changes have been quiet
// for the quiet interval, or its next-due instant has come.
std::optional<platform::Uuid> due_for_rescan(const platform::Uuid& library_id, SteadyInstant next_due,
                                             const std::map<platform::Uuid, SteadyInstant>& change_marks,
                                             std::chrono::nanoseconds quiet_interval, SteadyInstant now);

}  // namespace ambrisa::library
