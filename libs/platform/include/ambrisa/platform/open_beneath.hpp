#pragma once

// Opening a file below a folder without leaving it: the relative path is
// resolved from the open folder with no link followed (the last component
// included), no ".." and no absolute path, so the file reached lies in the
// folder at exactly the place the path spells. One openat2 call where the
// system has it, else a walk of O_NOFOLLOW opens one component at a time.
#include <expected>
#include <filesystem>
#include <system_error>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::platform {

// `flags` are open(2) flags for the file (O_RDONLY, O_WRONLY, ...);
// O_NOFOLLOW and O_CLOEXEC are always added. A link on the way fails with
// ELOOP, a ".." or absolute path with EXDEV, a missing component with ENOENT;
// other failures are the system's.
std::expected<UniqueFd, std::error_code> open_beneath(int folder, const std::filesystem::path& relative, int flags);

// The walk alone, with the same answers: what open_beneath falls back on
// where openat2 is missing, callable so that both forms can be checked.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int folder, const std::filesystem::path& relative,
                                                              int flags);

// A file reached with no link anywhere on its path (the folders above it
// included, and the last component), and no "..": the path names the very
// place of the file. Answers as open_beneath: a link gives ELOOP, a ".."
// EXDEV, a missing component ENOENT.
std::expected<UniqueFd, std::error_code> open_without_links(const std::filesystem::path& path, int flags);

// Its walk of O_NOFOLLOW opens, from "/" or the working folder, where openat2 is missing.
std::expected<UniqueFd, std::error_code> open_without_links_by_walk(const std::filesystem::path& path, int flags);

// The folder itself, opened for use as the starting point above (links in its
// own path are followed).
std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& folder);

}  // namespace ambrisa::platform
