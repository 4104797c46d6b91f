#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::desktop {

// The whole content of a file; none when it does not exist. The error is the
// system's text.
std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to `temporary` (created or truncated), flushes it and moves
// it over `target` in one rename. On failure the target is untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary, std::string_view bytes);

// The path with its extension replaced by "json.tmp" (settings.json -> settings.json.tmp).
std::filesystem::path json_temporary_path(const std::filesystem::path& file);

}  // namespace ambrisa::desktop
