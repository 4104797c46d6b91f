#pragma once

// Which `tessit` the supervisor starts: TESSIT_EXECUTABLE (absolute, an
// existing file), else beside the desktop, else in the runtime root.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ambrisa::desktop::children {

std::expected<std::filesystem::path, std::string> locate_worker_executable(
    const std::optional<std::string>& variable, const std::filesystem::path& desktop_executable,
    const std::filesystem::path& runtime_root);

}  // namespace ambrisa::desktop::children
