#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ambrisa::platform {

// The per-user data root: AMBRISA_DATA_ROOT when set (it must be absolute),
// else $XDG_DATA_HOME/ambrisa, else ~/.local/share/ambrisa.
// Fails with a message that names the variable that is wrong or missing.
std::expected<std::filesystem::path, std::string> default_data_root();

}  // namespace ambrisa::platform
