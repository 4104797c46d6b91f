/*
 * Keeps managed libraries' online state, folder watches and rescans up to date, one pass at a
 * time. When the root check is due, a pass probes each library, records whether it is reachable
 * and starts or drops its watch. Watch callbacks post into a locked channel that a later pass
 * drains into pending changes, and libraries whose change or periodic time is due get a rescan
 * queued. The watchers, pending changes and timers live in the LibraryMaintenance object, so the
 * same object must be handed to each pass.
 */
#include "ambrisa/desktop/maintenance/library_maintenance.hpp"

#include <set>
#include <system_error>

#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/jobs.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/scans.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

using platform::Uuid;

constexpr const char* kRootUnavailable = "managed library root is unavailable";

// True if any component, compared without ASCII case, is one of the two folders, so
// /photos/.Ambrisa-Trash/a.jpg counts as well as the folder itself.
bool own_folder(const std::filesystem::path& path) {
  for (const auto& part : path) {
    std::string name = part.string();
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == ".ambrisa-trash" || name == ".ambrisa-library") return true;
  }
  return false;
}

// A relative or empty root is offline, and the error_code overload turns a failed lookup into
// false instead of an exception.
bool local_root_online(const std::string& root) {
  if (root.empty() || root.front() != '/') return false;
  std::error_code ec;
  return std::filesystem::is_directory(root, ec);
}

library::LibraryError catalog_error(const db::DbError& error) { return library::LibraryError::catalog(error.message()); }

}  // namespace

void ChangeChannel::send(ChangeMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

// Takes the whole queue under the lock and leaves an empty one, so the messages can be handled
// without holding up senders.
std::deque<ChangeMessage> ChangeChannel::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(messages_, {});
}

LibraryMaintenance new_library_maintenance(std::shared_ptr<library::LibraryContext> library, Instant now) {
  LibraryMaintenance maintenance;
  maintenance.library = std::move(library);
  maintenance.next_root_check = now;
  return maintenance;
}

// A change with no paths could be anywhere, so it counts; otherwise one path outside the app's own
// folders is enough. A batch wholly inside them is ignored.
bool relevant_change(const platform::FolderChange& change) {
  if (change.paths.empty()) return true;
  for (const auto& path : change.paths) {
    if (!own_folder(path)) return true;
  }
  return false;
}

std::expected<LibraryMaintenanceReport, library::LibraryError> run_library_maintenance(LibraryMaintenance& m,
                                                                                     const Uuid& space_id,
                                                                                     Instant now) {
  LibraryMaintenanceReport report;
  const db::Pool* pool = m.library ? m.library->catalog() : nullptr;
  if (!pool) return std::unexpected(library::LibraryError::catalog("catalog connection pool is unavailable"));

  if (now >= m.next_root_check) {
    auto sources = db::catalog::list_managed_libraries(*pool, space_id);
    if (!sources) return std::unexpected(catalog_error(sources.error()));
    std::set<Uuid> online;
    for (const auto& source : *sources) {
      auto provider = library::catalog::load_library_provider(*pool, space_id, source.library_id);
      if (!provider) return std::unexpected(provider.error());
      // A library without a provider record is treated as a local folder.
      const bool local = !*provider || (*provider)->provider_kind == library::ProviderKind::Filesystem;
      bool reachable = false;
      std::optional<std::string> reason;
      if (local) {
        reachable = local_root_online(source.root_path);
        if (!reachable) reason = kRootUnavailable;
      } else {
        // A remote source has no local folder: its own probe decides.
        auto readiness = library::probe_source_readiness(*m.library, space_id, source.library_id);
        if (!readiness) return std::unexpected(readiness.error());
        reachable = readiness->ready;
        if (!reachable) reason = readiness->error.value_or(kRootUnavailable);
      }
      if (!reachable) {
        // Offline is written on each check, which keeps the stored reason current; online is
        // written only when the stored state differs.
        auto marked = db::catalog::set_library_availability(*pool, space_id, source.library_id, "offline", reason);
        if (!marked) return std::unexpected(catalog_error(marked.error()));
        continue;
      }
      online.insert(source.library_id);
      if (source.availability != "online") {
        auto marked = db::catalog::set_library_availability(*pool, space_id, source.library_id, "online", std::nullopt);
        if (!marked) return std::unexpected(catalog_error(marked.error()));
      }
      if (!local) continue;
      auto existing = m.watchers.find(source.library_id);
      // An unchanged root keeps its running watch; a moved root falls through and gets a new one.
      if (existing != m.watchers.end() && existing->second.root_path == source.root_path) continue;
      const Uuid library_id = source.library_id;
      // A weak pointer lets a late callback do nothing once the channel is destroyed.
      std::weak_ptr<ChangeChannel> channel = m.changes;
      auto watch = platform::FolderWatch::start(
          source.root_path,
          [channel, library_id](platform::FolderWatchEvent event) {
            if (auto open = channel.lock()) open->send({library_id, std::move(event)});
          },
          m.max_watched_folders);
      if (!watch) {
        report.messages.push_back(watch.error());
        continue;
      }
      if ((*watch)->partial() && m.log_line) {
        m.log_line("library watch of " + source.root_path + " covers " + std::to_string((*watch)->watched_folders()) +
                   " folders, the most this system allows; the rest of the tree is rescanned every 30 minutes");
      }
      auto scanned = db::catalog::library_has_succeeded_scan(*pool, space_id, library_id);
      if (!scanned) return std::unexpected(catalog_error(scanned.error()));
      m.watchers[library_id] = WatchedRoot{std::move(*watch), source.root_path, now + m.periodic_rescan_interval};
      auto scanning = library::jobs::import_scan_running(*pool, space_id, library_id);
      if (!scanning) return std::unexpected(scanning.error());
      // A library that has never been scanned, and has no scan running, is entered as changed, so
      // its first scan goes through the same due test as a later one.
      if (!*scanned && !*scanning) m.pending_changes[library_id] = now;
    }
    // Dropping the watch of an unreachable or removed library means that its return starts a fresh
    // one.
    std::erase_if(m.watchers, [&](const auto& entry) { return !online.contains(entry.first); });
    std::erase_if(m.pending_changes, [&](const auto& entry) { return !online.contains(entry.first); });
    // Moved on only after the whole check, so a pass that returned early repeats it next time.
    m.next_root_check = now + m.root_check_interval;
  }

  for (ChangeMessage& message : m.changes->drain()) {
    if (message.event.failure) {
      report.messages.push_back(*message.event.failure);
      // Changes may have been missed when a watch fails, so the failure counts as a change.
      m.pending_changes[message.library_id] = now;
    } else if (message.event.change && relevant_change(*message.event.change)) {
      m.pending_changes[message.library_id] = now;
    }
  }

  std::vector<Uuid> due;
  for (const auto& [library_id, watched] : m.watchers) {
    if (library::due_for_rescan(library_id, watched.next_periodic_rescan, m.pending_changes, m.debounce, now)) {
      due.push_back(library_id);
    }
  }
  for (const Uuid& library_id : due) {
    m.pending_changes.erase(library_id);
    m.watchers[library_id].next_periodic_rescan = now + m.periodic_rescan_interval;
    auto scanning = library::jobs::import_scan_running(*pool, space_id, library_id);
    if (!scanning) return std::unexpected(scanning.error());
    if (*scanning) continue;
    auto queued = library::rescan_library_source(*m.library, space_id, library_id);
    if (queued) {
      ++report.rescans;
    } else {
      report.messages.push_back(library::format_library_error(queued.error()));
    }
  }
  report.watched = m.watchers.size();
  return report;
}

}  // namespace ambrisa::desktop::maintenance
