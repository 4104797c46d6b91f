#pragma once

// A recursive watch of one folder: every change below it, at any depth, is
// handed to a callback on the watch's own thread, with the changed paths. On
// Linux it is inotify with one watch per folder, so a tree can have more
// folders than the system lets one user watch; then the watch covers only
// part of the tree and says so.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::platform {

struct FolderChange {
  enum class Kind { create, modify, remove, rename, other };
  Kind kind = Kind::other;
  std::vector<std::filesystem::path> paths;
};

// Either a change or a failure of the watch (its message); never both.
struct FolderWatchEvent {
  std::optional<FolderChange> change;
  std::optional<std::string> failure;
};

class FolderWatch {
 public:
  using Handler = std::function<void(FolderWatchEvent)>;

  // Watches `root` and every folder below it, at most `max_folders` of them
  // (0: as many as the system allows). Folders made later are watched as they come.
  static std::expected<std::unique_ptr<FolderWatch>, std::string> start(const std::filesystem::path& root,
                                                                        Handler handler,
                                                                        std::size_t max_folders = 0);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // True when some folder of the tree could not be watched (the limit was reached).
  bool partial() const;
  std::size_t watched_folders() const;

  struct State;

 private:
  explicit FolderWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The system's limit of watched folders per user (/proc/sys/fs/inotify/max_user_watches).
std::size_t folder_watch_limit();

}  // namespace ambrisa::platform
