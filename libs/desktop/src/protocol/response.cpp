/*
 * Builds plain-text error replies and looks up response headers by name for the protocol handlers.
 */
#include "ambrisa/desktop/protocol/response.hpp"

namespace ambrisa::desktop::protocol {

// The comparison is case-sensitive, and the returned pointer refers into this response's headers,
// so it must not outlive them.
const std::string* ProtocolResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

ProtocolResponse error_response(std::uint16_t status, std::string message) {
  ProtocolResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = std::move(message);
  return response;
}

}  // namespace ambrisa::desktop::protocol
