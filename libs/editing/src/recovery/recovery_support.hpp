#pragma once

// Shared steps of the recovery operations.

#include <filesystem>
#include <string>
#include <system_error>

#include "ambrisa/editing/recovery.hpp"

namespace ambrisa::editing::recovery {

inline std::unexpected<EditingError> fail(std::string message) { return editing_failure(std::move(message)); }

inline std::string text_of(const std::error_code& error) { return error.message(); }

// The file's own kind, a link seen as itself; not_found when nothing is there.
inline std::filesystem::file_status own_status(const std::filesystem::path& path, std::error_code& error) {
  const auto status = std::filesystem::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
  return status;
}

// Only a regular file is safe to read, hash, move or remove: a folder or a
// link is not, nor a pipe or device (reading one could block for ever).
inline bool is_unsafe(const std::filesystem::file_status& status) {
  return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// The canonical folder of `path` (made absolute first).
std::expected<std::filesystem::path, EditingError> canonical_folder(const std::filesystem::path& path);

}  // namespace ambrisa::editing::recovery
