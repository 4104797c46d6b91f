#pragma once

// Whole files read at once, and files readable by their owner only, written so that a crash leaves either
// the old or the new content, never a mix, and never written through a link
// someone else planted. Failures are the system's errno.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::platform {

// Creates `path` as a new 0600 file (O_EXCL|O_NOFOLLOW: never an existing
// file, never through a link), writes the bytes and flushes them to disk.
std::expected<void, int> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries (a rename or a new name in it) to disk.
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

// Replaces `target` with the bytes through `temporary` in the same folder: a
// stale temporary is removed (the link itself, never what it points at), the
// new one written with write_new_private_file, renamed over the target, and
// the folder flushed. The temporary is removed again on a failure.
std::expected<void, int> replace_private_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary, std::string_view bytes);

}  // namespace ambrisa::platform

namespace ambrisa::platform {

// A whole file's bytes; none when it does not exist (ENOENT), else the errno.
std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path);

// A small document a user points at, read whole as UTF-8 text but refused
// above `limit` bytes (at most limit + 1 bytes are read). The failures: the
// system's text when it cannot be opened; "<label> could not be read as
// UTF-8: <reason>"; "<label> exceeds the <N MiB | N-byte> size limit".
std::expected<std::string, std::string> read_file_with_limit(const std::filesystem::path& path, std::uint64_t limit,
                                                             std::string_view label);

}  // namespace ambrisa::platform
