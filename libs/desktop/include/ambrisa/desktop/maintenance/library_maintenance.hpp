#pragma once

// Keeps the space's sources in step with their folders while the desktop
// runs: every 30 s each root is checked (local roots as folders, remote ones
// through their storage probe) and its availability recorded; every online
// local root is watched for changes; a source is rescanned 2 s after its last
// relevant change, every 30 minutes without changes, and once when a root
// that was never scanned successfully becomes watchable.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/folder_watch.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::maintenance {

using Instant = std::chrono::steady_clock::time_point;

// What a folder watch reported, tagged with its source.
struct ChangeMessage {
  platform::Uuid library_id;
  platform::FolderWatchEvent event;
};

// The unbounded channel from the watches' threads to the pass.
class ChangeChannel {
 public:
  void send(ChangeMessage message);
  std::deque<ChangeMessage> drain();

 private:
  std::mutex mutex_;
  std::deque<ChangeMessage> messages_;
};

struct WatchedRoot {
  std::unique_ptr<platform::FolderWatch> watch;
  std::string root_path;
  Instant next_periodic_rescan;
};

struct LibraryMaintenance {
  std::shared_ptr<library::LibraryContext> library;
  std::shared_ptr<ChangeChannel> changes = std::make_shared<ChangeChannel>();
  Instant next_root_check;
  std::chrono::nanoseconds debounce = std::chrono::seconds(2);
  std::chrono::nanoseconds root_check_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds periodic_rescan_interval = std::chrono::seconds(1800);
  // Folders one watch may hold at most; 0 is the system's limit.
  std::size_t max_watched_folders = 0;
  // Where the one line about a partly watched tree goes.
  std::function<void(const std::string&)> log_line;
  std::map<platform::Uuid, WatchedRoot> watchers;
  std::map<platform::Uuid, Instant> pending_changes;
};

LibraryMaintenance new_library_maintenance(std::shared_ptr<library::LibraryContext> library, Instant now);

struct LibraryMaintenanceReport {
  std::vector<std::string> messages;
  std::size_t watched = 0;
  std::size_t rescans = 0;
};

// One pass at `now`. A catalog failure of the root check ends it at once
// (the next pass checks again); watch failures and failed rescans become messages.
std::expected<LibraryMaintenanceReport, library::LibraryError> run_library_maintenance(LibraryMaintenance& maintenance,
                                                                                     const platform::Uuid& space_id,
                                                                                     Instant now);

// Whether a change event counts: not when every one of its paths lies inside
// the program's own ".ambrisa-trash" or ".ambrisa-library" folders (any case).
bool relevant_change(const platform::FolderChange& change);

}  // namespace ambrisa::desktop::maintenance
