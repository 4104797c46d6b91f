#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ambrisa::platform {

// What one entry of a folder is, read without following a link.
enum class EntryKind { Directory, Regular, Symlink, Other };

// One entry of a folder with the facts a walk needs, all from one status
// read of the entry itself (a link is not followed). `error` is set when that
// read failed (the entry vanished, or cannot be examined); the other facts are
// then unset.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
  std::error_code error;
};

// The entries of one folder in the order the system lists them, without "."
// and "..". The folder is open only while it is read. Fails with the error of
// opening or reading the folder.
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

}  // namespace ambrisa::platform
