#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corbrin {

// Accepts a backup directory only when it is absolute, exists as a folder and
// lies inside the backup root (compared component by component after
// resolving links); answers its canonical form or the refusal's message.
std::expected<std::filesystem::path, std::string> validate_backup_directory(const std::filesystem::path& root,
                                                                           const std::filesystem::path& directory);

}  // namespace corbrin
