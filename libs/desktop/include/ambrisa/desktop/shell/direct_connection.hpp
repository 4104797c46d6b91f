#pragma once

// The outcome of the last attempt to register this computer for direct
// connections: none after a success or before the first attempt, the failure's
// message otherwise. Read by `pelinor_direct_connection_error`.

#include <optional>
#include <string>

#include "ambrisa/desktop/guarded.hpp"

namespace ambrisa::desktop::shell {

Guarded<std::optional<std::string>>& last_direct_connection_error();

}  // namespace ambrisa::desktop::shell
