/*
 * Decides which system user the PostgreSQL programs run as and makes the cluster folder usable for
 * that user. PostgreSQL refuses to run its server as root, so a root process needs a separate
 * owner, while any other user simply runs the cluster itself. When there is an owner, the folders
 * above the cluster are checked for passage and the cluster's own tree is handed over.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cluster/cluster_internal.hpp"
#include "cluster/os_error.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<ClusterOwner> look_up(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user and a failed lookup both give none. The result takes only the numeric ids from
  // the entry, whose strings live in the local buffer.
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return ClusterOwner{name, found->pw_uid, found->pw_gid};
}

}  // namespace

std::expected<std::optional<ClusterOwner>, PrivatePostgresError> cluster_owner() {
  if (::geteuid() != 0) return std::optional<ClusterOwner>{};
  if (auto owner = look_up(kClusterOwnerName)) return std::optional(*owner);
  platform::ProcessRequest add;
  add.program = "/usr/sbin/useradd";
  add.args = {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
              kClusterOwnerName};
  auto added = platform::run_process(add);
  // Another program may have created the user meanwhile: look again either way.
  if (auto owner = look_up(kClusterOwnerName)) return std::optional(*owner);
  // The exit status of useradd is not consulted, only whether the user exists now. Its standard
  // error explains the failure, or the start error when it could not be run.
  std::string detail = added ? runtime::trim_unicode_space(runtime::decode_utf8_lossy(added->stderr_bytes))
                             : added.error().message;
  return std::unexpected(PrivatePostgresError::io("could not create the system user " + std::string(kClusterOwnerName) +
                                                  " that runs the private PostgreSQL cluster: " + detail));
}

std::expected<void, PrivatePostgresError> give_to_owner(const fs::path& path, const ClusterOwner& owner) {
  const auto give = [&](const fs::path& entry) -> std::expected<void, PrivatePostgresError> {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
    // Entries that already belong to the owner are skipped, so a repeated start changes only what
    // differs.
    if (st.st_uid == owner.uid && st.st_gid == owner.gid) return {};
    if (::lchown(entry.c_str(), owner.uid, owner.gid) != 0) {
      return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
    }
    return {};
  };
  if (auto given = give(path); !given) return given;
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is handed over itself but never
  // walked.
  if (!fs::is_directory(fs::symlink_status(path, error))) return {};
  for (fs::recursive_directory_iterator it(path, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    if (auto given = give(it->path()); !given) return given;
  }
  // A failed step also turns the iterator into the end iterator, so the loop's end alone does not
  // prove that the walk was complete.
  if (error) return std::unexpected(PrivatePostgresError::io(os_error_text(error)));
  return {};
}

std::expected<void, PrivatePostgresError> check_owner_reaches(const fs::path& path, const ClusterOwner& owner) {
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(PrivatePostgresError::io(os_error_text(errno)));
    // Like the kernel, this picks one permission class: user first, then group, then others. For a
    // folder of root:root with mode 0710 the others bit counts and is missing, so it fails; 0711
    // passes. Only the primary group matters because run_as_owner clears the supplementary ones.
    const mode_t needed = st.st_uid == owner.uid ? S_IXUSR : st.st_gid == owner.gid ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & needed) == 0) {
      return std::unexpected(PrivatePostgresError::io(
          "the private PostgreSQL cluster at " + path.string() + " is out of reach of the system user " + owner.name +
          " that runs it: the folder " + folder.string() + " does not let it pass"));
    }
    // The parent of "/" is "/" itself, so without this the loop would not end. A relative path
    // ends on an empty parent instead.
    if (folder == folder.parent_path()) break;
  }
  return {};
}

}  // namespace ambrisa::desktop
