#pragma once

// The server's semantic runtime as the command API uses it: it encodes a text
// into an embedding and names the model profile it encodes for. No model
// runtime is part of this build; tests plug in a stand-in.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

struct SemanticRuntime {
  virtual ~SemanticRuntime() = default;
  virtual ambrisa::platform::Uuid model_profile_id() const = 0;
  // The text's embedding, or the runtime's readable failure.
  virtual std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const = 0;
};

}  // namespace corbrin
