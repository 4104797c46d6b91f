#pragma once

// A request of the `ambrisa:` scheme and its complete answer, independent of
// the web view that carries them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ambrisa::desktop::protocol {

struct ProtocolRequest {
  std::string method = "GET";
  std::string path;                  // the URI's path, not percent-decoded
  std::optional<std::string> range;  // the first Range header, as received
};

struct ProtocolResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  const std::string* header(std::string_view name) const;
};

// A plain-text answer: the status, text/plain, no-store and the message.
ProtocolResponse error_response(std::uint16_t status, std::string message);

}  // namespace ambrisa::desktop::protocol
