/*
 * Watches a folder tree through inotify and reports changes to a handler. start() opens the
 * descriptors and registers the tree, then launches a thread that turns events into handler calls
 * and adds watches for folders that appear later. The map from watch descriptor to folder, guarded
 * by the mutex, gives an event its full path, since inotify supplies only a descriptor and a name.
 * Destroying the object wakes that thread through an eventfd and joins it.
 */
#include "ambrisa/platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace ambrisa::platform {

namespace {

// Reads and opens (access events) are left out: they change nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The first match wins when several bits are set. The two halves of a move arrive as separate
// events, so each becomes a rename with one path; attribute changes fall through to other.
FolderChange::Kind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return FolderChange::Kind::create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FolderChange::Kind::modify;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return FolderChange::Kind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return FolderChange::Kind::rename;
  return FolderChange::Kind::other;
}

}  // namespace

struct FolderWatch::State {
  int inotify = -1;
  int wake = -1;
  // Zero means no limit.
  std::size_t max_folders = 0;
  Handler handler;
  std::mutex mutex;
  std::unordered_map<int, std::filesystem::path> folders;  // watch descriptor -> folder
  // Set once a limit has left part of the tree unwatched, and not cleared afterwards.
  std::atomic<bool> partial{false};
  std::thread reader;

  // The order matters: the write ends the poll, the join waits for run() to return, and only then
  // are its descriptors closed. The handler must not destroy the watch, because the reader thread
  // would then join itself. If start() gave up halfway, the checks skip whatever was not created.
  ~State() {
    if (wake >= 0) {
      std::uint64_t one = 1;
      (void)::write(wake, &one, sizeof one);
    }
    if (reader.joinable()) reader.join();
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Adds the folder and, walking down, every folder below it, until the limit.
  void watch_tree(const std::filesystem::path& top) {
    std::vector<std::filesystem::path> stack{top};
    while (!stack.empty()) {
      std::filesystem::path folder = std::move(stack.back());
      stack.pop_back();
      // The watch is set before the folder is read, so a subfolder created in between shows up in
      // the listing, as an event, or both.
      if (!watch_one(folder)) return;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // Linked folders are not entered, so a link back to a parent can't make the walk endless.
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) stack.push_back(it->path());
      }
    }
  }

  // False tells watch_tree to stop because a limit was reached; true means carry on, even if this
  // folder got no watch.
  bool watch_one(const std::filesystem::path& folder) {
    {
      std::lock_guard lock(mutex);
      if (max_folders != 0 && folders.size() >= max_folders) {
        partial = true;
        return false;
      }
    }
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), kMask);
    if (wd < 0) {
      // inotify reports ENOSPC when the user's watch limit is used up, so trying further folders
      // would be pointless.
      if (errno == ENOSPC) {
        partial = true;
        return false;
      }
      return true;  // vanished or unreadable: the rest of the tree still counts
    }
    std::lock_guard lock(mutex);
    // inotify returns the same descriptor for a folder it already watches. If "a" is renamed to
    // "b" within the tree, adding "b" overwrites the old path here instead of creating a second
    // entry.
    folders[wd] = folder;
    return true;
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler({std::nullopt, std::string("folder watch failed: ") + std::strerror(errno)});
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // len is the size of the name field including its padding, zero if there is no name.
        // Stepping on here keeps the continue statements below from repeating the same event.
        at += sizeof(inotify_event) + event->len;
        // An overflow event belongs to no watch, so it has to be handled before the descriptor
        // lookup.
        if (event->mask & IN_Q_OVERFLOW) {
          handler({std::nullopt, std::string("folder watch lost events: the change queue overflowed")});
          continue;
        }
        std::filesystem::path folder;
        {
          std::lock_guard lock(mutex);
          auto found = folders.find(event->wd);
          if (found == folders.end()) continue;
          folder = found->second;
          // The kernel has dropped this watch, so its entry goes too and no longer counts towards
          // max_folders.
          if (event->mask & IN_IGNORED) {
            folders.erase(found);
            continue;
          }
        }
        const std::filesystem::path path = event->len ? folder / event->name : folder;
        // A new or moved-in folder may already have content, so its whole tree is walked. The lock
        // must be released by now, as watch_one takes the same mutex.
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) watch_tree(path);
        handler({FolderChange{kind_of(event->mask), {path}}, std::nullopt});
      }
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatch::~FolderWatch() = default;

bool FolderWatch::partial() const { return state_->partial; }

std::size_t FolderWatch::watched_folders() const {
  std::lock_guard lock(state_->mutex);
  return state_->folders.size();
}

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::start(const std::filesystem::path& root,
                                                                            Handler handler,
                                                                            std::size_t max_folders) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->max_folders = max_folders;
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) return std::unexpected(std::string("cannot start a folder watch: ") + std::strerror(errno));
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return std::unexpected(std::string("cannot start a folder watch: ") + std::strerror(errno));
  // watch_one passes over a folder it can't watch, so this first attempt is what turns a missing
  // or unreadable root into an error.
  if (::inotify_add_watch(state->inotify, root.c_str(), kMask) < 0) {
    return std::unexpected("cannot watch " + root.string() + ": " + std::strerror(errno));
  }
  // The root's own watch is added again (same descriptor) with its bookkeeping.
  state->watch_tree(root);
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

std::size_t folder_watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t limit = 0;
  if (in >> limit) return limit;
  return 8192;
}

}  // namespace ambrisa::platform
