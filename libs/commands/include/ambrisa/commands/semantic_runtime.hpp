#pragma once

// The semantic runtime as the search operations use it: it encodes a text
// into an embedding and names the model profile it encodes for. A program
// brings it up from its semantic model files and puts it in the context.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::commands {

struct SemanticRuntime {
  virtual ~SemanticRuntime() = default;
  virtual ambrisa::platform::Uuid model_profile_id() const = 0;
  // The text's embedding, or the runtime's readable failure.
  virtual std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const = 0;
};

}  // namespace ambrisa::commands

namespace ambrisa::ml {
class SemanticQueryService;
}

namespace ambrisa::commands {

// The command API's runtime over the model layer's query service.
std::shared_ptr<SemanticRuntime> semantic_runtime_over(std::shared_ptr<const ambrisa::ml::SemanticQueryService> service);

}  // namespace ambrisa::commands
