#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "ambrisa/media/error.hpp"

namespace ambrisa::media {

inline constexpr std::string_view kEarlyEof = "early eof";

// Exactly `length` bytes of a local file from `offset`. Blocking. Open and
// read failures are the system's (kind `system`, with errno); a file that
// ends inside the window fails with "early eof" (kind `other`): the answer
// is never shorter than asked.
std::expected<std::vector<std::uint8_t>, MediaIoError> read_local_file_window(const std::filesystem::path& path,
                                                                              std::uint64_t offset,
                                                                              std::uint64_t length);

}  // namespace ambrisa::media
