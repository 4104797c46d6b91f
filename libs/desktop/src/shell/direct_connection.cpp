#include "ambrisa/desktop/shell/direct_connection.hpp"

namespace ambrisa::desktop::shell {

Guarded<std::optional<std::string>>& last_direct_connection_error() {
  static Guarded<std::optional<std::string>> message;
  return message;
}

}  // namespace ambrisa::desktop::shell
