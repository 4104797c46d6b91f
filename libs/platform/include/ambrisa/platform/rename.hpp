#pragma once

#include <filesystem>
#include <system_error>

namespace ambrisa::platform {

// Renames `from` to `to` within one volume, failing (file_exists) rather than
// replacing a file that is already at `to`. Links are moved as themselves.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ambrisa::platform
